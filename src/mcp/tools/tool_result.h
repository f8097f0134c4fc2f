#pragma once
// A tool's result text: compact JSON with the members of every object in ascending byte order of their
// keys, never `isError`, never `structuredContent`; and the errors of a body that cannot give one.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "mcp/mcp_error.h"

namespace cw::mcp::tools {

/// The reply a body got answers another method than the one it sent.
inline constexpr std::string_view kMismatchMessage =
    "daemon returned a response that did not match the request method";
McpError mismatch_error();

/// -32603 "serialize response: {writer's text}", no data.
McpError serialize_error(std::string_view writer_text);

/// A member the top-level object gets when it has none of that key: the key and its JSON text.
struct DefaultMember {
    std::string_view key;
    std::string_view json;
};

/// Compact JSON text as the writer makes it, rewritten with the members of every object, at every
/// level, in ascending byte order of their keys (a key that is a prefix of another first, equal keys in
/// their order), and with `defaults` added to the top-level object where it lacks them. Fails with the
/// reader's text for text that is not JSON.
std::expected<std::string, std::string> sort_members(std::string_view compact,
                                                     std::span<const DefaultMember> defaults = {});

}  // namespace cw::mcp::tools
