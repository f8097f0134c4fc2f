/*
 * Helpers for reading tool arguments: canonical puts object members in a fixed key order before
 * decoding, and the two builders shape the messages reported when decoding fails.
 */
#include "mcp/tools/arguments.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace cw::mcp::tools {

// Recurses into arrays and into object values, and returns scalars unchanged. For example,
// {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
json::Value canonical(json::Value value) {
    if (value.is_array()) {
        for (json::Value& element : value.as_array()) element = canonical(std::move(element));
        return value;
    }
    if (!value.is_object()) return value;
    json::Object& members = value.as_object();
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    json::Object unique;
    unique.reserve(members.size());
    for (json::Member& m : members) {
        // After a stable sort, the last of a run of equal keys is the value given last.
        if (!unique.empty() && unique.back().key == m.key)
            unique.back().value = canonical(std::move(m.value));
        else
            unique.push_back(json::Member{std::move(m.key), canonical(std::move(m.value))});
    }
    return json::Value(std::move(unique));
}

McpError argument_error(std::string_view reader_text) {
    return McpError::invalid_params(fmt::format("failed to deserialize parameters: {}", reader_text));
}

// The expected keys are rendered by json::word_list.
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
    return fmt::format("unknown field `{}`, expected {}", key, json::word_list(expected));
}

}  // namespace cw::mcp::tools
