#include "daemon/services/blocking_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "daemon/handlers/run_blocking.h"

namespace cw::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

/// A gate a job waits at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    void pass() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void wait_entered() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

/// Emits `signal` on the caller's thread, as a connection cancels its request, and waits until it has.
void cancel_on(asio::io_context& caller, asio::cancellation_signal& signal) {
    std::promise<void> emitted;
    asio::post(caller, [&] {
        signal.emit(asio::cancellation_type::terminal);
        emitted.set_value();
    });
    emitted.get_future().wait();
}

TEST(BlockingWork, AJobWhoseRequestIsCancelledRunsToItsEndAndTheCallerLearnsIt) {
    // The request's cancellation reaches the pool's coroutine while the job runs; that must neither
    // end the process (an exception out of a pool thread) nor lose the job.
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel);
        // The caller's context outlives the pool: a pool thread lets go of its copy of the caller's
        // executor only after the answer is back, so the pool is joined first, as the daemon does.
        asio::io_context caller;
        BlockingWork work(2);
        asio::cancellation_signal signal;
        Gate gate;
        std::promise<int> answer;
        asio::co_spawn(
            caller,
            [&]() -> asio::awaitable<void> {
                auto pending = run_blocking(work, WorkKind::other, [&] {
                    gate.pass();
                    return 7;
                });
                try {
                    std::optional<int> got = co_await std::move(pending);
                    answer.set_value(got.value_or(-1));
                } catch (...) {
                    answer.set_exception(std::current_exception());
                }
            },
            asio::bind_cancellation_slot(signal.slot(), asio::detached));
        std::thread runner([&] { caller.run_for(60s); });
        gate.wait_entered();
        if (cancel) {
            // Emitted while the job still runs: the slot's handler lives only as long as the request.
            cancel_on(caller, signal);
        }
        gate.release();
        auto result = answer.get_future();
        ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
        if (cancel) {
            try {
                EXPECT_EQ(result.get(), 7);  // either the value or the caller's own cancellation
            } catch (const boost::system::system_error& error) {
                EXPECT_EQ(error.code(), asio::error::operation_aborted);
            }
        } else {
            EXPECT_EQ(result.get(), 7);
        }
        caller.stop();
        runner.join();
    }
}

TEST(BlockingWork, NoKindOfJobHoldsEveryThread) {
    Gate gates[3];  // outlives the pool, whose threads pass them
    BlockingWork work(4);
    ASSERT_EQ(work.share(), 3u);
    for (auto& gate : gates) work.post(WorkKind::file_read, [&gate] { gate.pass(); });
    for (auto& gate : gates) gate.wait_entered();
    std::promise<void> fourth_read;
    work.post(WorkKind::file_read, [&] { fourth_read.set_value(); });
    // The fourth thread is left for the other kinds; the fourth read waits in its kind's line.
    std::promise<void> start;
    work.post(WorkKind::command_start, [&] { start.set_value(); });
    EXPECT_EQ(start.get_future().wait_for(60s), std::future_status::ready);
    auto read = fourth_read.get_future();
    EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout);
    gates[0].release();
    EXPECT_EQ(read.wait_for(60s), std::future_status::ready);
    for (auto& gate : gates) gate.release();
}

TEST(BlockingWork, AJobWhoseRequestWasCancelledBeforeItStartedNeverRuns) {
    asio::io_context caller;
    Gate gate;
    BlockingWork work(1);
    work.post(WorkKind::other, [&] { gate.pass(); });  // holds the one thread
    gate.wait_entered();
    asio::cancellation_signal signal;
    std::atomic<bool> ran{false};
    std::promise<std::optional<int>> answer;
    asio::co_spawn(
        caller,
        [&]() -> asio::awaitable<void> {
            auto pending = run_blocking(work, WorkKind::other, [&] {
                ran = true;
                return 7;
            });
            answer.set_value(co_await std::move(pending));
        },
        asio::bind_cancellation_slot(signal.slot(), asio::detached));
    std::thread runner([&] { caller.run_for(60s); });
    cancel_on(caller, signal);
    gate.release();
    auto result = answer.get_future();
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(result.get(), std::nullopt);
    EXPECT_FALSE(ran);
    caller.stop();
    runner.join();
}

}  // namespace
}  // namespace cw::daemon
