#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/services/bucket_wake.h"

namespace cw::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct WaitEnd {
    boost::system::error_code error;
    bool notified = false;
    bool on_strand = false;
};

/// One wait on a strand of a two-thread runtime, as a connection's request waits. Its callback is
/// handed out once the wait has begun, to be run on the test's thread as an appending probe thread
/// runs it. The hang-up signal holds the strand, so it goes before the runtime; the runtime's dropped
/// frames find the promises still there.
class WaitRun {
  public:
    std::promise<void> waiting;
    std::promise<WaitEnd> ended;
    std::function<void()> callback;
    asio::io_context io;
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
    asio::cancellation_signal hang_up;
    std::thread threads[2];

    ~WaitRun() { stop(); }

    void start(std::chrono::milliseconds timeout, bool notify_first = false, bool cancellable = true) {
        if (cancellable) {
            asio::co_spawn(strand, wait(this, timeout, notify_first),
                           asio::bind_cancellation_slot(hang_up.slot(), asio::detached));
        } else {
            asio::co_spawn(strand, wait(this, timeout, notify_first), asio::detached);
        }
        for (auto& thread : threads) thread = std::thread([this] { io.run(); });
        ASSERT_EQ(waiting.get_future().wait_for(20s), std::future_status::ready);
    }

    WaitEnd end() {
        auto future = ended.get_future();
        EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
        return future.get();
    }

    void stop() {
        io.stop();
        for (auto& thread : threads) {
            if (thread.joinable()) thread.join();
        }
    }

  private:
    static asio::awaitable<void> wait(WaitRun* self, std::chrono::milliseconds timeout, bool notify_first) {
        auto wake = std::make_shared<BucketWake>(co_await asio::this_coro::executor);
        wake->timer.expires_after(timeout);
        auto callback = wake->callback(wake);
        if (notify_first) callback();
        // Runs behind this step on the strand, so after the wait has begun.
        asio::post(self->strand, [self, callback] {
            self->callback = callback;
            self->waiting.set_value();
        });
        boost::system::error_code error;
        co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, error));
        self->ended.set_value({error, wake->notified(), self->strand.running_in_this_thread()});
    }
};

TEST(BucketWake, EndsAtTheFirstOfNotificationDeadlineAndHangUp) {
    enum class Trigger { Notify, Deadline, HangUp, NotifiedBefore };
    const struct {
        Trigger trigger;
        bool aborted;
        bool notified;
    } cases[] = {{Trigger::Notify, false, true},
                 {Trigger::Deadline, false, false},
                 {Trigger::HangUp, true, false},
                 {Trigger::NotifiedBefore, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.trigger));
        WaitRun run;
        // Only the deadline case may end by its timer: every other one would sit out 60 s.
        run.start(c.trigger == Trigger::Deadline ? 1ms : 60s, c.trigger == Trigger::NotifiedBefore);
        if (c.trigger == Trigger::Notify) run.callback();
        if (c.trigger == Trigger::HangUp) {
            asio::post(run.strand, [&run] { run.hang_up.emit(asio::cancellation_type::terminal); });
        }
        const WaitEnd end = run.end();
        EXPECT_EQ(end.error == asio::error::operation_aborted, c.aborted) << end.error.message();
        EXPECT_EQ(end.notified, c.notified);
        EXPECT_TRUE(end.on_strand);
        // Once the wait is over a notification has nothing to wake and destroys nothing here.
        run.callback();
    }
}

TEST(BucketWake, ARuntimeDroppedMidWaitLeavesNothingBehind) {
    // The timer's handler is dropped with the waiting coroutine: a cycle between the two would
    // survive the runtime and fail the leak check.
    auto run = std::make_unique<WaitRun>();
    run->start(60s, false, false);
    auto late = run->callback;
    run->stop();
    run.reset();
    late = nullptr;  // the appending thread drops its copy after the runtime is gone
}

}  // namespace
}  // namespace cw::daemon
