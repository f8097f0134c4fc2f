#pragma once
// The tool router: a `tools/call` by name, from reading the tool's arguments to its result. Every body
// but `system_discover` first makes sure the daemon is reachable, then converts its arguments, sends
// its request and checks that the reply answers it; `run_and_watch` chains a start with bounded
// status and wait rounds, `subscription_pull` waits longer and may announce new events.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/value.h"
#include "mcp/daemon_client.h"
#include "mcp/tools/tool_result.h"

namespace cw::mcp::tools {

/// What the tool bodies use of the server; shared read-only by every call.
struct ToolContext {
    DaemonCallConfig call_config;       ///< 5 s: every tool but subscription_pull
    DaemonCallConfig pull_call_config;  ///< 12 s, same counter and client: subscription_pull
    bool notify = false;                ///< CW_MCP_NOTIFY is exactly "1"
    /// Sends one `notifications/message` with these params on the calling connection and completes
    /// when it is handed over; its failure is ignored. Empty: nothing is sent.
    std::function<boost::asio::awaitable<void>(json::Value params)> send_notification;
    /// Milliseconds on a steady clock; run_and_watch reads its wall budget from it.
    std::function<std::uint64_t()> now_ms;

    /// The two configurations from the 5-second one (the 12-second copy shares its counter and client).
    static ToolContext from(DaemonCallConfig call_config, bool notify);
};

/// One `tools/call`: the tool's name and the request's `arguments` (none when absent).
struct ToolCall {
    std::string name;
    std::optional<json::Value> arguments;
};

/// The outcome of the call: an unknown name is -32602 "tool not found", unreadable arguments -32602
/// "failed to deserialize parameters: ...", then the body's result or error.
boost::asio::awaitable<ToolOutcome> call_tool(std::shared_ptr<const ToolContext> context,
                                              std::shared_ptr<const ToolCall> call);

/// The readiness step: at once while the daemon is believed up, else a recovery (a health re-probe and,
/// when spawning is allowed, bringing a daemon back); a failed one gives the daemon_unavailable error
/// of the status the client holds then.
boost::asio::awaitable<std::optional<McpError>> ensure_daemon(std::shared_ptr<const ToolContext> context);

}  // namespace cw::mcp::tools
