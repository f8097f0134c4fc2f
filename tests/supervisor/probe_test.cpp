#include "supervisor/probe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/endpoint_listener.h"
#include "platform/unix_socket.h"
#include "support.h"

namespace cw::supervisor::ensure {
namespace {

using supervisor::testing::run;
using supervisor::testing::TempDir;

constexpr std::string_view kHealthOk =
    R"({"correlation_id":0,"result":{"kind":"ok","response":{"method":"health","uptime_secs":12,"idle_secs":3}}})";

std::string frame(std::string_view payload, std::optional<std::uint32_t> declared = std::nullopt) {
    const std::uint32_t length = declared.value_or(static_cast<std::uint32_t>(payload.size()));
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
    return bytes + std::string(payload);
}

/// A server on a real socket that answers every connection with fixed bytes (or nothing), served
/// one thread per connection. Starts accepting after `accept_after`.
class CannedServer {
  public:
    CannedServer(const std::string& path, std::optional<std::string> reply, int backlog = 16,
                 std::chrono::milliseconds accept_after = {})
        : reply_(std::move(reply)) {
        auto location = platform::locate_endpoint(path);
        auto listener = platform::bind_endpoint(*location, {}, platform::BindOptions{backlog});
        if (!listener) std::abort();
        listener_.emplace(std::move(*listener));
        acceptor_ = std::thread([this, accept_after] {
            const auto start_at = std::chrono::steady_clock::now() + accept_after;
            while (!stop_ && std::chrono::steady_clock::now() < start_at) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            while (!stop_) {
                pollfd ready{listener_->socket_fd(), POLLIN, 0};
                if (::poll(&ready, 1, 20) <= 0) continue;
                auto connection = platform::accept_connection(listener_->socket_fd());
                if (!connection) continue;
                std::lock_guard lock(mutex_);
                workers_.emplace_back([this, fd = std::move(*connection)] { serve(fd.get()); });
            }
        });
    }
    ~CannedServer() {
        stop_ = true;
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (auto& worker : workers_) worker.join();
    }
    std::string request() {
        std::lock_guard lock(mutex_);
        return request_;
    }

  private:
    void serve(int fd) {
        std::string received;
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
        if (reply_) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            (void)!::write(fd, reply_->data(), reply_->size());
            return;  // closes the connection: a reply shorter than its header ends early
        }
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::optional<std::string> reply_;
    std::optional<platform::EndpointListener> listener_;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::string request_;
};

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
    padded.resize(262'144, ' ');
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
        CannedServer server(socket_path(), c.reply);
        EXPECT_EQ(run(probe(endpoint())), c.reachable);
        EXPECT_EQ(server.request(), frame(R"({"correlation_id":0,"request":{"method":"health"}})"));
    }
    CannedServer server(socket_path(), frame(kHealthOk));
    EXPECT_EQ(run(probe_health(endpoint())), (HealthReply{12, 3}));
}

TEST_F(ProbeTest, NobodyServing) {
    EXPECT_FALSE(run(probe(endpoint())));
    EXPECT_FALSE(run(probe(EndpointKind::windows_pipe(R"(\\.\pipe\cinderwick-test-nobody-serves-this)"))));
    // A socket file nobody listens on any more.
    { CannedServer gone(socket_path(), frame(kHealthOk)); }
    EXPECT_FALSE(run(probe(endpoint())));
}

TEST_F(ProbeTest, ASilentServerEndsWithTheBudget) {
    CannedServer server(socket_path(), std::nullopt);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(probe(endpoint())));
    EXPECT_GE(std::chrono::steady_clock::now() - began, kProbeBudget);
}

// Disabled: it can hang when the machine is loaded (open fault in the busy-backlog fixture).
TEST_F(ProbeTest, DISABLED_ABusyEndpointIsRetriedWithinTheBudget) {
    // Nothing accepted: fill the backlog until connects are refused as busy.
    std::vector<platform::UniqueFd> fillers;
    auto fill = [&] {
        for (int i = 0; i < 64; ++i) {
            auto connected = platform::connect_unix_socket(socket_path());
            if (!connected) {
                ASSERT_EQ(connected.error().code, EAGAIN);
                return;
            }
            fillers.push_back(std::move(*connected));
        }
        FAIL() << "the backlog never filled";
    };
    {
        CannedServer stays_busy(socket_path(), frame(kHealthOk), 1, std::chrono::seconds(2));
        fill();
        EXPECT_FALSE(run(probe(endpoint())));
    }
    fillers.clear();
    CannedServer frees_up(socket_path(), frame(kHealthOk), 1, std::chrono::milliseconds(150));
    fill();
    EXPECT_TRUE(run(probe(endpoint())));
}

}  // namespace
}  // namespace cw::supervisor::ensure
