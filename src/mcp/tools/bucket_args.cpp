/*
 * Publishes the JSON schemas of the bucket, event and probe tools, and converts their argument
 * records into the daemon's records. Each into_ipc parses the id fields first, in field order,
 * then the optional severity word. The first failure is returned as an invalid-params error via
 * as_params_error. Cursor, filters, limits and timeouts are copied without checks. Each schema is
 * published on first use, with no shared definitions.
 */
#include "mcp/tools/bucket_args.h"

#include <utility>

#include "mcp/tools/id_args.h"
#include "mcp/tools/inline_rules.h"

namespace cw::mcp::tools {

namespace {

// The severity words listed here are only description text; tools::severity_min decides what is
// accepted.
constexpr std::string_view kBucketEventsSinceSchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `bucket_events_since`.",
  "properties": {
    "bucket_id": {"type": "string",
      "description": "Opaque bucket id from a prior call (e.g. `bkt_<32hex>`); copy it\nverbatim, not free-form."},
    "cursor": {"type": "integer", "format": "uint64", "minimum": 0,
      "description": "Pagination cursor; pass `0` on the first call, then the\n`next_cursor` from the previous response."},
    "severity_min": {"type": ["string", "null"], "default": null,
      "description": "Lowercase severity name: trace|debug|info|low|medium|high|critical."},
    "kind_filter": {"type": ["string", "null"], "default": null},
    "limit": {"type": ["integer", "null"], "format": "uint", "minimum": 0, "default": null}
  },
  "required": ["bucket_id", "cursor"]
})json";

// The same fields as bucket_events_since, plus timeout_ms, whose clamp is stated to happen at the
// daemon.
constexpr std::string_view kBucketWaitSchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `bucket_wait`.",
  "properties": {
    "bucket_id": {"type": "string",
      "description": "Opaque bucket id from a prior call (e.g. `bkt_<32hex>`); copy it\nverbatim, not free-form."},
    "cursor": {"type": "integer", "format": "uint64", "minimum": 0,
      "description": "Pagination cursor; pass `0` on the first call, then the\n`next_cursor` from the previous response."},
    "severity_min": {"type": ["string", "null"], "default": null},
    "kind_filter": {"type": ["string", "null"], "default": null},
    "limit": {"type": ["integer", "null"], "format": "uint", "minimum": 0, "default": null},
    "timeout_ms": {"type": ["integer", "null"], "format": "uint64", "minimum": 0, "default": null,
      "description": "Wait timeout in milliseconds. Clamped at the daemon."}
  },
  "required": ["bucket_id", "cursor"]
})json";

constexpr std::string_view kBucketSummarySchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `bucket_summary`.",
  "properties": {
    "bucket_id": {"type": "string",
      "description": "Opaque bucket id from a prior call (e.g. `bkt_<32hex>`); copy it\nverbatim, not free-form."}
  },
  "required": ["bucket_id"]
})json";

// before, after and max_bytes are nullable and are passed on as given.
constexpr std::string_view kEventContextSchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `event_context`.",
  "properties": {
    "bucket_id": {"type": "string",
      "description": "Opaque bucket id from a prior call (e.g. `bkt_<32hex>`); copy it\nverbatim, not free-form."},
    "event_id": {"type": "string",
      "description": "Opaque event id from a bucket read (e.g. `evt_<32hex>`); copy it\nverbatim, not free-form."},
    "before": {"type": ["integer", "null"], "format": "uint32", "minimum": 0, "default": null},
    "after": {"type": ["integer", "null"], "format": "uint32", "minimum": 0, "default": null},
    "max_bytes": {"type": ["integer", "null"], "format": "uint", "minimum": 0, "default": null}
  },
  "required": ["bucket_id", "event_id"]
})json";

constexpr std::string_view kProbeStatusSchema = R"json({
  "type": "object",
  "properties": {
    "probe_id": {"type": "string",
      "description": "Opaque probe id from `probe_list` / `runtime_state` (e.g.\n`prb_<32hex>`); copy it verbatim, not free-form."}
  },
  "required": ["probe_id"]
})json";

// Absent text yields an empty severity and no error. Present text must parse, or the call fails.
std::expected<std::optional<core::Severity>, McpError> optional_severity(
    const std::optional<std::string>& text) {
    if (!text) return std::optional<core::Severity>();
    // as_params_error turns the parser's error into the McpError that the call returns.
    auto severity = as_params_error(tools::severity_min(*text));
    if (!severity) return std::unexpected(std::move(severity.error()));
    return std::optional<core::Severity>(*severity);
}

}  // namespace

// Published once, on the first call. The empty list means no shared definitions are passed.
Schema McpBucketEventsSinceParams::schema() {
    static const Schema schema = publish_schema("McpBucketEventsSinceParams", kBucketEventsSinceSchema, {});
    return schema;
}
Schema McpBucketWaitParams::schema() {
    static const Schema schema = publish_schema("McpBucketWaitParams", kBucketWaitSchema, {});
    return schema;
}
Schema McpBucketSummaryParams::schema() {
    static const Schema schema = publish_schema("McpBucketSummaryParams", kBucketSummarySchema, {});
    return schema;
}
Schema McpEventContextParams::schema() {
    static const Schema schema = publish_schema("McpEventContextParams", kEventContextSchema, {});
    return schema;
}
Schema McpProbeStatusParams::schema() {
    static const Schema schema = publish_schema("McpProbeStatusParams", kProbeStatusSchema, {});
    return schema;
}

// The bucket id is checked before the severity, so when both are wrong the id's error is reported.
// cursor, kind_filter and limit pass through unchanged.
std::expected<ipc::BucketEventsSinceParams, McpError> McpBucketEventsSinceParams::into_ipc() const {
    auto bucket = as_params_error(parse_bucket_id("bucket_id", bucket_id));
    if (!bucket) return std::unexpected(std::move(bucket.error()));
    auto severity = optional_severity(severity_min);
    if (!severity) return std::unexpected(std::move(severity.error()));
    return ipc::BucketEventsSinceParams{*bucket, cursor, *severity, kind_filter, limit};
}

// The same checks, in the same order, as bucket_events_since; timeout_ms is passed on as given.
std::expected<ipc::BucketWaitParams, McpError> McpBucketWaitParams::into_ipc() const {
    auto bucket = as_params_error(parse_bucket_id("bucket_id", bucket_id));
    if (!bucket) return std::unexpected(std::move(bucket.error()));
    auto severity = optional_severity(severity_min);
    if (!severity) return std::unexpected(std::move(severity.error()));
    return ipc::BucketWaitParams{*bucket, cursor, *severity, kind_filter, limit, timeout_ms};
}

std::expected<ipc::BucketSummaryParams, McpError> McpBucketSummaryParams::into_ipc() const {
    auto bucket = as_params_error(parse_bucket_id("bucket_id", bucket_id));
    if (!bucket) return std::unexpected(std::move(bucket.error()));
    return ipc::BucketSummaryParams{*bucket};
}

// bucket_id is parsed before event_id, so the bucket error wins when both are bad. The field name
// given to each parser labels its error.
std::expected<ipc::EventContextParams, McpError> McpEventContextParams::into_ipc() const {
    auto bucket = as_params_error(parse_bucket_id("bucket_id", bucket_id));
    if (!bucket) return std::unexpected(std::move(bucket.error()));
    auto event = as_params_error(parse_event_id("event_id", event_id));
    if (!event) return std::unexpected(std::move(event.error()));
    return ipc::EventContextParams{*bucket, *event, before, after, max_bytes};
}

// Only the probe id is checked; it is parsed under the key "probe_id".
std::expected<ipc::ProbeStatusParams, McpError> McpProbeStatusParams::into_ipc() const {
    auto probe = as_params_error(parse_probe_id("probe_id", probe_id));
    if (!probe) return std::unexpected(std::move(probe.error()));
    return ipc::ProbeStatusParams{*probe};
}

}  // namespace cw::mcp::tools
