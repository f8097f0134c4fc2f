/*
 * Serves the adapter's side of the protocol. handle_request dispatches on the method name: it
 * returns fixed JSON for initialize, ping and the empty list methods, the catalogue's result for
 * tools/list, and method_not_found for anything else. tools/call goes through call_tool, which
 * checks the tool name, the task field and the arguments, then awaits the injected dispatch_ and
 * wraps the returned text with tool_result_json. No state is kept between requests; the initialize
 * text is built once and held in a function-local static.
 */
#include "mcp/adapter_server.h"

// Asio coroutine frames: g++ 12's false mismatched new/delete report (see src/daemon/CMakeLists.txt).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "json/describe.h"
#include "json/writer.h"
#include "mcp/tools/catalogue.h"

namespace cw::mcp {
namespace asio = boost::asio;

namespace {

// Sent as the instructions member of the initialize result.
constexpr std::string_view kInstructions =
    "Cinderwick runs commands and returns STRUCTURED SIGNALS, not raw output: you define keyword/regex rules "
    "and get back only the matching events plus exit state, so you can run noisy or long-running commands "
    "without flooding your context. This saves you tokens and scrolling and lets you run commands too large "
    "to read. If no rule matches, command_status gives you a bounded receipt (exit code, suppressed-line "
    "count, short tail), never silence. Use plain shell instead for tiny, interactive, or one-off commands "
    "where the full output is small and you want it verbatim; reach for Cinderwick when output is large, "
    "noisy, long-running, or you only care about specific signals. The adapter is a thin facade: each tool "
    "forwards 1:1 to a daemon IPC method (discovery, status, command/bucket/event, registry, file, PTY, "
    "runtime).";

McpError method_not_found(std::string_view method) {
    // The method name becomes the error message, with no data part.
    return McpError{error_code::method_not_found, std::string(method), std::nullopt};
}

}  // namespace

const std::string& AdapterServer::server_info_json() {
    // A function-local static is initialised once, on the first call, even with concurrent
    // callers; every later call returns the same text.
    static const std::string text = [] {
        json::Writer writer;
        writer.begin_object();
        writer.key("capabilities");
        writer.begin_object();
        writer.key("logging");
        // begin_object followed at once by end_object writes "logging":{}; tools below gets the
        // same empty object.
        writer.begin_object();
        writer.end_object();
        writer.key("tools");
        writer.begin_object();
        writer.end_object();
        writer.end_object();
        writer.key("instructions");
        writer.string(kInstructions);
        writer.key("protocolVersion");
        writer.string(kProtocolVersion);
        writer.key("serverInfo");
        writer.begin_object();
        writer.key("name");
        writer.string(kServerName);
        writer.key("version");
        writer.string(kAdapterVersion);
        writer.end_object();
        writer.end_object();
        return writer.take();
    }();
    return text;
}

std::string tool_result_json(std::string_view text) {
    // Example: text hi gives {"content":[{"type":"text","text":"hi"}],"isError":false}.
    json::Writer writer;
    writer.begin_object();
    writer.key("content");
    writer.begin_array();
    writer.begin_object();
    writer.key("type");
    writer.string("text");
    writer.key("text");
    writer.string(text);
    writer.end_object();
    writer.end_array();
    writer.key("isError");
    writer.boolean(false);
    writer.end_object();
    return writer.take();
}

RequestHandler AdapterServer::handler() const {
    // The lambda captures this, not a copy of the server, so every handler shares the one
    // dispatch_.
    return [this](std::shared_ptr<const RpcRequest> request) { return handle_request(std::move(request)); };
}

asio::awaitable<RpcAnswer> AdapterServer::handle_request(std::shared_ptr<const RpcRequest> request) const {
    const std::string& method = request->method;
    if (method == "tools/call") {
        RpcAnswer answer = co_await call_tool(request);
        co_return answer;
    }
    if (method == "initialize") co_return server_info_json();
    if (method == "ping") co_return std::string("{}");
    if (method == "tools/list") co_return tools::tools_list_result();
    if (method == "completion/complete") co_return std::string(R"({"completion":{"values":[]}})");
    if (method == "prompts/list") co_return std::string(R"({"prompts":[]})");
    if (method == "resources/list") co_return std::string(R"({"resources":[]})");
    if (method == "resources/templates/list") co_return std::string(R"({"resourceTemplates":[]})");
    // Also prompts/get, resources/read, logging/setLevel, the tasks methods: known, not served.
    co_return std::unexpected(method_not_found(method));
}

asio::awaitable<RpcAnswer> AdapterServer::call_tool(std::shared_ptr<const RpcRequest> request) const {
    const json::Value* params = request->params ? &*request->params : nullptr;
    const json::Value* name = params != nullptr ? params->find("name") : nullptr;
    if (name == nullptr || !name->is_string()) {
        co_return std::unexpected(McpError::invalid_params("tools/call needs a tool name"));
    }
    // Only presence counts: a task member that is null still selects the task errors below.
    const bool task_asked = params->find("task") != nullptr;
    const bool known = tools::tool_by_name(name->as_string()).has_value();
    // No tool record carries task support, so every tool is "forbidden" for task-based invocation.
    if (known && task_asked) {
        co_return std::unexpected(McpError::invalid_params("Tool does not support task-based invocation"));
    }
    if (task_asked) co_return std::unexpected(McpError::internal("Task processing not implemented"));
    if (!known) co_return std::unexpected(McpError::invalid_params("tool not found"));
    // An empty dispatch_ function answers every known tool with an internal error.
    if (!dispatch_)
        co_return std::unexpected(McpError::internal("tool calls are not available in this build"));

    std::optional<json::Value> arguments;
    // A null arguments value is treated like an absent one and leaves arguments empty.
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
    ToolCallAnswer answer = co_await dispatch_(name->as_string(), std::move(arguments));
    // The dispatch error is passed on unchanged. On success, the text is wrapped as one text item
    // with isError false.
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return tool_result_json(*answer);
}

}  // namespace cw::mcp
