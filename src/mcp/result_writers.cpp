/*
 * Keeps JSON objects with their members sorted by key. `put` binary-searches the member list, then
 * either replaces the value of an equal key or inserts a new member at the search position, so the
 * list stays sorted after every call. `text` serializes the object in that order, and
 * `endpoint_value` uses it to describe a pipe or a Unix socket.
 */
#include "mcp/result_writers.h"

#include <algorithm>
#include <utility>

#include "json/writer.h"

namespace cw::mcp::result_json {

void ResultObject::put(std::string_view key, json::Value value) {
    auto& members = value_.as_object();
    // Byte order: std::string_view compares as unsigned char, so a prefix sorts first.
    auto at = std::lower_bound(members.begin(), members.end(), key,
                               [](const json::Member& member, std::string_view k) { return member.key < k; });
    // A repeated key keeps its single member and its position, so only the value changes and the
    // size stays the same.
    if (at != members.end() && at->key == key) {
        at->value = std::move(value);
        return;
    }
    // Inserting before the first larger key keeps the order: putting "b" and then "a" yields the
    // members a, b.
    members.insert(at, json::Member{std::string(key), std::move(value)});
}

std::string ResultObject::text() const {
    return json::to_text(value_);
}

void insert_str(ResultObject& object, std::string_view key, std::string_view value) {
    object.put(key, json::Value(value));
}

json::Value endpoint_value(const supervisor::EndpointKind& endpoint) {
    ResultObject object;
    if (endpoint.kind == supervisor::EndpointKind::Kind::WindowsPipe) {
        insert_str(object, "kind", "windows_pipe");
        insert_str(object, "name", endpoint.value);
    } else {
        insert_str(object, "kind", "unix_socket");
        // The path as displayed: an endpoint always has a text form.
        object.put("path", json::Value(endpoint.display_text()));
    }
    return std::move(object).take();
}

}  // namespace cw::mcp::result_json
