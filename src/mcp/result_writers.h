#pragma once

// The field writers of tool results. A tool builds its result as a `ResultObject`, whose members stay
// in ascending byte order of their keys whatever order they are put in (putting a key again replaces
// its value), and writes it as compact text. Each writer puts one member; only the path and timestamp
// writers can fail, and then they put nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/capture_map.h"
#include "core/event.h"
#include "core/ids.h"
#include "core/liveness.h"
#include "core/rule.h"
#include "core/severity.h"
#include "core/stream.h"
#include "core/time.h"
#include "json/value.h"
#include "supervisor/locations.h"

namespace cw::mcp::result_json {

inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

/// A writer's failure: the text the tool decides what to do with.
using WriteResult = std::expected<void, std::string>;

/// A JSON object whose members are kept sorted by key (bytewise; a prefix sorts first).
class ResultObject {
  public:
    ResultObject() : value_(json::Object{}) {}

    /// Puts `value` under `key`, replacing an earlier value of the same key.
    void put(std::string_view key, json::Value value);
    const json::Value* find(std::string_view key) const { return value_.find(key); }
    std::size_t size() const { return value_.as_object().size(); }

    const json::Value& value() const& { return value_; }
    json::Value take() && { return std::move(value_); }
    /// Compact text, members in key order.
    std::string text() const;

  private:
    json::Value value_;
};

void insert_str(ResultObject& object, std::string_view key, std::string_view value);
void insert_text(ResultObject& object, std::string_view key, std::string value);
void insert_opt_string(ResultObject& object, std::string_view key, const std::optional<std::string>& value);
void insert_string_list(ResultObject& object, std::string_view key, const std::vector<std::string>& value);
void insert_opt_string_list(ResultObject& object, std::string_view key,
                            const std::optional<std::vector<std::string>>& value);
void insert_bool(ResultObject& object, std::string_view key, bool value);
void insert_u32(ResultObject& object, std::string_view key, std::uint32_t value);
void insert_opt_u32(ResultObject& object, std::string_view key, std::optional<std::uint32_t> value);
void insert_opt_i32(ResultObject& object, std::string_view key, std::optional<std::int32_t> value);
void insert_u64(ResultObject& object, std::string_view key, std::uint64_t value);
/// Fails with `kInvalidPathText` for a path that is not valid UTF-8.
WriteResult insert_path(ResultObject& object, std::string_view key, const std::filesystem::path& value);
WriteResult insert_opt_path(ResultObject& object, std::string_view key,
                            const std::optional<std::filesystem::path>& value);
void insert_job_id(ResultObject& object, std::string_view key, const core::JobId& value);
/// Key `job_id`.
void insert_opt_job_id(ResultObject& object, const std::optional<core::JobId>& value);
/// Key `probe_id`.
void insert_probe_id(ResultObject& object, const core::ProbeId& value);
/// Key `bucket_id`.
void insert_bucket_id(ResultObject& object, const core::BucketId& value);
/// Key `severity`.
void insert_severity(ResultObject& object, core::Severity value);
/// Key `stream`.
void insert_stream(ResultObject& object, core::Stream value);
/// Key `status`.
void insert_rule_status(ResultObject& object, core::RuleStatus value);
/// Key `first_seen`; RFC 3339, null when absent; fails for a time RFC 3339 cannot express.
WriteResult insert_first_seen(ResultObject& object, const std::optional<core::Timestamp>& value);
/// Key `last_seen`, as `insert_first_seen`.
WriteResult insert_last_seen(ResultObject& object, const std::optional<core::Timestamp>& value);
/// Key `captures`: the map's object, null when absent.
void insert_captures(ResultObject& object, const std::optional<core::CaptureMap>& value);
/// Key `pointer`: the source pointer object (absent members left out), null when absent.
void insert_pointer(ResultObject& object, const std::optional<core::SourcePointer>& value);
/// Key `liveness`: {"state"} plus `code`, `signal` or `count` as the state has them.
void insert_liveness(ResultObject& object, const core::Liveness& value);
/// Key `endpoint`: {"kind":"windows_pipe","name"} or {"kind":"unix_socket","path"}.
void insert_endpoint(ResultObject& object, const supervisor::EndpointKind& value);

/// The map as an object value, members in key order.
json::Value string_map_value(const core::CaptureMap& map);
json::Value liveness_value(const core::Liveness& liveness);
json::Value endpoint_value(const supervisor::EndpointKind& endpoint);
json::Value pointer_value(const core::SourcePointer& pointer);

}  // namespace cw::mcp::result_json
