#include "mcp/tools/tool_result.h"

#include <utility>

#include <fmt/format.h>

#include "json/writer.h"

namespace cw::mcp::tools {

McpError mismatch_error() {
    return McpError::internal(std::string(kMismatchMessage));
}

McpError serialize_error(std::string_view writer_text) {
    return McpError::internal(fmt::format("serialize response: {}", writer_text));
}

ToolOutcome json_result(const json::Value& value) {
    json::Writer writer(json::WriteOptions{.sort_keys = true}, [] {
        std::string buffer;
        buffer.reserve(128);
        return buffer;
    }());
    writer.value(value);
    if (writer.error()) return std::unexpected(serialize_error(*writer.error()));
    return ToolResult{writer.take()};
}

ToolOutcome text_result(std::string text) {
    return ToolResult{std::move(text)};
}

}  // namespace cw::mcp::tools
