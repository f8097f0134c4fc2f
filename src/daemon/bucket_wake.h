#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace cw::daemon {

/// The wake-up of a coroutine that sleeps until a bucket changes: a timer it waits on and the flag
/// the bucket's notification sets. The timer lives on the waiting coroutine's executor (the
/// connection's strand) and is only touched, and only destroyed, there.
struct BucketWake {
    explicit BucketWake(boost::asio::any_io_executor executor)
        : timer(executor), executor(std::move(executor)) {}

    bool notified() const { return flag->load(std::memory_order_acquire); }

    /// The callback to hand a bucket's notify. It runs on the appending thread and keeps only a weak
    /// hold on the wake: that thread may drop its copy of the callback after the wait is over (and
    /// after the context it waited on is gone), so it must never be the one that destroys the timer.
    std::function<void()> callback(const std::shared_ptr<BucketWake>& self) const {
        return [weak = std::weak_ptr<BucketWake>(self), flag = flag, executor = executor] {
            flag->store(true, std::memory_order_release);
            boost::asio::post(executor, [weak] {
                if (auto wake = weak.lock()) wake->timer.cancel();
            });
        };
    }

    boost::asio::steady_timer timer;
    boost::asio::any_io_executor executor;
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace cw::daemon
