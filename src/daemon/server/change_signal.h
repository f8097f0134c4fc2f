#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace cw::daemon {

/// A version counter that coroutines can wait on: `notify` advances it and wakes every waiter;
/// `wait_change(seen)` returns once the version differs from `seen` (at once if it already does) and
/// gives the new version. Waiting never loses a notification that happens between reading the version
/// and starting the wait, whichever threads the notifier and the waiting coroutine run on: a waiter's
/// wake-up is a message kept until the waiter receives it, and its completion is posted to the
/// waiter's own executor.
class ChangeSignal {
  public:
    std::uint64_t version() const;
    void notify();
    boost::asio::awaitable<std::uint64_t> wait_change(std::uint64_t seen);

    /// Calls `hook` on `executor` after every notification until the returned id is removed; a
    /// cheaper way to react than a waiting coroutine on hot paths.
    std::uint64_t add_hook(boost::asio::any_io_executor executor, std::function<void()> hook);
    void remove_hook(std::uint64_t id);

  private:
    using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    struct Hook {
        boost::asio::any_io_executor executor;
        std::shared_ptr<std::function<void()>> call;
    };
    mutable std::mutex mutex_;
    std::uint64_t version_ = 0;
    std::vector<std::shared_ptr<Wake>> waiters_;
    std::map<std::uint64_t, Hook> hooks_;
    std::uint64_t next_hook_ = 0;
};

}  // namespace cw::daemon
