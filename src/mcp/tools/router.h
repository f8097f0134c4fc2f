#pragma once
// The tool router: a `tools/call` from its params to the text of its result. The name is looked up in
// the tool table once, here; then the task and `arguments` checks, then the tool's dispatch. The
// adapter's dispatch reads the row's argument record, makes sure the daemon is reachable (every tool
// but `system_discover`), converts the record into the row's request, sends it and checks that the
// reply answers it; `run_and_watch` chains a start with bounded status and wait rounds,
// `subscription_pull` waits longer and may announce new events.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "json/value.h"
#include "mcp/daemon_client.h"
#include "mcp/mcp_error.h"
#include "mcp/tools/catalogue.h"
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

/// Runs the tool of a row the router found, with the call's `arguments` object (none when absent or
/// null). The row is the table's own and outlives the call.
using ToolDispatch =
    std::function<boost::asio::awaitable<Answer>(const ToolRow& row, std::optional<json::Value> arguments)>;

/// One `tools/call` (`params` nullptr when the request had none): no string name is -32602 "tools/call
/// needs a tool name"; a `task` member is -32602 "Tool does not support task-based invocation" for a
/// known tool and -32603 "Task processing not implemented" for any other name; an unknown name is
/// -32602 "tool not found"; `arguments` other than an object or null is -32602 "failed to deserialize
/// parameters: ..."; then the dispatch's answer. `params` and `dispatch` are read until it completes.
boost::asio::awaitable<Answer> route_call(const json::Value* params, const ToolDispatch& dispatch);

/// The adapter's dispatch over the daemon: unreadable arguments are -32602 "failed to deserialize
/// parameters: ...", then the row's flow gives the result or the error.
ToolDispatch daemon_dispatch(std::shared_ptr<const ToolContext> context);

/// The readiness step: at once while the daemon is believed up, else a recovery (a health re-probe and,
/// when spawning is allowed, bringing a daemon back); a failed one gives the daemon_unavailable error
/// of the status the client holds then.
boost::asio::awaitable<std::optional<McpError>> ensure_daemon(std::shared_ptr<const ToolContext> context);

}  // namespace cw::mcp::tools
