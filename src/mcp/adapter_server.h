#pragma once

// The adapter's side of MCP: the identity `initialize` answers, `tools/list` from the catalogue, the
// task checks and dispatch of `tools/call`, and the answers to every other method. It keeps no state
// between requests; the tool calls themselves run behind `ToolDispatch`.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/value.h"
#include "mcp/stdio_server.h"
#include "supervisor/version.h"

namespace cw::mcp {

inline constexpr std::string_view kAdapterVersion = supervisor::kBuildVersion;
inline constexpr std::string_view kServerName = "cinderwick-mcp";
inline constexpr std::string_view kProtocolVersion = "2024-11-05";

/// One tool call: the tool's name and its `arguments` (none when absent or null). The answer is the
/// text of the result's one text item, or the error of the `tools/call`.
using ToolCallAnswer = std::expected<std::string, McpError>;
using ToolDispatch = std::function<boost::asio::awaitable<ToolCallAnswer>(
    std::string name, std::optional<json::Value> arguments)>;

class AdapterServer {
  public:
    explicit AdapterServer(ToolDispatch dispatch) : dispatch_(std::move(dispatch)) {}

    /// The `initialize` result, the same for every client.
    static const std::string& server_info_json();

    /// The answer to one request.
    boost::asio::awaitable<RpcAnswer> handle_request(std::shared_ptr<const RpcRequest> request) const;

    /// `handle_request` as the engine's handler; the server must outlive the session.
    RequestHandler handler() const;

  private:
    boost::asio::awaitable<RpcAnswer> call_tool(std::shared_ptr<const RpcRequest> request) const;

    ToolDispatch dispatch_;
};

/// The `tools/call` result around a tool's text: one text content item, `isError` false.
std::string tool_result_json(std::string_view text);

}  // namespace cw::mcp
