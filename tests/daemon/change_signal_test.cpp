#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/server/change_signal.h"

namespace cw::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

/// An io_context run by several threads, with no strand: a waiting coroutine and the notifier's
/// posted work can run at the same time on two threads.
struct Pool {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    Pool() {
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Pool() {
        guard.reset();
        io.stop();
        for (auto& thread : threads) thread.join();
    }
};

/// Reads the signal's version and starts a coroutine waiting for the next change; the future is ready
/// once it woke.
std::future<void> spawn_wait(Pool& pool, ChangeSignal& signal) {
    auto woke = std::make_shared<std::promise<void>>();
    auto done = woke->get_future();
    const auto seen = signal.version();
    asio::co_spawn(
        pool.io, [&signal, seen]() -> asio::awaitable<void> { co_await signal.wait_change(seen); },
        [woke](std::exception_ptr) { woke->set_value(); });
    return done;
}

TEST(ChangeSignal, ANotificationRacingTheStartOfAWaitIsNeverLost) {
    Pool pool;
    // Each round: a coroutine reads the version and waits while another thread notifies at once, so
    // the notification lands anywhere between the read and the start of the wait.
    for (int round = 0; round < 2000; ++round) {
        ChangeSignal signal;
        auto done = spawn_wait(pool, signal);
        signal.notify();
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "round " << round << " never woke";
    }
}

TEST(ChangeSignal, AWaitThatLosesARaceIsCancelledAndLeavesTheSignalUsable) {
    Pool pool;
    ChangeSignal signal;
    std::promise<std::size_t> result;
    auto outcome = result.get_future();
    asio::co_spawn(
        pool.io,
        [&signal]() -> asio::awaitable<std::size_t> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
            boost::system::error_code ignored;
            auto first = co_await (signal.wait_change(signal.version()) ||
                                   timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
            co_return first.index();
        },
        [&result](std::exception_ptr, std::size_t index) { result.set_value(index); });
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "the cancelled wait never ended";
    EXPECT_EQ(outcome.get(), 1u);  // the timer won; the signal's wait was cancelled

    auto done = spawn_wait(pool, signal);
    std::this_thread::sleep_for(10ms);
    signal.notify();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace cw::daemon
