#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace cw::daemon {

/// The instant of the daemon's last request other than `health`, behind a small mutex; the idle reaper
/// and the health reply read it.
class ActivityClock {
  public:
    using Clock = std::chrono::steady_clock;

    explicit ActivityClock(Clock::time_point start = Clock::now()) : last_(start) {}

    void touch(Clock::time_point now = Clock::now()) {
        std::lock_guard lock(mutex_);
        last_ = now;
    }

    Clock::time_point last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }

    /// Whole seconds since the last activity; 0 when it lies ahead of `now`.
    std::uint64_t idle_secs(Clock::time_point now = Clock::now()) const {
        const auto last_activity = last();
        if (last_activity >= now) return 0;
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - last_activity).count());
    }

  private:
    mutable std::mutex mutex_;
    Clock::time_point last_;
};

}  // namespace cw::daemon
