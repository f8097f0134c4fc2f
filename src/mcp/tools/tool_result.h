#pragma once
// What a tool call yields: on success the compact JSON text of its one text content item (never
// `isError`, never `structuredContent`), on failure the JSON-RPC error object of the `tools/call`.

#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"
#include "mcp/mcp_error.h"

namespace cw::mcp::tools {

struct ToolResult {
    std::string text;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

using ToolOutcome = std::expected<ToolResult, McpError>;

/// The reply a body got answers another method than the one it sent.
inline constexpr std::string_view kMismatchMessage =
    "daemon returned a response that did not match the request method";
McpError mismatch_error();

/// -32603 "serialize response: {writer's text}", no data.
McpError serialize_error(std::string_view writer_text);

/// The value as compact JSON with the members of every object in ascending byte order of their keys.
ToolOutcome json_result(const json::Value& value);

/// Already written JSON text (kept in its own key order) as the successful result.
ToolOutcome text_result(std::string text);

}  // namespace cw::mcp::tools
