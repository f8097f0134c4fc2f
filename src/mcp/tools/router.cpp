/*
 * Routes an MCP `tools/call` to a tool body and drives the daemon exchange. `route_call` checks
 * the call's name, task flag and arguments, then hands the row to a `ToolDispatch`;
 * `daemon_dispatch` binds that to `run_tool`, which reads the arguments and picks a body by the
 * row's flow. The single-request and run_and_watch bodies run `ensure_daemon` first, then send,
 * and `checked` matches each reply to the method that was sent. Every body shares one read-only
 * `ToolContext` through a `shared_ptr`.
 */
#include "mcp/tools/router.h"

// Asio coroutine frames: g++ 12's false mismatched new/delete report (see src/daemon/CMakeLists.txt).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <utility>
#include <variant>

#include "json/describe.h"
#include "mcp/tools/command_args.h"
#include "mcp/tools/discover.h"
#include "mcp/tools/results.h"
#include "mcp/tools/run_and_watch.h"
#include "mcp/tools/unavailable.h"

namespace cw::mcp::tools {

namespace asio = boost::asio;

namespace {

// Milliseconds on the steady clock's own epoch; this is the fallback when the context sets no
// `now_ms`.
std::uint64_t steady_now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The request is held by a `shared_ptr` so it stays alive across the `co_await` of the call.
asio::awaitable<CallResult> send(const DaemonCallConfig& config,
                                 std::shared_ptr<const ipc::IpcRequest> request, ResendSafe resend) {
    // With no client, a local Connect-step failure is returned without any I/O.
    if (!config.client) {
        co_return CallResult{std::unexpected(
            ipc::pipe_client::Failure::local(ipc::pipe_client::Step::Connect, "no daemon client"))};
    }
    CallResult reply = co_await config.client->call(config, *request, resend);
    co_return reply;
}

ResendSafe resend_of(const ToolRow& row) {
    return row.resend_safe ? ResendSafe::yes : ResendSafe::no;
}

// The reply answers the method sent, or the call ends with the mapped error or the mismatch error.
std::expected<ipc::IpcResponse, McpError> checked(CallResult call, ipc::Method sent) {
    auto& reply = call.result;
    if (!reply) return std::unexpected(daemon_client::ipc_error_to_mcp(reply.error(), call.recovery));
    // This relies on each `IpcResponse` alternative sitting at the index equal to its `Method`
    // value; a reply of any other alternative becomes the mismatch error.
    if (reply->index() != static_cast<std::size_t>(sent)) return std::unexpected(mismatch_error());
    return std::move(*reply);
}

asio::awaitable<Answer> single_request(std::shared_ptr<const ToolContext> context, const ToolRow& row,
                                       ToolArguments arguments) {
    // Readiness comes first, so an unreachable daemon fails the call before the arguments are
    // turned into a request.
    auto not_ready = co_await ensure_daemon(context);
    if (not_ready) co_return std::unexpected(std::move(*not_ready));
    auto request = row.request(std::move(arguments));
    if (!request) co_return std::unexpected(std::move(request.error()));
    const ipc::Method method = request->method();
    const bool pull = row.flow == Flow::pull;
    // Pull calls use the longer-timeout configuration that `ToolContext::from` derives.
    const DaemonCallConfig& config = pull ? context->pull_call_config : context->call_config;
    auto shared_request = std::make_shared<const ipc::IpcRequest>(std::move(*request));
    CallResult raw = co_await send(config, shared_request, resend_of(row));
    auto reply = checked(std::move(raw), method);
    if (!reply) co_return std::unexpected(std::move(reply.error()));

    // The notification needs both the `notify` flag and a sender; an empty pull yields no
    // parameters and sends nothing.
    if (pull && context->notify && context->send_notification) {
        // The notification goes out before the result; a failed send changes nothing.
        if (const auto* pulled = std::get_if<ipc::SubscriptionPullResponse>(&*reply)) {
            if (auto params = new_events_notification(*pulled)) {
                co_await context->send_notification(std::move(*params));
            }
        }
    }
    co_return shape_reply(*reply);
}

asio::awaitable<Answer> run_and_watch(std::shared_ptr<const ToolContext> context, const ToolRow& row,
                                      ToolArguments arguments) {
    auto not_ready = co_await ensure_daemon(context);
    if (not_ready) co_return std::unexpected(std::move(*not_ready));
    // The bounds are read before `arguments` is moved into `row.request`, because `params` refers
    // into `arguments`. The cast assumes this row's `read` produced `McpRunAndWatchParams`.
    const auto& params = *std::any_cast<McpRunAndWatchParams>(&arguments);
    const RunWatchBounds bounds = RunWatchBounds::from(params.wait_ms, params.max_signals);
    auto start = row.request(std::move(arguments));
    if (!start) co_return std::unexpected(std::move(start.error()));

    // An injected `now_ms` replaces the steady clock, so the wall budget can be driven by a test
    // clock.
    auto clock = context->now_ms ? context->now_ms : std::function<std::uint64_t()>(steady_now_ms);
    const ipc::Method start_method = start->method();
    auto start_request = std::make_shared<const ipc::IpcRequest>(std::move(*start));
    CallResult raw = co_await send(context->call_config, start_request, resend_of(row));
    auto started = checked(std::move(raw), start_method);
    if (!started) co_return std::unexpected(std::move(started.error()));

    // `checked` has already matched the reply to the start method, so `std::get` finds its
    // response alternative. The watch's start time is the clock reading after the start reply.
    RunAndWatch watch(bounds, std::get<ipc::CommandStartResponse>(*started), clock());
    for (;;) {
        auto next = watch.next(clock());
        if (!next) break;
        const ipc::Method method = next->method();
        // Each round goes as the tool of its method does.
        const ToolRow* round_row = tool_sending(method);
        const ResendSafe resend = round_row != nullptr ? resend_of(*round_row) : ResendSafe::no;
        auto request = std::make_shared<const ipc::IpcRequest>(std::move(*next));
        CallResult round = co_await send(context->call_config, request, resend);
        auto reply = checked(std::move(round), method);
        // A failure after the start drops what was collected; the job keeps running.
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        // Each accepted reply updates the watch, and the loop ends when `next` has no further
        // request.
        watch.take(*reply);
    }
    co_return watch.result();
}

asio::awaitable<Answer> system_discover(std::shared_ptr<const ToolContext> context, const ToolRow& row,
                                        ToolArguments arguments) {
    // `ensure_daemon` is skipped here, and the raw call result, failure included, goes to
    // `discover_result` unchecked.
    auto request = row.request(std::move(arguments));
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto shared_request = std::make_shared<const ipc::IpcRequest>(std::move(*request));
    CallResult reply = co_await send(context->call_config, shared_request, resend_of(row));
    co_return discover_result(reply.result);
}

asio::awaitable<Answer> run_tool(std::shared_ptr<const ToolContext> context, const ToolRow& row,
                                 std::optional<json::Value> arguments) {
    // Absent arguments reach the reader as a null pointer.
    auto read = row.read(arguments ? &*arguments : nullptr);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // Discover and run_and_watch have their own bodies; request and pull both fall through to
    // `single_request`.
    switch (row.flow) {
        case Flow::discover: {
            Answer answer = co_await system_discover(std::move(context), row, std::move(*read));
            co_return answer;
        }
        case Flow::run_and_watch: {
            Answer answer = co_await run_and_watch(std::move(context), row, std::move(*read));
            co_return answer;
        }
        case Flow::request:
        case Flow::pull:
            break;
    }
    Answer answer = co_await single_request(std::move(context), row, std::move(*read));
    co_return answer;
}

}  // namespace

ToolContext ToolContext::from(DaemonCallConfig call_config, bool notify) {
    ToolContext context;
    // The pull configuration is derived before `call_config` is moved, which would otherwise leave
    // it reading a moved-from value.
    context.pull_call_config = call_config.with_timeout(kPullCallTimeout);
    context.call_config = std::move(call_config);
    context.notify = notify;
    return context;
}

asio::awaitable<std::optional<McpError>> ensure_daemon(std::shared_ptr<const ToolContext> context) {
    const auto& client = context->call_config.client;
    // With no client, or a client that does not need recovery, the daemon counts as ready without
    // a probe.
    if (!client || !client->must_recover()) co_return std::nullopt;
    bool reachable = co_await client->reprobe(context->call_config);
    if (reachable) co_return std::nullopt;
    // The status snapshot is taken after the failed re-probe, so the error shows the state the
    // client holds then.
    co_return daemon_unavailable_error(client->status_snapshot());
}

asio::awaitable<Answer> route_call(const json::Value* params, const ToolDispatch& dispatch) {
    const json::Value* name = params != nullptr ? params->find("name") : nullptr;
    if (name == nullptr || !name->is_string()) {
        co_return std::unexpected(McpError::invalid_params("tools/call needs a tool name"));
    }
    // Only the presence of `task` is checked, not its value. A known tool with `task` gives
    // invalid_params, an unknown one with `task` gives internal, and an unknown one without it
    // gives "tool not found".
    const bool task_asked = params->find("task") != nullptr;
    const ToolRow* row = find_tool(name->as_string());
    // No tool carries task support, so every tool is "forbidden" for task-based invocation.
    if (row != nullptr && task_asked) {
        co_return std::unexpected(McpError::invalid_params("Tool does not support task-based invocation"));
    }
    if (task_asked) co_return std::unexpected(McpError::internal("Task processing not implemented"));
    if (row == nullptr) co_return std::unexpected(McpError::invalid_params("tool not found"));
    if (!dispatch)
        co_return std::unexpected(McpError::internal("tool calls are not available in this build"));

    std::optional<json::Value> arguments;
    // A JSON null `arguments` is treated the same as an absent one.
    if (const json::Value* given = params->find("arguments"); given != nullptr && !given->is_null()) {
        // An object or nothing: any other value (an array would be read by position) is refused before
        // a tool runs.
        if (!given->is_object()) {
            co_return std::unexpected(
                McpError::invalid_params("failed to deserialize parameters: " +
                                         json::message::invalid_type(json::describe(*given), "a map")));
        }
        arguments = *given;
    }
    Answer answer = co_await dispatch(*row, std::move(arguments));
    co_return answer;
}

ToolDispatch daemon_dispatch(std::shared_ptr<const ToolContext> context) {
    // The lambda owns a copy of the context pointer, so the context lives as long as the dispatch
    // and is shared by every call made through it.
    return [context = std::move(context)](const ToolRow& row, std::optional<json::Value> arguments) {
        return run_tool(context, row, std::move(arguments));
    };
}

}  // namespace cw::mcp::tools
