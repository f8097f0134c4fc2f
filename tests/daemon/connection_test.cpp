/*
 * Drives handle_connection, the coroutine that serves one connection, over a Unix socket pair. The
 * fixture spawns it on a strand of a two-thread pool, with a stop subscription, deadlines and a
 * diagnostics sink, and the test plays the client on the other end with length-prefixed frames.
 * The tests cover ordered replies to pipelined and split frames, replies larger than the send
 * buffer, bad frames, the idle, frame and reply deadlines, stop and shutdown, and hang-ups or
 * cancellation during a running request. The future returned by co_spawn shows when the coroutine
 * has returned.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/server/connection.h"
#include "server_fixture.h"

namespace cw::daemon {
namespace {

using cw::ipc::IpcErrorCode;
using cw::ipc::IpcRequest;
using cw::ipc::Method;
using testing::Received;

/// One connection task on one end of a socket pair; the test drives the other end as the client.
struct ConnectionFixture : ::testing::Test {
    // The pool runs the coroutine while the test's own thread blocks in send and receive.
    testing::IoPool pool{2};
    // Shared with the connection; tests install their own handlers in it with methods.set before
    // calling start.
    std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
    // start hands the connection a subscription; raising the stop, or dropping the sender, asks
    // the connection to end.
    ListenerStop stop;
    // Set before start, which passes them to handle_connection.
    ConnectionDeadlines deadlines;
    platform::UniqueFd client;
    // Collects each diagnostic line; tests read it only after the task has ended.
    std::vector<std::string> diagnostics;
    std::future<void> task;
    // A fresh strand is made by each start call, so a test can start several connections in turn.
    std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> strand;
    boost::asio::cancellation_signal cancel;  // the connection's own, as the listener binds it

    /// `buffered` is written by the client before the task starts; `send_buffer`, when set, is the
    /// server end's SO_SNDBUF.
    void start(std::string_view buffered = {}, int send_buffer = 0) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // fds[0] is the client end and fds[1] goes to the server's FrameSocket.
        client.reset(fds[0]);
        if (send_buffer > 0) {
            // A small send buffer makes a large reply unable to leave in one write, so the server
            // must wait for the client to read.
            ASSERT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
        }
        // Bytes written here are already waiting in the socket when the coroutine's first read
        // runs.
        ASSERT_TRUE(testing::send_all(client.get(), buffered));
        strand.emplace(boost::asio::make_strand(pool.io));
        cw::ipc::FrameSocket socket(*strand);
        socket.assign(boost::asio::local::stream_protocol(), fds[1]);
        // use_future makes the coroutine's end observable, and the bound slot lets
        // cancel_connection reach it as the listener would.
        task = boost::asio::co_spawn(
            *strand,
            handle_connection(
                std::move(socket), state, stop.subscribe(), PeerIdentity{PeerIdentity::Unknown{}},
                [this](std::string_view line) { diagnostics.emplace_back(line); }, deadlines),
            boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
    }

    void cancel_connection() {
        // The signal is emitted on the connection's strand, so it does not race the coroutine that
        // owns the slot.
        boost::asio::post(*strand, [this] { cancel.emit(boost::asio::cancellation_type::terminal); });
    }

    bool ended_within(std::chrono::seconds limit) {
        // True once handle_connection has returned within the limit.
        return task.wait_for(limit) == std::future_status::ready;
    }
};

TEST_F(ConnectionFixture, TwoFramesInARowGetTwoRepliesInOrder) {
    start();
    // Both frames go out in one write, so the server finds the second one already read ahead
    // behind the first.
    ASSERT_TRUE(
        testing::send_all(client.get(), testing::request_frame(1, IpcRequest::make<Method::health>()) +
                                            testing::request_frame(2, IpcRequest::make<Method::shutdown>())));
    auto first = testing::receive(client.get());
    auto second = testing::receive(client.get());
    ASSERT_EQ(first.kind, Received::Kind::Frame);
    ASSERT_EQ(second.kind, Received::Kind::Frame);
    // Replies come back in request order, each carrying its own correlation id.
    EXPECT_EQ(testing::decoded(first).correlation_id, 1u);
    EXPECT_TRUE(std::holds_alternative<cw::ipc::HealthResponse>(*testing::decoded(first).result));
    EXPECT_EQ(testing::decoded(second).correlation_id, 2u);
    EXPECT_TRUE(std::holds_alternative<cw::ipc::ShutdownAck>(*testing::decoded(second).result));

    client.reset();  // a client that closes after its replies ends the task silently
    EXPECT_TRUE(ended_within(std::chrono::seconds(10)));
    EXPECT_TRUE(diagnostics.empty());
}

TEST_F(ConnectionFixture, FramesOfEverySizeAndSplitAreAnsweredInOrder) {
    // Payloads around the 4 KiB read-ahead (a frame filling it exactly, one byte over it, several times
    // it), each with a pipelined frame behind it, sent at once or a few hundred bytes at a time.
    const std::string head = R"({"correlation_id":1,)";
    // Sizes are met by padding between head and tail; the first size is the smallest frame, with
    // no padding.
    const std::string tail = R"("request":{"method":"health"}})";
    const std::string behind = testing::request_frame(2, IpcRequest::make<Method::shutdown>());
    for (const std::size_t size : {head.size() + tail.size(), std::size_t{4092}, std::size_t{4093},
                                   std::size_t{4200}, std::size_t{70'000}}) {
        for (const bool trickled : {false, true}) {
            SCOPED_TRACE(::testing::Message() << size << (trickled ? " trickled" : " at once"));
            start();
            // Spaces are valid JSON whitespace, so the padding grows the payload without changing
            // the request.
            const std::string padding(size - head.size() - tail.size(), ' ');
            const std::string bytes = testing::raw_frame(head + padding + tail) + behind;
            for (std::size_t at = 0; at < bytes.size();) {
                // Trickled writes of 333 bytes split the length prefix and payload across many
                // reads.
                const std::size_t part =
                    trickled ? std::min<std::size_t>(333, bytes.size() - at) : bytes.size();
                ASSERT_TRUE(testing::send_all(client.get(), std::string_view(bytes).substr(at, part)));
                at += part;
            }
            auto first = testing::receive(client.get());
            auto second = testing::receive(client.get());
            ASSERT_EQ(first.kind, Received::Kind::Frame);
            ASSERT_EQ(second.kind, Received::Kind::Frame);
            EXPECT_EQ(testing::decoded(first).correlation_id, 1u);
            EXPECT_TRUE(std::holds_alternative<cw::ipc::HealthResponse>(*testing::decoded(first).result));
            EXPECT_EQ(testing::decoded(second).correlation_id, 2u);
            // Closing and waiting for the end frees the fixture for the next iteration's start.
            client.reset();
            EXPECT_TRUE(ended_within(std::chrono::seconds(10)));
        }
    }
    EXPECT_TRUE(diagnostics.empty());
}

TEST_F(ConnectionFixture, AReplyLargerThanTheSendBufferArrivesWholeAndInOrder) {
    // The socket takes a part at once; the rest waits until the client reads.
    const std::string text(200'000, 'x');
    // The handler answers with an error whose message is 200,000 bytes, far more than the 16 KiB
    // send buffer.
    state->methods.set(
        Method::health,
        [&text](const IpcRequest&, const RequestContext&) -> boost::asio::awaitable<cw::ipc::IpcResult> {
            co_return std::unexpected(cw::ipc::IpcError{IpcErrorCode::Internal, text});
        });
    // Both requests are buffered before the task starts, so the second is read while the first
    // reply is still being written.
    start(testing::request_frame(1, IpcRequest::make<Method::health>()) +
              testing::request_frame(2, IpcRequest::make<Method::shutdown>()),
          16 * 1024);
    // Reading the first reply drains the socket, which lets the server finish writing and then
    // send the second reply.
    auto first = testing::receive(client.get());
    auto second = testing::receive(client.get());
    ASSERT_EQ(first.kind, Received::Kind::Frame);
    ASSERT_EQ(second.kind, Received::Kind::Frame);
    const auto big = testing::decoded(first);
    EXPECT_EQ(big.correlation_id, 1u);
    ASSERT_FALSE(big.result.has_value());
    EXPECT_EQ(big.result.error().message, text);
    EXPECT_EQ(testing::decoded(second).correlation_id, 2u);
    EXPECT_TRUE(std::holds_alternative<cw::ipc::ShutdownAck>(*testing::decoded(second).result));
    client.reset();
    EXPECT_TRUE(ended_within(std::chrono::seconds(10)));
    EXPECT_TRUE(diagnostics.empty());
}

// A client that never takes its reply does not keep its connection: past the reply deadline the
// write is abandoned, the connection closed, with one diagnostic line.
TEST_F(ConnectionFixture, AReplyNobodyReadsEndsTheConnectionAtItsDeadline) {
    const std::string text(200'000, 'x');
    state->methods.set(
        Method::health,
        [&text](const IpcRequest&, const RequestContext&) -> boost::asio::awaitable<cw::ipc::IpcResult> {
            co_return std::unexpected(cw::ipc::IpcError{IpcErrorCode::Internal, text});
        });
    // The reply deadline is 300 ms; the client never reads, so the write stalls once the buffer is
    // full.
    deadlines.reply = std::chrono::milliseconds(300);
    start(testing::request_frame(1, IpcRequest::make<Method::health>()), 16 * 1024);
    EXPECT_TRUE(ended_within(std::chrono::seconds(10)));
    // Exactly one line is written, naming the deadline that passed.
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0],
              "cinderwickd: pipe connection error: the client did not take its reply within 300ms");
}

TEST_F(ConnectionFixture, BadFramesAreAnsweredOnceWithIdZeroThenClosed) {
    struct Case {
        std::string bytes;
        IpcErrorCode code;
    };
    const Case cases[] = {
        {testing::raw_frame("not json") + testing::request_frame(3, IpcRequest::make<Method::health>()),
         IpcErrorCode::MalformedJson},
        {std::string("\x00\x0f\x42\x40", 4) + std::string(64, 'x'), IpcErrorCode::FrameTooLarge},
        {testing::raw_frame(R"({"correlation_id":8,"request":{"method":"no_such_method"}})"),
         IpcErrorCode::MalformedJson},
    };
    for (const auto& c : cases) {
        start();
        ASSERT_TRUE(testing::send_all(client.get(), c.bytes));
        auto reply = testing::receive(client.get());
        ASSERT_EQ(reply.kind, Received::Kind::Frame);
        auto envelope = testing::decoded(reply);
        // The reply id is zero even when the bad frame carries an id, as the 8 in the third case
        // shows.
        EXPECT_EQ(envelope.correlation_id, 0u);
        ASSERT_FALSE(envelope.result);
        EXPECT_EQ(envelope.result.error().code, c.code);
        EXPECT_EQ(testing::receive(client.get()).kind,
                  Received::Kind::End);  // the frame behind it is never read
        EXPECT_TRUE(ended_within(std::chrono::seconds(10)));
    }
}

TEST_F(ConnectionFixture, SilentAndStalledClientsAreClosedAtTheirDeadline) {
    using std::chrono::milliseconds;
    const std::string health = testing::request_frame(1, IpcRequest::make<Method::health>());
    struct Case {
        const char* name;
        ConnectionDeadlines deadlines;  // the other deadline is far beyond the test's guard
        std::string sent;
        bool answered_first;
    };
    const Case cases[] = {
        {"silent from the start", {milliseconds(60'000), milliseconds(300)}, "", false},
        {"silent after a reply", {milliseconds(60'000), milliseconds(300)}, health, true},
        {"half a length prefix", {milliseconds(300), milliseconds(60'000)}, std::string("\0\0", 2), false},
        {"part of a payload", {milliseconds(300), milliseconds(60'000)}, health.substr(0, 7), false},
    };
    for (const auto& c : cases) {
        deadlines = c.deadlines;
        start();
        ASSERT_TRUE(testing::send_all(client.get(), c.sent));
        if (c.answered_first) {
            ASSERT_EQ(testing::receive(client.get()).kind, Received::Kind::Frame) << c.name;
        }
        EXPECT_EQ(testing::receive(client.get()).kind, Received::Kind::End) << c.name;  // no reply
        EXPECT_TRUE(ended_within(std::chrono::seconds(10))) << c.name;
    }
    // Closing at a deadline writes no diagnostic.
    EXPECT_TRUE(diagnostics.empty());
}

TEST_F(ConnectionFixture, DeadlinesSpareSlowFramesAndLongRequests) {
    // The handler sleeps 1500 ms, three times the 500 ms idle deadline.
    state->methods.set(
        Method::bucket_wait,
        [](const IpcRequest&, const RequestContext&) -> boost::asio::awaitable<cw::ipc::IpcResult> {
            boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor,
                                           std::chrono::milliseconds(1500));
            co_await wait.async_wait(boost::asio::use_awaitable);
            co_return cw::ipc::ShutdownAck{false};
        });
    // The frame deadline is 3000 ms and the idle deadline is 500 ms.
    deadlines = {std::chrono::milliseconds(3000), std::chrono::milliseconds(500)};
    start();
    // Parts of a frame further apart than the idle deadline: from the first byte on, the frame deadline
    // holds.
    const std::string frame = testing::request_frame(1, IpcRequest::make<Method::health>());
    ASSERT_TRUE(testing::send_all(client.get(), frame.substr(0, 3)));
    // An 800 ms gap is past the idle deadline but within the frame deadline, so the frame must
    // survive it.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(testing::send_all(client.get(), frame.substr(3)));
    ASSERT_EQ(testing::receive(client.get()).kind, Received::Kind::Frame);
    // A request in flight for three idle deadlines is not idle.
    ASSERT_TRUE(
        testing::send_all(client.get(), testing::request_frame(2, IpcRequest::make<Method::bucket_wait>())));
    auto reply = testing::receive(client.get());
    ASSERT_EQ(reply.kind, Received::Kind::Frame);
    EXPECT_EQ(testing::decoded(reply).correlation_id, 2u);
    EXPECT_EQ(testing::receive(client.get()).kind, Received::Kind::End);  // then idle, then closed
}

TEST_F(ConnectionFixture, StopWhileIdleEndsWithoutReply) {
    start();
    ASSERT_TRUE(
        testing::send_all(client.get(), testing::request_frame(1, IpcRequest::make<Method::health>())));
    ASSERT_EQ(testing::receive(client.get()).kind, Received::Kind::Frame);
    // The stop is raised after a reply, while the connection waits for its next frame.
    stop.raise();
    EXPECT_EQ(testing::receive(client.get()).kind, Received::Kind::End);
    EXPECT_TRUE(ended_within(std::chrono::seconds(10)));
}

TEST_F(ConnectionFixture, StopWinsOverABufferedFrame) {
    // The stop is raised before the task starts, so a complete frame is already buffered when it
    // first looks.
    stop.raise();
    start(testing::request_frame(1, IpcRequest::make<Method::health>()));
    EXPECT_EQ(testing::receive(client.get()).kind, Received::Kind::End);
    EXPECT_TRUE(ended_within(std::chrono::seconds(10)));
}

TEST_F(ConnectionFixture, ShutdownIsAcknowledgedBeforeTheStopIsSeen) {
    // The shutdown handler raises the stop itself, yet the reply still goes out, with draining
    // true, before the connection ends.
    state->trigger_shutdown = [this] { stop.raise(); };
    start();
    ASSERT_TRUE(
        testing::send_all(client.get(), testing::request_frame(4, IpcRequest::make<Method::shutdown>())));
    auto reply = testing::receive(client.get());
    ASSERT_EQ(reply.kind, Received::Kind::Frame);
    EXPECT_EQ(std::get<cw::ipc::ShutdownAck>(*testing::decoded(reply).result).draining, true);
    EXPECT_EQ(testing::receive(client.get()).kind, Received::Kind::End);
    EXPECT_TRUE(ended_within(std::chrono::seconds(10)));
}

TEST_F(ConnectionFixture, DroppedSenderCountsAsStop) {
    start();
    // Assigning a fresh ListenerStop destroys the sender behind the task's subscription.
    stop = ListenerStop();  // the old sender is gone
    EXPECT_EQ(testing::receive(client.get()).kind, Received::Kind::End);
    EXPECT_TRUE(ended_within(std::chrono::seconds(10)));
}

/// A long request that reports when it runs and whether it was cancelled; it answers
/// `ShutdownAck{cancelled}` after `wait` or a cancellation.
struct LongRequest {
    // One minute by default, so only cancellation can end the request within the tests' guards.
    std::chrono::milliseconds wait{60'000};
    std::promise<void> started;
    // The promise is set once per run, so each test iteration makes a new LongRequest.
    std::promise<bool> ended;

    static boost::asio::awaitable<cw::ipc::IpcResult> run(std::shared_ptr<LongRequest> self) {
        namespace asio = boost::asio;
        // started is set before any waiting, so a test can tell when the handler is running.
        self->started.set_value();
        // A cancellation may come before the wait begins; it must not be sat out.
        const auto early = (co_await asio::this_coro::cancellation_state).cancelled();
        if (early == asio::cancellation_type::none) {
            asio::steady_timer timer(co_await asio::this_coro::executor, self->wait);
            boost::system::error_code ignored;
            // redirect_error turns a cancelled timer into an ignored error code instead of an
            // exception, so the handler still reports.
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        // The state is read again after the wait, so a cancellation that arrived during the wait
        // is seen.
        const bool cancelled =
            (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
        self->ended.set_value(cancelled);
        co_return cw::ipc::ShutdownAck{cancelled};
    }

    void install(ServerState& state, std::shared_ptr<LongRequest> self) {
        // The handler captures the shared pointer, which keeps the request alive while state holds
        // the handler.
        state.methods.set(Method::bucket_wait,
                          [self](const IpcRequest&, const RequestContext&) { return run(self); });
    }
};

TEST_F(ConnectionFixture, AHangUpOrACancelledConnectionEndsTheRunningRequestUnanswered) {
    enum class Way { CloseWhileRunning, CloseRightAfterSending, CancelConnection };
    for (const Way way : {Way::CloseWhileRunning, Way::CloseRightAfterSending, Way::CancelConnection}) {
        SCOPED_TRACE(static_cast<int>(way));
        diagnostics.clear();
        auto request = std::make_shared<LongRequest>();
        request->install(*state, request);
        auto ended = request->ended.get_future();
        start();
        ASSERT_TRUE(testing::send_all(client.get(),
                                      testing::request_frame(1, IpcRequest::make<Method::bucket_wait>())));
        // Waiting for started makes the hang-up fall in the middle of the request;
        // CloseRightAfterSending may close before the handler runs.
        if (way == Way::CloseWhileRunning) {
            ASSERT_EQ(request->started.get_future().wait_for(std::chrono::seconds(10)),
                      std::future_status::ready);
        }
        if (way == Way::CancelConnection) {
            ASSERT_EQ(request->started.get_future().wait_for(std::chrono::seconds(10)),
                      std::future_status::ready);
            cancel_connection();
            // After cancellation the client sees the end of the stream, with no reply.
            EXPECT_EQ(testing::receive(client.get()).kind, Received::Kind::End);  // no reply
        } else {
            client.reset();
        }
        // Hang-up guards only: without the cancellation the request would run a minute.
        ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // The request itself saw a cancellation rather than finishing its wait.
        EXPECT_TRUE(ended.get());
        EXPECT_TRUE(ended_within(std::chrono::seconds(10)));
        EXPECT_TRUE(diagnostics.empty());  // nothing was written to the closed socket
    }
}

TEST_F(ConnectionFixture, APipelinedFrameOrAShutSendingSideIsNoHangUp) {
    for (const bool pipelined : {true, false}) {
        SCOPED_TRACE(pipelined);
        auto request = std::make_shared<LongRequest>();
        // At 200 ms the request finishes on its own, so it is never cancelled.
        request->wait = std::chrono::milliseconds(200);
        request->install(*state, request);
        start();
        std::string frames = testing::request_frame(1, IpcRequest::make<Method::bucket_wait>());
        // The second frame is read while the first request runs; it must not be taken as a
        // hang-up.
        if (pipelined) frames += testing::request_frame(2, IpcRequest::make<Method::health>());
        ASSERT_TRUE(testing::send_all(client.get(), frames));
        if (!pipelined) {
            // Shutting only the client's write side gives the server an end of stream, yet the
            // reply must still arrive.
            ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
        }

        auto first = testing::receive(client.get());
        ASSERT_EQ(first.kind, Received::Kind::Frame);
        EXPECT_EQ(testing::decoded(first).correlation_id, 1u);
        EXPECT_FALSE(
            std::get<cw::ipc::ShutdownAck>(*testing::decoded(first).result).draining);  // not cancelled
        if (pipelined) {
            auto second = testing::receive(client.get());
            ASSERT_EQ(second.kind, Received::Kind::Frame);
            EXPECT_EQ(testing::decoded(second).correlation_id, 2u);
            EXPECT_TRUE(std::holds_alternative<cw::ipc::HealthResponse>(*testing::decoded(second).result));
            client.reset();
        } else {
            EXPECT_EQ(testing::receive(client.get()).kind, Received::Kind::End);  // its end of stream is read
        }
        EXPECT_TRUE(ended_within(std::chrono::seconds(10)));
        EXPECT_TRUE(diagnostics.empty());
    }
}

}  // namespace
}  // namespace cw::daemon
