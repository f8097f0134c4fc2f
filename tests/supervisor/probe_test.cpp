/*
 * Tests the health probe against real sockets. frame builds the wire format: a four-byte
 * big-endian length, then the payload. CannedServer records the bytes each connection sends and
 * either answers with fixed bytes or stays silent. The judge_health_reply table fixes which reply
 * payloads count as healthy. The ProbeTest cases run probe and probe_health end to end, including
 * endpoints that are unserved, silent or busy, all bounded by kProbeBudget and retried every
 * kBusyRetry.
 */
#include "supervisor/probe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "ipc/pipe_client_backlog_server.h"
#include "platform/endpoint_listener.h"
#include "support.h"

namespace cw::supervisor::ensure {
namespace {

using supervisor::testing::run;
using supervisor::testing::TempDir;

// A well-formed health reply with uptime 12 and idle 3, which is the HealthReply{12, 3} expected
// below.
constexpr std::string_view kHealthOk =
    R"({"correlation_id":0,"result":{"kind":"ok","response":{"method":"health","uptime_secs":12,"idle_secs":3}}})";

// declared overrides the header's length, so a frame can misstate its payload size. For 258 the
// header bytes are 0, 0, 1, 2: the value is shifted by 24, 16, 8 and 0 in turn, keeping the low
// byte each time.
std::string frame(std::string_view payload, std::optional<std::uint32_t> declared = std::nullopt) {
    const std::uint32_t length = declared.value_or(static_cast<std::uint32_t>(payload.size()));
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
    return bytes + std::string(payload);
}

/// A server on a real socket that answers every connection with fixed bytes (or nothing), served
/// one thread per connection.
class CannedServer {
  public:
    // Aborts if the endpoint cannot be bound, since every test here needs it. The acceptor polls
    // in 20 ms slices so it notices stop_ and exits.
    CannedServer(const std::string& path, std::optional<std::string> reply) : reply_(std::move(reply)) {
        auto location = platform::locate_endpoint(path);
        auto listener = platform::bind_endpoint(*location);
        if (!listener) std::abort();
        listener_.emplace(std::move(*listener));
        acceptor_ = std::thread([this] {
            while (!stop_) {
                pollfd ready{listener_->socket_fd(), POLLIN, 0};
                if (::poll(&ready, 1, 20) <= 0) continue;
                auto connection = platform::accept_connection(listener_->socket_fd());
                if (!connection) continue;
                std::lock_guard lock(mutex_);
                // Each connection gets its own worker, which owns the descriptor moved into the
                // lambda. workers_ is guarded because the destructor swaps it out under the same
                // mutex.
                workers_.emplace_back([this, fd = std::move(*connection)] { serve(fd.get()); });
            }
        });
    }
    ~CannedServer() {
        // Setting stop_ first lets the acceptor loop and every worker's poll or sleep loop end
        // within one interval, so the joins below return.
        stop_ = true;
        acceptor_.join();
        // Joined without the lock: a worker that ends takes it to record its request.
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& worker : workers) worker.join();
    }
    std::string request() {
        std::lock_guard lock(mutex_);
        return request_;
    }

  private:
    void serve(int fd) {
        std::string received;
        // Reads until 54 bytes, the length of the framed health request the tests expect (4 header
        // bytes plus a 50-byte payload), or until stop. End of file or a read error ends the
        // worker without recording anything.
        while (!stop_ && received.size() < 54) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            char buffer[64];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mutex_);
            request_ = received;
        }
        // The socket is made blocking so that a large reply, such as the padded frame, waits for
        // buffer space instead of failing part way with EAGAIN.
        if (reply_) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            (void)!::write(fd, reply_->data(), reply_->size());
            return;  // closes the connection: a reply shorter than its header ends early
        }
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // nullopt keeps every connection open and unanswered until the server stops.
    std::optional<std::string> reply_;
    std::optional<platform::EndpointListener> listener_;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    // With several connections, the worker that records last wins.
    std::string request_;
};

// Member order and unknown members are ignored, idle_secs may be null or absent, and surrounding
// whitespace is allowed. nullopt comes back for a non-health or err result, an unknown or missing
// kind, or a missing response, method or uptime. The same holds for negative, fractional or quoted
// numbers, trailing content, duplicate keys, and text that is not JSON or not an object.
TEST(JudgeHealthReply, Table) {
    const std::optional<HealthReply> no;
    const struct {
        std::string payload;
        std::optional<HealthReply> expected;
    } cases[] = {
        {std::string(kHealthOk), HealthReply{12, 3}},
        {R"({"result":{"kind":"ok","response":{"method":"health","uptime_secs":1,"idle_secs":null}}})",
         HealthReply{1, std::nullopt}},
        {R"({"result":{"kind":"ok","response":{"method":"health","uptime_secs":1}}})",
         HealthReply{1, std::nullopt}},
        {R"({"correlation_id":77,"x":[{}],"result":{"response":{"idle_secs":0,"uptime_secs":5,"extra":true,)"
         R"("method":"health"},"kind":"ok","more":1}} )",
         HealthReply{5, 0}},
        {" \n" + std::string(kHealthOk) + "\t\r\n", HealthReply{12, 3}},
        {R"({"result":{"kind":"ok","response":{"method":"shutdown_ack"}}})", no},
        {R"({"result":{"kind":"err","error":{"code":"internal","message":"x"}}})", no},
        {R"({"result":{"kind":"maybe","response":{"method":"health","uptime_secs":1}}})", no},
        {R"({"result":{"response":{"method":"health","uptime_secs":1}}})", no},
        {R"({"result":{"kind":"ok"}})", no},
        {R"({"result":{"kind":"ok","response":{"uptime_secs":1}}})", no},
        {R"({"result":{"kind":"ok","response":{"method":"health"}}})", no},
        {R"({"result":{"kind":"ok","response":{"method":"health","uptime_secs":-1}}})", no},
        {R"({"result":{"kind":"ok","response":{"method":"health","uptime_secs":1.0}}})", no},
        {R"({"result":{"kind":"ok","response":{"method":"health","uptime_secs":"1"}}})", no},
        {R"({"result":{"kind":"ok","response":{"method":"health","uptime_secs":1,"idle_secs":"2"}}})", no},
        {R"({"correlation_id":0})", no},
        {std::string(kHealthOk) + R"({"result":1})", no},
        {std::string(kHealthOk) + "x", no},
        {R"({"result":{"kind":"err"},"result":{"kind":"ok","response":{"method":"health","uptime_secs":1}}})",
         no},
        {R"({"result":{"kind":"ok","kind":"ok","response":{"method":"health","uptime_secs":1}}})", no},
        {"not json", no},
        {"[]", no},
    };
    for (const auto& c : cases) EXPECT_EQ(judge_health_reply(c.payload), c.expected) << c.payload;
}

class ProbeTest : public ::testing::Test {
  protected:
    std::string socket_path() const { return temp_.sub("d.sock"); }
    EndpointKind endpoint() const { return EndpointKind::unix_socket(socket_path()); }
    TempDir temp_;
};

TEST_F(ProbeTest, SendsTheHealthFrameAndJudgesTheReplyFrame) {
    std::string padded(kHealthOk);
    // Padding with spaces to 262144 bytes gives the largest frame that is accepted, and
    // judge_health_reply allows the trailing whitespace.
    padded.resize(262'144, ' ');
    // Lengths 0 and 262145 bound the accepted frame size from both sides. A header promising 200
    // bytes with 20 delivered, or a header of only two bytes, fails because the server closes
    // after writing.
    const struct {
        const char* label;
        std::string reply;
        bool reachable;
    } cases[] = {
        {"health reply", frame(kHealthOk), true},
        {"largest frame, padded with blanks", frame(padded), true},
        {"error reply", frame(R"({"correlation_id":0,"result":{"kind":"err"}})"), false},
        {"empty frame", frame("", 0), false},
        {"frame above the limit", frame(kHealthOk, 262'145), false},
        {"payload shorter than its header", frame(kHealthOk.substr(0, 20), 200), false},
        {"header cut short", std::string("\0\0", 2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The worker records the request before writing any reply, so by the time probe returns,
        // request() already holds the frame it sent.
        CannedServer server(socket_path(), c.reply);
        EXPECT_EQ(run(probe(endpoint())), c.reachable);
        EXPECT_EQ(server.request(), frame(R"({"correlation_id":0,"request":{"method":"health"}})"));
    }
    CannedServer server(socket_path(), frame(kHealthOk));
    // probe_health returns the parsed HealthReply rather than a bool.
    EXPECT_EQ(run(probe_health(endpoint())), (HealthReply{12, 3}));
}

TEST_F(ProbeTest, NobodyServing) {
    // An unbound socket path and a pipe name nobody serves both read as unreachable.
    EXPECT_FALSE(run(probe(endpoint())));
    EXPECT_FALSE(run(probe(EndpointKind::windows_pipe(R"(\\.\pipe\cinderwick-test-nobody-serves-this)"))));
    // A socket file nobody listens on any more.
    { CannedServer gone(socket_path(), frame(kHealthOk)); }
    // Once the server's scope has ended nobody accepts on the path, so probe reports false.
    EXPECT_FALSE(run(probe(endpoint())));
}

TEST_F(ProbeTest, ASilentServerEndsWithTheBudget) {
    // The silent server takes the request but never replies, so the probe can only end when its
    // budget runs out.
    CannedServer server(socket_path(), std::nullopt);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(probe(endpoint())));
    EXPECT_GE(std::chrono::steady_clock::now() - began, kProbeBudget);
}

TEST_F(ProbeTest, ABusyEndpointIsRetriedWithinTheBudget) {
    {
        ipc::testing::BacklogServer stays_busy(socket_path(), frame(kHealthOk));
        ASSERT_TRUE(stays_busy.full());
        const auto began = std::chrono::steady_clock::now();
        EXPECT_FALSE(run(probe(endpoint())));
        EXPECT_GE(std::chrono::steady_clock::now() - began, kProbeBudget);  // retried until the end
    }
    ipc::testing::BacklogServer frees_up(socket_path(), frame(kHealthOk));
    ASSERT_TRUE(frees_up.full());
    // Drained from the probe's own context once it has been refused.
    boost::asio::io_context io;
    auto reachable = boost::asio::co_spawn(io, probe(endpoint()), boost::asio::use_future);
    boost::asio::steady_timer drain(io, 2 * kBusyRetry);
    drain.async_wait([&frees_up](boost::system::error_code) { frees_up.drain(); });
    io.run();
    EXPECT_TRUE(reachable.get());
    // Exactly one request reached the server once it was drained.
    EXPECT_EQ(frees_up.received(), 1);
}

}  // namespace
}  // namespace cw::supervisor::ensure
