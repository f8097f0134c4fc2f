#pragma once
// Identifier and scope arguments: the tools take every daemon id as text and turn it into the typed id
// here, or into the refusal "{param}: {parser's text}" that the tool returns as -32602 without data.

#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/activation_scope.h"
#include "core/ids.h"
#include "json/writer.h"
#include "mcp/mcp_error.h"

namespace cw::mcp::tools {

/// The text taken unchanged (no trimming, no case folding); `param` is the name the message shows,
/// a field name or a dotted path ("scope.job_id", "sources.jobs").
template <class Kind>
std::expected<core::TypedId<Kind>, std::string> parse_typed_id(std::string_view param,
                                                               std::string_view value) {
    auto id = core::TypedId<Kind>::parse(value);
    if (!id) return std::unexpected(fmt::format("{}: {}", param, id.error()));
    return *id;
}

inline std::expected<core::JobId, std::string> parse_job_id(std::string_view param, std::string_view value) {
    return parse_typed_id<core::JobIdKind>(param, value);
}
inline std::expected<core::BucketId, std::string> parse_bucket_id(std::string_view param,
                                                                  std::string_view value) {
    return parse_typed_id<core::BucketIdKind>(param, value);
}
inline std::expected<core::ProbeId, std::string> parse_probe_id(std::string_view param,
                                                                std::string_view value) {
    return parse_typed_id<core::ProbeIdKind>(param, value);
}
inline std::expected<core::EventId, std::string> parse_event_id(std::string_view param,
                                                                std::string_view value) {
    return parse_typed_id<core::EventIdKind>(param, value);
}

/// Writes the scope's object, `kind` first: {"kind":"global"} or {"kind":"job","job_id":"job_..."}.
void activation_scope_value(json::Writer& writer, const core::ActivationScope& scope);

}  // namespace cw::mcp::tools

namespace cw::mcp::tools {

/// A refusal of an id or scope helper as the -32602 error the tools return (no data).
template <class T>
std::expected<T, McpError> as_params_error(std::expected<T, std::string> result) {
    if (!result) return std::unexpected(McpError::invalid_params(std::move(result.error())));
    return std::move(*result);
}

}  // namespace cw::mcp::tools
