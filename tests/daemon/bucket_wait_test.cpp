/*
 * Tests the daemon's bucket_wait method end to end over a client socket: it answers at once when
 * events follow the cursor, ends with a heartbeat at its timeout, and is woken by appends from
 * other threads. The fixture registers the bucket handlers with a shared hooks object, so tests
 * can run code right after the handler's first read or each time it registers its wait. That lets
 * an append land exactly between reading and waiting. Each call's guard is far below the requested
 * timeout, so a wait that sits out its timeout fails the test. A subclass starts the real handler
 * only after the client has hung up.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon_fixture.h"

namespace cw::daemon {
namespace {

using cw::ipc::BucketWaitResponse;
using cw::ipc::IpcRequest;
using cw::ipc::Method;
using testing::DaemonFixture;
using namespace std::chrono_literals;

class BucketWait : public DaemonFixture {
  protected:
    // Shared with the registered handlers; a test assigns after_first_read or waiting to act
    // inside the handler, and resets waiting to nullptr when its callback captures locals that die
    // with the test body.
    std::shared_ptr<handlers::BucketWaitHooks> hooks = std::make_shared<handlers::BucketWaitHooks>();
    // Keeps the base table's methods and adds the bucket handlers, bound to the fixture's state
    // and hooks.
    void register_methods(MethodTable& table) override {
        DaemonFixture::register_methods(table);
        register_bucket_handlers(table, state, hooks);
    }
    static IpcRequest wait_request(const core::BucketId& bucket, std::uint64_t cursor,
                                   std::optional<std::uint64_t> timeout_ms,
                                   std::optional<core::Severity> severity_min = {}) {
        // Only the bucket, cursor, severity floor and timeout are set; the two fields between
        // severity_min and timeout_ms stay default-constructed.
        return IpcRequest::make<Method::bucket_wait>({bucket, cursor, severity_min, {}, {}, timeout_ms});
    }
    BucketWaitResponse wait(int fd, const IpcRequest& request, std::chrono::milliseconds guard = 60s) {
        // expect_ok fails the test unless the reply is an ok bucket_wait result, then returns the
        // decoded response; guard bounds how long call waits for the reply.
        return expect_ok<Method::bucket_wait, BucketWaitResponse>(call(fd, request, 1, guard));
    }
};

// Expected values: an unset timeout becomes 5000 ms, 60000 is capped at 30000, and 0 stays 0 (a
// wait that answers at once). An unset read limit becomes 200, and 20000 is capped at 10000.
TEST(BucketWaitLimits, Clamps) {
    EXPECT_EQ(handlers::clamp_wait_timeout(std::nullopt), 5'000u);
    EXPECT_EQ(handlers::clamp_wait_timeout(60'000), 30'000u);
    EXPECT_EQ(handlers::clamp_wait_timeout(0), 0u);
    EXPECT_EQ(handlers::clamp_read_limit(std::nullopt), 200u);
    EXPECT_EQ(handlers::clamp_read_limit(20'000), 10'000u);
    EXPECT_EQ(handlers::clamp_read_limit(0), 0u);  // the bucket reads 0 as 1
}

TEST_F(BucketWait, AnswersAtOnceWhenEventsFollowTheCursor) {
    const auto bucket = make_bucket();
    append(bucket);
    append(bucket);
    auto fd = connect();
    // A 30 s wait that must not wait: the guard is far shorter.
    const auto reply = wait(fd.get(), wait_request(bucket, 0, 30'000), 10s);
    EXPECT_FALSE(reply.heartbeat);
    // Cursor 0 with two events appended: both come back, next_cursor moves to 2 and cursor_in
    // echoes the 0 that was sent.
    EXPECT_EQ(reply.events.size(), 2u);
    EXPECT_EQ(reply.next_cursor, 2u);
    EXPECT_EQ(reply.cursor_in, 0u);
}

TEST_F(BucketWait, TimeoutZeroIsAHeartbeatPastFilteredEvents) {
    const auto bucket = make_bucket();
    append(bucket, "noise", core::Severity::Info);
    append(bucket, "noise", core::Severity::Info);
    auto fd = connect();
    // Both Info events fall below the High floor, so nothing is returned, and with timeout 0 the
    // reply is an immediate heartbeat.
    const auto reply = wait(fd.get(), wait_request(bucket, 0, 0, core::Severity::High), 10s);
    EXPECT_TRUE(reply.heartbeat);
    EXPECT_TRUE(reply.events.empty());
    EXPECT_EQ(reply.next_cursor, 2u);  // the next wait starts after the excluded events
    // A cursor of 9 lies past the tail of 2; next_cursor echoes 9 rather than being pulled back to
    // the tail.
    const auto beyond = wait(fd.get(), wait_request(bucket, 9, 0), 10s);
    EXPECT_EQ(beyond.next_cursor, 9u);
}

TEST_F(BucketWait, AppendFromAnotherThreadWakesTheWait) {
    const auto bucket = make_bucket();
    auto fd = connect();
    std::thread producer([&] {
        // The sleep gives the handler time to begin its wait before the append arrives.
        std::this_thread::sleep_for(200ms);
        append(bucket, "late");
    });
    // Waits 30 s unless woken; the 10 s guard fails the test if the append does not wake it.
    const auto reply = wait(fd.get(), wait_request(bucket, 0, 60'000), 10s);
    // Joined before any ASSERT so a failing assertion never destroys a joinable thread.
    producer.join();
    EXPECT_FALSE(reply.heartbeat);
    ASSERT_EQ(reply.events.size(), 1u);
    EXPECT_EQ(reply.events[0].kind, "late");
    EXPECT_EQ(reply.next_cursor, 1u);
}

TEST_F(BucketWait, AppendBetweenTheReadAndTheWaitIsNotLost) {
    const auto bucket = make_bucket();
    // Runs once the handler's first read has found nothing and before it waits; the reply must
    // still carry this append.
    hooks->after_first_read = [this](const core::BucketId& id) { append(id, "racing"); };
    auto fd = connect();
    const auto reply = wait(fd.get(), wait_request(bucket, 0, 30'000), 10s);
    EXPECT_FALSE(reply.heartbeat);
    ASSERT_EQ(reply.events.size(), 1u);
    EXPECT_EQ(reply.events[0].kind, "racing");
}

TEST_F(BucketWait, AChangeWithNothingToAnswerDoesNotEndTheWait) {
    struct Case {
        std::string name;
        std::function<void(const core::BucketId&)> change;
    };
    const std::vector<Case> cases = {
        {"a repeat counted into the event before the cursor",
         [this](const core::BucketId& bucket) {
             // ASSERT_TRUE inside the lambda only returns from the lambda on failure; the failure
             // is still recorded against the test.
             ASSERT_TRUE(state->buckets->patch_aggregation(bucket, 1, 2, std::nullopt, std::nullopt));
         }},
        {"an event the filter excludes",
         [this](const core::BucketId& bucket) { append(bucket, "noise", core::Severity::Info); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh bucket, and the cursor of 1 starts the wait after "first".
        const auto bucket = make_bucket();
        append(bucket, "first", core::Severity::High);
        // Each time the wait registers: first the change, then an event it answers with.
        int waits = 0;
        // The first registration makes a change that wakes the wait with nothing to answer; the
        // handler must re-read and register again, and the second registration appends the event
        // that ends it.
        hooks->waiting = [&](const core::BucketId& id) {
            if (++waits == 1) {
                c.change(id);
            } else if (waits == 2) {
                append(id, "real", core::Severity::High);
            }
        };
        auto fd = connect();
        const auto reply = wait(fd.get(), wait_request(bucket, 1, 30'000, core::Severity::High), 10s);
        EXPECT_FALSE(reply.heartbeat);
        ASSERT_EQ(reply.events.size(), 1u);
        EXPECT_EQ(reply.events[0].kind, "real");
        // Exactly two registrations: one fruitless wake, then the real answer.
        EXPECT_EQ(waits, 2);
    }
    hooks->waiting = nullptr;
}

TEST_F(BucketWait, WokenByAFilteredEventWaitsOutItsTimeoutAndMovesPastIt) {
    const auto bucket = make_bucket();
    hooks->waiting = [&](const core::BucketId& id) {
        // Appends the noise only while the bucket is empty, so only the first registration adds
        // it; later registrations find tail_seq 1 and do nothing.
        if (id == bucket && state->buckets->snapshot(id)->tail_seq == 0)
            append(id, "noise", core::Severity::Info);
    };
    auto fd = connect();
    const auto reply = wait(fd.get(), wait_request(bucket, 0, 300, core::Severity::High), 10s);
    hooks->waiting = nullptr;
    EXPECT_TRUE(reply.heartbeat);
    EXPECT_TRUE(reply.events.empty());
    // The filtered wake does not end the wait: the 300 ms timeout runs out as a heartbeat, and
    // next_cursor moves past the one noise event.
    EXPECT_EQ(reply.next_cursor, 1u);
}

TEST_F(BucketWait, TwoHundredWaitsDoNotStallOtherRequests) {
    const auto bucket = make_bucket();
    constexpr int kWaiters = 200;
    std::vector<platform::UniqueFd> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.push_back(connect());
        // Request ids 1 to 200, one per connection; no reply is read until the append below.
        ASSERT_TRUE(testing::send_all(waiters.back().get(),
                                      testing::request_frame(i + 1, wait_request(bucket, 0, 30'000))));
    }
    // Every wait holds only a timer: health is answered while all of them wait (the guard is far
    // below their 30 s timeout).
    auto other = connect();
    for (int i = 0; i < 3; ++i) {
        const auto health = call(other.get(), IpcRequest::make<Method::health>(), 1, 10s);
        EXPECT_TRUE(health.result);
    }
    const auto summary = call(other.get(), IpcRequest::make<Method::bucket_summary>({bucket}), 2, 10s);
    EXPECT_TRUE(summary.result);
    // One append must wake all 200 waits, and each reply holds that one event.
    append(bucket, "wake");
    for (auto& fd : waiters) {
        const auto got = testing::receive(fd.get(), 20s);
        ASSERT_EQ(got.kind, testing::Received::Kind::Frame);
        const auto reply = std::get<BucketWaitResponse>(*testing::decoded(got).result);
        EXPECT_EQ(reply.events.size(), 1u);
    }
}

/// bucket_wait behind a step that lasts until the client hangs up, as its audit step does when the
/// blocking pool is slow: the cancellation is already recorded when the wait begins.
class BucketWaitAfterHangUp : public BucketWait {
  protected:
    // held is set once the replacement handler starts running; answered receives whatever the real
    // handler returned.
    std::promise<void> held;
    std::promise<cw::ipc::IpcResult> answered;

    static boost::asio::awaitable<cw::ipc::IpcResult> run(
        BucketWaitAfterHangUp* self, std::shared_ptr<const cw::ipc::BucketWaitParams> params) {
        namespace asio = boost::asio;
        self->held.set_value();
        asio::steady_timer hold(co_await asio::this_coro::executor, 60s);
        boost::system::error_code ignored;
        co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ignored));  // ends at the hang-up
        // The real handler starts here, with the hang-up already delivered to this coroutine, so
        // it has to notice the cancellation before it waits.
        auto waiting = handlers::bucket_wait(self->state, std::move(params));
        cw::ipc::IpcResult result = co_await std::move(waiting);
        self->answered.set_value(result);
        co_return result;
    }

    void register_methods(MethodTable& table) override {
        BucketWait::register_methods(table);
        // Replaces the bucket_wait entry; the parameters are copied into a shared_ptr so they
        // outlive the request while the coroutine holds.
        table.set(Method::bucket_wait, [this](const IpcRequest& request, const RequestContext&) {
            return run(this, std::make_shared<const cw::ipc::BucketWaitParams>(
                                 request.params<Method::bucket_wait>()));
        });
    }
};

TEST_F(BucketWaitAfterHangUp, EndsAtOnceInsteadOfSittingOutItsTimeout) {
    const auto bucket = make_bucket();
    auto fd = connect();
    // The request is sent without reading a reply, so the connection is still open when the
    // handler starts.
    ASSERT_TRUE(testing::send_all(fd.get(), testing::request_frame(1, wait_request(bucket, 0, 30'000))));
    ASSERT_EQ(held.get_future().wait_for(10s), std::future_status::ready);
    // Closing the socket is the hang-up that ends the hold timer.
    fd.reset();
    // The guard is below the wait's 30 s: only an early end passes.
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    const auto result = answer.get();
    ASSERT_FALSE(result);
    // The cancelled wait reports ShuttingDown with this exact message rather than a heartbeat.
    EXPECT_EQ(result.error().code, cw::ipc::IpcErrorCode::ShuttingDown);
    EXPECT_EQ(result.error().message, "bucket_wait cancelled");
}

}  // namespace
}  // namespace cw::daemon
