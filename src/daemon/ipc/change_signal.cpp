/*
 * A version counter coroutines wait on. Each waiter parks on a steady_timer that never expires by
 * itself. `notify` bumps the version, takes every registered timer and cancels each on its own
 * executor. `wait_change` then gives the current version.
 */
#include "daemon/ipc/change_signal.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cw::daemon::ipc {

namespace asio = boost::asio;

std::uint64_t ChangeSignal::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

void ChangeSignal::notify() {
    std::vector<std::shared_ptr<asio::steady_timer>> woken;
    {
        std::lock_guard lock(mutex_);
        ++version_;
        // The waiters are taken under the lock and cancelled outside it, so no cancel runs while
        // the mutex is held.
        woken.swap(waiters_);
    }
    for (auto& timer : woken) {
        auto executor = timer->get_executor();
        asio::post(executor, [timer = std::move(timer)] { timer->cancel(); });
    }
}

asio::awaitable<std::uint64_t> ChangeSignal::wait_change(std::uint64_t seen) {
    // Expires at time_point::max, so only a cancel from `notify` or from outside ends the wait.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock `notify` increments under; a change already made returns at once
        // without registering.
        if (version_ != seen) co_return version_;
        waiters_.push_back(timer);
    }
    boost::system::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    std::lock_guard lock(mutex_);
    // Cancelled from outside (a race lost): leave no stale waiter behind.
    std::erase(waiters_, timer);
    co_return version_;
}

}  // namespace cw::daemon::ipc
