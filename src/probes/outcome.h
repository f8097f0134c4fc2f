#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace cw::probes {

/// The one-time result of a probe's task, shared by the task (which sets it once) and the probe's handle
/// (which takes it once, by blocking or by callback). Thread-safe.
template <class Result>
class TaskOutcome {
  public:
    /// The first result wins; later ones are ignored.
    void set(Result result) {
        std::function<void(Result)> waiter;
        {
            std::lock_guard lock(mutex_);
            if (result_) return;
            result_ = std::move(result);
            waiter = std::exchange(waiter_, nullptr);
        }
        changed_.notify_all();
        if (waiter) waiter(*result_);
    }

    bool is_set() const {
        std::lock_guard lock(mutex_);
        return result_.has_value();
    }

    /// Takes the result, blocking until there is one; none when it was taken before.
    std::optional<Result> take() {
        std::unique_lock lock(mutex_);
        if (taken_) return std::nullopt;
        taken_ = true;
        changed_.wait(lock, [&] { return result_.has_value(); });
        return result_;
    }

    /// Takes the result through `done`, called at once when it is there, else by `set` on the task's
    /// thread. Returns false (and never calls `done`) when it was taken before.
    bool take_async(std::function<void(Result)> done) {
        std::unique_lock lock(mutex_);
        if (taken_) return false;
        taken_ = true;
        if (!result_) {
            waiter_ = std::move(done);
            return true;
        }
        Result result = *result_;
        lock.unlock();
        done(std::move(result));
        return true;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Result> result_;
    std::function<void(Result)> waiter_;
    bool taken_ = false;
};

}  // namespace cw::probes
