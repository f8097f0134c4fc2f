/*
 * A generation counter with two kinds of waiters: callbacks registered by `on_change`, and threads
 * blocked in `wait_until`. Registration and `advance` both run under `mutex_`. A callback
 * therefore either sees the new generation and runs at once, or is already in the list when
 * `advance` empties it.
 */
#include "core/bucket_notify.h"

namespace cw::core {

BucketNotify::WaitToken BucketNotify::on_change(Generation seen, Callback callback) {
    {
        std::lock_guard lock(mutex_);
        if (generation_.load(std::memory_order_relaxed) == seen) {
            // Tokens start at 1, so 0 can stand for a callback that already ran, and `cancel(0)`
            // returns false.
            const WaitToken token = next_token_++;
            callbacks_.emplace_back(token, std::move(callback));
            return token;
        }
    }
    // Runs outside the lock, so the callback may register again or read the bucket.
    callback();
    return 0;
}

bool BucketNotify::cancel(WaitToken token) {
    if (token == 0) return false;
    std::lock_guard lock(mutex_);
    for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
        if (it->first == token) {
            callbacks_.erase(it);
            return true;
        }
    }
    return false;
}

bool BucketNotify::wait_until(Generation seen, std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline,
                               [&] { return generation_.load(std::memory_order_relaxed) != seen; });
}

std::vector<BucketNotify::Callback> BucketNotify::advance() {
    std::vector<Callback> ready;
    {
        std::lock_guard lock(mutex_);
        generation_.fetch_add(1, std::memory_order_acq_rel);
        ready.reserve(callbacks_.size());
        for (auto& entry : callbacks_) ready.push_back(std::move(entry.second));
        callbacks_.clear();
    }
    // `notify_all` runs after the mutex is released, so woken threads do not block straight away
    // on it.
    changed_.notify_all();
    return ready;
}

void BucketNotify::notify_waiters() {
    for (auto& callback : advance()) callback();
}

}  // namespace cw::core
