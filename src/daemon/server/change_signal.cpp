#include "daemon/server/change_signal.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cw::daemon {

namespace asio = boost::asio;

std::uint64_t ChangeSignal::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

void ChangeSignal::notify() {
    std::vector<std::shared_ptr<Wake>> woken;
    std::vector<Hook> hooks;
    {
        std::lock_guard lock(mutex_);
        ++version_;
        woken.swap(waiters_);
        for (const auto& [id, hook] : hooks_) hooks.push_back(hook);
    }
    for (auto& hook : hooks) asio::post(hook.executor, [call = std::move(hook.call)] { (*call)(); });
    // The channel keeps the message until its waiter receives it, so a waiter that has registered but
    // not yet started its receive (on another thread) still wakes.
    for (auto& wake : woken) (void)wake->try_send(boost::system::error_code{});
}

std::uint64_t ChangeSignal::add_hook(asio::any_io_executor executor, std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_hook_++;
    hooks_.emplace(id, Hook{std::move(executor), std::make_shared<std::function<void()>>(std::move(hook))});
    return id;
}

void ChangeSignal::remove_hook(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    hooks_.erase(id);
}

asio::awaitable<std::uint64_t> ChangeSignal::wait_change(std::uint64_t seen) {
    auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
    {
        std::lock_guard lock(mutex_);
        if (version_ != seen) co_return version_;
        waiters_.push_back(wake);
    }
    boost::system::error_code ignored;
    co_await wake->async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    std::lock_guard lock(mutex_);
    // Cancelled from outside (a race lost): leave no stale waiter behind.
    std::erase(waiters_, wake);
    co_return version_;
}

}  // namespace cw::daemon
