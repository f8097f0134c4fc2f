#include "mcp/result_writers.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "json/reader.h"
#include "json/writer.h"

namespace cw::mcp::result_json {

void ResultObject::put(std::string_view key, json::Value value) {
    auto& members = value_.as_object();
    // Byte order: std::string_view compares as unsigned char, so a prefix sorts first.
    auto at = std::lower_bound(members.begin(), members.end(), key,
                               [](const json::Member& member, std::string_view k) { return member.key < k; });
    if (at != members.end() && at->key == key) {
        at->value = std::move(value);
        return;
    }
    members.insert(at, json::Member{std::string(key), std::move(value)});
}

std::string ResultObject::text() const {
    return json::to_text(value_);
}

namespace {

json::Value text_list(const std::vector<std::string>& list) {
    json::Array array;
    array.reserve(list.size());
    for (const auto& item : list) array.emplace_back(item);
    return json::Value(std::move(array));
}

std::expected<json::Value, std::string> path_value(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (!json::is_valid_utf8(text)) return std::unexpected(std::string(kInvalidPathText));
    return json::Value(text);
}

WriteResult insert_timestamp(ResultObject& object, std::string_view key,
                             const std::optional<core::Timestamp>& value) {
    if (!value) {
        object.put(key, json::Value(nullptr));
        return {};
    }
    auto text = value->to_rfc3339();
    if (!text) return std::unexpected(std::move(text.error()));
    object.put(key, json::Value(std::move(*text)));
    return {};
}

}  // namespace

void insert_str(ResultObject& object, std::string_view key, std::string_view value) {
    object.put(key, json::Value(value));
}
void insert_text(ResultObject& object, std::string_view key, std::string value) {
    object.put(key, json::Value(std::move(value)));
}
void insert_opt_string(ResultObject& object, std::string_view key, const std::optional<std::string>& value) {
    object.put(key, value ? json::Value(*value) : json::Value(nullptr));
}
void insert_string_list(ResultObject& object, std::string_view key, const std::vector<std::string>& value) {
    object.put(key, text_list(value));
}
void insert_opt_string_list(ResultObject& object, std::string_view key,
                            const std::optional<std::vector<std::string>>& value) {
    object.put(key, value ? text_list(*value) : json::Value(nullptr));
}
void insert_bool(ResultObject& object, std::string_view key, bool value) {
    object.put(key, json::Value(value));
}
void insert_u32(ResultObject& object, std::string_view key, std::uint32_t value) {
    object.put(key, json::Value(value));
}
void insert_opt_u32(ResultObject& object, std::string_view key, std::optional<std::uint32_t> value) {
    object.put(key, value ? json::Value(*value) : json::Value(nullptr));
}
void insert_opt_i32(ResultObject& object, std::string_view key, std::optional<std::int32_t> value) {
    object.put(key, value ? json::Value(*value) : json::Value(nullptr));
}
void insert_u64(ResultObject& object, std::string_view key, std::uint64_t value) {
    object.put(key, json::Value(value));
}

WriteResult insert_path(ResultObject& object, std::string_view key, const std::filesystem::path& value) {
    auto text = path_value(value);
    if (!text) return std::unexpected(std::move(text.error()));
    object.put(key, std::move(*text));
    return {};
}
WriteResult insert_opt_path(ResultObject& object, std::string_view key,
                            const std::optional<std::filesystem::path>& value) {
    if (!value) {
        object.put(key, json::Value(nullptr));
        return {};
    }
    return insert_path(object, key, *value);
}

void insert_job_id(ResultObject& object, std::string_view key, const core::JobId& value) {
    object.put(key, json::Value(value.to_string()));
}
void insert_opt_job_id(ResultObject& object, const std::optional<core::JobId>& value) {
    object.put("job_id", value ? json::Value(value->to_string()) : json::Value(nullptr));
}
void insert_probe_id(ResultObject& object, const core::ProbeId& value) {
    object.put("probe_id", json::Value(value.to_string()));
}
void insert_bucket_id(ResultObject& object, const core::BucketId& value) {
    object.put("bucket_id", json::Value(value.to_string()));
}
void insert_severity(ResultObject& object, core::Severity value) {
    object.put("severity", json::Value(core::severity_name(value)));
}
void insert_stream(ResultObject& object, core::Stream value) {
    object.put("stream", json::Value(core::stream_name(value)));
}
void insert_rule_status(ResultObject& object, core::RuleStatus value) {
    object.put("status", json::Value(core::rule_status_name(value)));
}
WriteResult insert_first_seen(ResultObject& object, const std::optional<core::Timestamp>& value) {
    return insert_timestamp(object, "first_seen", value);
}
WriteResult insert_last_seen(ResultObject& object, const std::optional<core::Timestamp>& value) {
    return insert_timestamp(object, "last_seen", value);
}
void insert_captures(ResultObject& object, const std::optional<core::CaptureMap>& value) {
    object.put("captures", value ? string_map_value(*value) : json::Value(nullptr));
}
void insert_pointer(ResultObject& object, const std::optional<core::SourcePointer>& value) {
    object.put("pointer", value ? pointer_value(*value) : json::Value(nullptr));
}
void insert_liveness(ResultObject& object, const core::Liveness& value) {
    object.put("liveness", liveness_value(value));
}
void insert_endpoint(ResultObject& object, const supervisor::EndpointKind& value) {
    object.put("endpoint", endpoint_value(value));
}

json::Value string_map_value(const core::CaptureMap& map) {
    ResultObject object;
    for (const auto& [key, text] : map) object.put(key, json::Value(text));
    return std::move(object).take();
}

json::Value liveness_value(const core::Liveness& liveness) {
    ResultObject object;
    insert_str(object, "state", liveness.word());
    std::visit(
        [&object](const auto& state) {
            using State = std::decay_t<decltype(state)>;
            if constexpr (std::is_same_v<State, core::Liveness::Exited>) {
                object.put("code", json::Value(state.code));
            } else if constexpr (std::is_same_v<State, core::Liveness::Failed>) {
                insert_opt_i32(object, "code", state.code);
                insert_opt_string(object, "signal", state.signal);
            } else if constexpr (std::is_same_v<State, core::Liveness::Dropped>) {
                insert_u64(object, "count", state.count);
            }
        },
        liveness.state);
    return std::move(object).take();
}

json::Value endpoint_value(const supervisor::EndpointKind& endpoint) {
    ResultObject object;
    if (endpoint.kind == supervisor::EndpointKind::Kind::WindowsPipe) {
        insert_str(object, "kind", "windows_pipe");
        insert_str(object, "name", endpoint.value);
    } else {
        insert_str(object, "kind", "unix_socket");
        // The path as displayed: an endpoint always has a text form, so this writer cannot fail.
        insert_text(object, "path", endpoint.display_text());
    }
    return std::move(object).take();
}

json::Value pointer_value(const core::SourcePointer& pointer) {
    ResultObject object;
    if (pointer.byte_end) insert_u64(object, "byte_end", *pointer.byte_end);
    if (pointer.byte_start) insert_u64(object, "byte_start", *pointer.byte_start);
    insert_bool(object, "context_available", pointer.context_available);
    object.put("frame_id", json::Value(pointer.frame_id.to_string()));
    if (pointer.line) insert_u64(object, "line", *pointer.line);
    if (pointer.stream) insert_stream(object, *pointer.stream);
    return std::move(object).take();
}

}  // namespace cw::mcp::result_json
