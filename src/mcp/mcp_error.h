#pragma once
// The error object of a failed MCP request or tool call, as JSON-RPC carries it: a code, a message and
// optional data. Tool bodies return it unchanged; the server writes it into the error response.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "json/value.h"

namespace cw::mcp {

/// JSON-RPC 2.0 error codes the adapter answers with.
namespace error_code {
inline constexpr std::int64_t parse_error = -32700;
inline constexpr std::int64_t invalid_request = -32600;
inline constexpr std::int64_t method_not_found = -32601;
inline constexpr std::int64_t invalid_params = -32602;
inline constexpr std::int64_t internal_error = -32603;
}  // namespace error_code

struct McpError {
    std::int64_t code = error_code::internal_error;
    std::string message;
    std::optional<json::Value> data;

    /// -32602 without data: arguments the adapter refuses.
    static McpError invalid_params(std::string message) {
        return McpError{error_code::invalid_params, std::move(message), std::nullopt};
    }
    static McpError internal(std::string message) {
        return McpError{error_code::internal_error, std::move(message), std::nullopt};
    }

    friend bool operator==(const McpError&, const McpError&) = default;
};

/// What a request or a tool call yields: its JSON text (a request's result, or the text of a tool
/// result's one text item), or its error.
using Answer = std::expected<std::string, McpError>;

}  // namespace cw::mcp
