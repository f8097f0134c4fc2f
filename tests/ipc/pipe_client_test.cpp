// The pipe client against an endpoint whose listen backlog is full: connects refused as busy are
// retried within the call's deadline.

#include "ipc/pipe_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "ipc/pipe_client_backlog_server.h"
#include "support/temp_dir.h"

namespace cw::ipc::pipe_client {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BacklogServer;

// Matches correlation_id 7 in health_reply's payload.
constexpr std::uint64_t kId = 7;

// The canned frame the server sends after each whole request.
std::string health_reply() {
    const std::string payload =
        R"({"correlation_id":7,"result":{"kind":"ok","response":{"method":"health","uptime_secs":1,"idle_secs":0}}})";
    std::string frame(kFramePrefixBytes, '\0');
    write_frame_length(frame.data(), static_cast<std::uint32_t>(payload.size()));
    return frame + payload;
}

/// One health exchange on a private I/O context; the backlog is drained from that context after
/// `drain_after`, so the client has been refused by then.
Exchange exchange_with(BacklogServer& server, const std::string& endpoint, std::chrono::nanoseconds timeout,
                       std::optional<std::chrono::milliseconds> drain_after) {
    asio::io_context io;
    // The request and the drain timer share one io_context, so the drain fires while the client is
    // retrying.
    auto future = asio::co_spawn(io, request(endpoint, timeout, IpcRequest{}, kId), asio::use_future);
    // Without `drain_after` the timer is built but never waited on, so the backlog stays full.
    asio::steady_timer drain(io, drain_after.value_or(0ms));
    if (drain_after) drain.async_wait([&server](boost::system::error_code) { server.drain(); });
    io.run();
    return future.get();
}

TEST(PipeClientBusy, RetriesUntilTheBacklogDrains) {
    test_support::TempDir dir;
    BacklogServer server(dir.sub("s.sock"), health_reply());
    ASSERT_TRUE(server.full());
    // Draining after three pauses leaves the client refused at least once before the server
    // accepts.
    const Exchange exchange = exchange_with(server, dir.sub("s.sock"), 10s, 3 * kBusyPause);
    ASSERT_TRUE(exchange.result.has_value()) << as_reported(exchange.result.error()).message;
    EXPECT_TRUE(std::holds_alternative<HealthResponse>(*exchange.result));
    EXPECT_TRUE(exchange.request_written);
    // Exactly one whole request arrived, although earlier connects were refused.
    EXPECT_EQ(server.received(), 1);
}

TEST(PipeClientBusy, ABacklogThatNeverDrainsFailsBeforeWriting) {
    const struct {
        const char* name;
        std::chrono::milliseconds timeout;
        std::string message_start;
        std::chrono::milliseconds at_least;  ///< every refusal is followed by a full pause
    } cases[] = {
        {"busy limit within the deadline", 60s,
         "transport: pipe connect: ERROR_PIPE_BUSY after " + std::to_string(kBusyLimit + 1) + " retries: ",
         kBusyLimit * kBusyPause},
        {"deadline before the busy limit", 150ms, "transport: request timed out", 150ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        BacklogServer server(dir.sub("s.sock"), health_reply());
        ASSERT_TRUE(server.full());
        const auto began = std::chrono::steady_clock::now();
        const Exchange exchange = exchange_with(server, dir.sub("s.sock"), c.timeout, std::nullopt);
        EXPECT_GE(std::chrono::steady_clock::now() - began, c.at_least);
        ASSERT_FALSE(exchange.result.has_value());
        const LocalFailure* local = exchange.result.error().local_failure();
        ASSERT_NE(local, nullptr);
        EXPECT_TRUE(local->transport());
        const IpcError reported = as_reported(exchange.result.error());
        EXPECT_EQ(reported.code, IpcErrorCode::Internal);
        EXPECT_TRUE(reported.message.starts_with(c.message_start)) << reported.message;
        // No connect succeeded, so the request was never written.
        EXPECT_FALSE(exchange.request_written);
    }
}

}  // namespace
}  // namespace cw::ipc::pipe_client
