#pragma once

// The adapter's side of MCP: the identity `initialize` answers, `tools/list` from the tool table,
// `tools/call` handed to the tool router and its text wrapped into the call's result, and the answers to
// every other method. It keeps no state between requests; the tools themselves run behind the
// router's `ToolDispatch`.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/value.h"
#include "mcp/stdio_server.h"
#include "mcp/tools/router.h"
#include "supervisor/version.h"

namespace cw::mcp {

inline constexpr std::string_view kAdapterVersion = supervisor::kBuildVersion;
inline constexpr std::string_view kServerName = "cinderwick-mcp";
inline constexpr std::string_view kProtocolVersion = "2024-11-05";

class AdapterServer {
  public:
    explicit AdapterServer(tools::ToolDispatch dispatch) : dispatch_(std::move(dispatch)) {}

    /// The `initialize` result, the same for every client.
    static const std::string& server_info_json();

    /// The answer to one request.
    boost::asio::awaitable<Answer> handle_request(std::shared_ptr<const RpcRequest> request) const;

    /// `handle_request` as the engine's handler; the server must outlive the session.
    RequestHandler handler() const;

  private:
    tools::ToolDispatch dispatch_;
};

/// The `tools/call` result around a tool's text: one text content item, `isError` false.
std::string tool_result_json(std::string_view text);

}  // namespace cw::mcp
