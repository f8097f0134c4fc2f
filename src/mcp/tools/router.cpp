#include "mcp/tools/router.h"

#include <chrono>
#include <utility>
#include <variant>

#include "ipc/error_code.h"
#include "mcp/tools/call_adapters.h"
#include "mcp/tools/discover.h"
#include "mcp/tools/results.h"
#include "mcp/tools/run_and_watch.h"
#include "mcp/tools/unavailable.h"

namespace cw::mcp::tools {

namespace asio = boost::asio;

namespace {

std::uint64_t steady_now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

asio::awaitable<ipc::pipe_client::Result> send(const DaemonCallConfig& config,
                                               std::shared_ptr<const ipc::IpcRequest> request) {
    if (!config.client) {
        co_return std::unexpected(
            ipc::pipe_client::Failure::local(ipc::pipe_client::Step::Connect, "no daemon client"));
    }
    ipc::pipe_client::Result reply = co_await config.client->call(config, *request);
    co_return reply;
}

// Frame step 4: the reply answers the method sent, or the call ends with the mapped error or the
// mismatch error.
std::expected<ipc::IpcResponse, McpError> checked(ipc::pipe_client::Result reply, ipc::Method sent) {
    if (!reply) return std::unexpected(daemon_client::ipc_error_to_mcp(reply.error()));
    if (reply->index() != static_cast<std::size_t>(sent)) return std::unexpected(mismatch_error());
    return std::move(*reply);
}

asio::awaitable<ToolOutcome> single_request(std::shared_ptr<const ToolContext> context, Tool tool,
                                            std::shared_ptr<ToolArguments> arguments) {
    auto not_ready = co_await ensure_daemon(context);
    if (not_ready) co_return std::unexpected(std::move(*not_ready));
    auto request = tool_request(tool, std::move(*arguments));
    if (!request) co_return std::unexpected(std::move(request.error()));
    const ipc::Method method = request->method();
    const DaemonCallConfig& config =
        tool == Tool::subscription_pull ? context->pull_call_config : context->call_config;
    auto shared_request = std::make_shared<const ipc::IpcRequest>(std::move(*request));
    ipc::pipe_client::Result raw = co_await send(config, shared_request);
    auto reply = checked(std::move(raw), method);
    if (!reply) co_return std::unexpected(std::move(reply.error()));

    if (tool == Tool::subscription_pull && context->notify && context->send_notification) {
        // The notification goes out before the result; a failed send changes nothing.
        if (auto params = new_events_notification(std::get<ipc::SubscriptionPullResponse>(*reply))) {
            co_await context->send_notification(std::move(*params));
        }
    }
    co_return shape_reply(*reply);
}

asio::awaitable<ToolOutcome> run_and_watch(std::shared_ptr<const ToolContext> context,
                                           std::shared_ptr<ToolArguments> arguments) {
    auto not_ready = co_await ensure_daemon(context);
    if (not_ready) co_return std::unexpected(std::move(*not_ready));
    const auto& params = std::get<McpRunAndWatchParams>(*arguments);
    const RunWatchBounds bounds = RunWatchBounds::from(params.wait_ms, params.max_signals);
    auto start = tool_request(Tool::run_and_watch, std::move(*arguments));
    if (!start) co_return std::unexpected(std::move(start.error()));

    auto clock = context->now_ms ? context->now_ms : std::function<std::uint64_t()>(steady_now_ms);
    auto start_request = std::make_shared<const ipc::IpcRequest>(std::move(*start));
    ipc::pipe_client::Result raw = co_await send(context->call_config, start_request);
    auto started = checked(std::move(raw), ipc::Method::command_start_combed);
    if (!started) co_return std::unexpected(std::move(started.error()));

    RunAndWatch watch(bounds, std::get<ipc::CommandStartResponse>(*started), clock());
    for (;;) {
        auto next = watch.next(clock());
        if (!next) break;
        const ipc::Method method = next->method();
        auto request = std::make_shared<const ipc::IpcRequest>(std::move(*next));
        ipc::pipe_client::Result round = co_await send(context->call_config, request);
        auto reply = checked(std::move(round), method);
        // A failure after the start drops what was collected; the job keeps running.
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        watch.take(*reply);
    }
    co_return watch.result();
}

asio::awaitable<ToolOutcome> system_discover(std::shared_ptr<const ToolContext> context) {
    auto request =
        std::make_shared<const ipc::IpcRequest>(ipc::IpcRequest::make<ipc::Method::system_discover>());
    ipc::pipe_client::Result reply = co_await send(context->call_config, request);
    co_return discover_result(reply);
}

}  // namespace

ToolContext ToolContext::from(DaemonCallConfig call_config, bool notify) {
    ToolContext context;
    context.pull_call_config = call_config.with_timeout(kPullCallTimeout);
    context.call_config = std::move(call_config);
    context.notify = notify;
    return context;
}

asio::awaitable<std::optional<McpError>> ensure_daemon(std::shared_ptr<const ToolContext> context) {
    const auto& client = context->call_config.client;
    if (!client || !client->must_recover()) co_return std::nullopt;
    bool reachable = co_await client->reprobe(context->call_config);
    if (reachable) co_return std::nullopt;
    co_return daemon_unavailable_error(client->status_snapshot());
}

asio::awaitable<ToolOutcome> call_tool(std::shared_ptr<const ToolContext> context,
                                       std::shared_ptr<const ToolCall> call) {
    auto tool = tool_by_name(call->name);
    if (!tool) co_return std::unexpected(McpError::invalid_params("tool not found"));
    auto read = read_tool_arguments(*tool, call->arguments ? &*call->arguments : nullptr);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto arguments = std::make_shared<ToolArguments>(std::move(*read));
    switch (*tool) {
        case Tool::system_discover: {
            ToolOutcome outcome = co_await system_discover(context);
            co_return outcome;
        }
        case Tool::run_and_watch: {
            ToolOutcome outcome = co_await run_and_watch(context, arguments);
            co_return outcome;
        }
        default: {
            ToolOutcome outcome = co_await single_request(context, *tool, arguments);
            co_return outcome;
        }
    }
}

}  // namespace cw::mcp::tools
