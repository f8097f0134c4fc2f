#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace cw::core {

/// The waiter notification of one bucket. Every append and every aggregation patch advances its
/// generation and wakes whoever waits at that moment; nothing is stored for later waiters, so a
/// waiter that must not miss an append works register-then-recheck:
///
///   1. read the bucket (`events_since`), which returns the generation the page was taken at;
///   2. if the page is empty, wait with that generation (`on_change` or `wait_until`).
///
/// Because the generation moves under the bucket's lock, an append that lands after the read
/// (however soon) has already changed the generation when the wait registers, and the wait returns
/// at once. Thread-safe; shared by `std::shared_ptr` so a waiter holds no lock while it waits.
class BucketNotify {
  public:
    using Generation = std::uint64_t;
    using Callback = std::function<void()>;
    /// Names a registered callback for `cancel`; 0 never names one.
    using WaitToken = std::uint64_t;

    BucketNotify() = default;
    BucketNotify(const BucketNotify&) = delete;
    BucketNotify& operator=(const BucketNotify&) = delete;

    /// The number of notifications so far.
    Generation generation() const noexcept { return generation_.load(std::memory_order_acquire); }

    /// Runs `callback` exactly once as soon as the generation differs from `seen`: at once, on this
    /// thread, when it already does (returns 0); otherwise on the thread of the next append or patch,
    /// after that thread has released the bucket's lock (so the callback may read the bucket). A
    /// callback must be quick and must not throw: post work elsewhere (e.g. to an executor).
    WaitToken on_change(Generation seen, Callback callback);

    /// Removes a callback that has not run; true when it was removed (it will then never run).
    bool cancel(WaitToken token);

    /// Blocks until the generation differs from `seen` or `deadline` passes; true when it changed.
    bool wait_until(Generation seen, std::chrono::steady_clock::time_point deadline) const;

    /// Advances the generation and wakes every waiter now (callbacks run on this thread).
    void notify_waiters();

    /// Used by the bucket under its own lock: advances the generation, wakes the blocking waiters and
    /// hands back the callbacks, which the caller runs once it has released the bucket's lock.
    [[nodiscard]] std::vector<Callback> advance();

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::atomic<Generation> generation_{0};
    WaitToken next_token_ = 1;
    std::vector<std::pair<WaitToken, Callback>> callbacks_;
};

}  // namespace cw::core
