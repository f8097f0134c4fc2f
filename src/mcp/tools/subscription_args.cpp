/*
 * Holds the schema literals of the subscription tool records and converts their agent-facing
 * arguments into the daemon's parameter records. Each `schema()` publishes its literal on first
 * call into a function-local static and returns that same shared pointer afterwards. The selector
 * reader checks that the tag is a string before the kit's tagged reader runs. `into_ipc` then
 * parses each id text into its typed id and stops with a params error at the first bad one. Only
 * open and seek can fail; pull, list and close copy their fields.
 */
#include "mcp/tools/subscription_args.h"

#include <utility>

#include "json/describe.h"
#include "mcp/tools/arguments.h"
#include "mcp/tools/id_args.h"
#include "mcp/tools/inline_rules.h"

namespace cw::mcp::tools {

namespace {

// Published under the open schema's `$defs` and reached from its `sources` property through
// `#/$defs/McpSubscriptionSourceSel`. Each `oneOf` branch is picked by its `const` kind.
constexpr std::string_view kSourceSelSchema = R"json({
  "description": "MCP-facing per-bucket routing selector for `subscription_open`.\n\nMirrors the wire `SubscriptionSourceSel` but takes wire-form id STRINGS so\nan agent passes the same ids it sees in `probe_list` / `runtime_state`.",
  "oneOf": [
    {"type": "object", "description": "Every bucket; future matching probes auto-join.",
     "properties": {"kind": {"type": "string", "const": "all"}}, "required": ["kind"]},
    {"type": "object", "description": "A fixed set of owning job ids (`job_<hex>`).",
     "properties": {"kind": {"type": "string", "const": "jobs"}, "jobs": {"type": "array", "items": {"type": "string"}}},
     "required": ["kind", "jobs"]},
    {"type": "object", "description": "A fixed set of bucket ids (`bkt_<hex>`).",
     "properties": {"kind": {"type": "string", "const": "buckets"}, "buckets": {"type": "array", "items": {"type": "string"}}},
     "required": ["kind", "buckets"]},
    {"type": "object", "description": "A fixed set of owning probe ids (`prb_<hex>`).",
     "properties": {"kind": {"type": "string", "const": "probes"}, "probes": {"type": "array", "items": {"type": "string"}}},
     "required": ["kind", "probes"]}
  ]
})json";

// `sources` has no `default` here; when it is absent, the record's defaulted field leaves the all
// selector in place.
constexpr std::string_view kSubscriptionOpenSchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `subscription_open`.",
  "properties": {
    "severity_min": {"type": ["string", "null"], "default": null,
      "description": "Minimum severity (per-EVENT): one of\ntrace|debug|info|low|medium|high|critical. Omit for no severity floor."},
    "kind": {"type": ["array", "null"], "items": {"type": "string"}, "default": null,
      "description": "Event-kind allowlist (per-EVENT), e.g. `[\"error\",\"panic\"]`. Omit for\nany kind."},
    "sources": {"$ref": "#/$defs/McpSubscriptionSourceSel",
      "description": "Per-BUCKET routing. Omit for `{ \"kind\": \"all\" }` (every source,\nfuture probes auto-join)."},
    "tag": {"type": ["string", "null"], "default": null,
      "description": "Per-BUCKET tag AND-filter. Omit to ignore the tag dimension; set it to\nroute only to probes started with a matching `tag`."}
  }
})json";

// Nothing in this file applies the default or the clamp these descriptions name; `into_ipc` copies
// `max` and `timeout_ms` exactly as read.
constexpr std::string_view kSubscriptionPullSchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `subscription_pull`.",
  "properties": {
    "sub_id": {"type": "string", "description": "Opaque sub_id from `subscription_open`; copy it verbatim."},
    "max": {"type": ["integer", "null"], "format": "uint", "minimum": 0, "default": null,
      "description": "Max events to return. Omit for the daemon default/cap (50)."},
    "timeout_ms": {"type": ["integer", "null"], "format": "uint64", "minimum": 0, "default": null,
      "description": "Blocking timeout in milliseconds. Omit for 5000; clamped to\n[1, 8000]. The MCP client waits longer (12 s) so an idle pull is\nSUCCESS empty+liveness, never a timeout error."}
  },
  "required": ["sub_id"]
})json";

// Like `max`, `limit` reaches the daemon unchanged.
constexpr std::string_view kSubscriptionListSchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `subscription_list`.",
  "properties": {
    "limit": {"type": ["integer", "null"], "format": "uint", "minimum": 0, "default": null,
      "description": "Max rows. Omit for the daemon default/cap (64). Over-cap sets\n`truncated`."}
  }
})json";

constexpr std::string_view kSubscriptionCloseSchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `subscription_close`.",
  "properties": {
    "sub_id": {"type": "string",
      "description": "Opaque sub_id to close; copy it verbatim. An unknown id returns\nclosed: false (idempotent)."}
  },
  "required": ["sub_id"]
})json";

// The schema accepts any string for `bucket_id`; only `into_ipc` parses it as a bucket id.
constexpr std::string_view kSubscriptionSeekSchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `subscription_seek`.",
  "properties": {
    "sub_id": {"type": "string", "description": "Opaque sub_id from subscription_open; copy it verbatim."},
    "bucket_id": {"type": "string", "description": "Bucket id (`bkt_<hex>`) to reposition within."},
    "seq": {"type": "integer", "format": "uint64", "minimum": 0,
      "description": "Requested re-read position; clamped to the bucket's live range. A\nposition below the surviving head returns lagged=true (never an error)."}
  },
  "required": ["sub_id", "bucket_id", "seq"]
})json";

// Every id of a list, in order, under the list's parameter name.
template <class Kind>
std::expected<std::vector<core::TypedId<Kind>>, McpError> parse_ids(std::string_view param,
                                                                    const std::vector<std::string>& texts) {
    // One id per text, in input order, with duplicates kept; an empty list gives an empty result.
    std::vector<core::TypedId<Kind>> ids;
    ids.reserve(texts.size());
    for (const std::string& text : texts) {
        // Each text is parsed under the full parameter path, e.g. "sources.jobs", so a bad second
        // id reports that path with its text. The loop returns at the first failure, with no
        // partial list.
        auto id = as_params_error(parse_typed_id<Kind>(param, text));
        if (!id) return std::unexpected(std::move(id.error()));
        ids.push_back(*id);
    }
    return ids;
}

}  // namespace

SchemaDef McpSubscriptionSourceSel::schema_def() {
    return SchemaDef{"McpSubscriptionSourceSel", kSourceSelSchema};
}

bool SourceSelCodec::read(json::Context& c, const json::Value& v, McpSubscriptionSourceSel& out) {
    // Finds the tag where the tagged reader looks for it: the "kind" member of the object form, or
    // the first element of the array form ["jobs", [...]]. A missing tag or an empty array is left
    // to the tagged reader to reject.
    const json::Value* tag = nullptr;
    if (v.is_object())
        tag = v.find("kind");
    else if (v.is_array() && !v.as_array().empty())
        tag = &v.as_array().front();
    // A number tag such as {"kind": 1} fails here as an invalid type instead of being taken as
    // variant index 1.
    if (tag && !tag->is_string())
        return c.fail(json::message::invalid_type(json::describe(*tag), "variant identifier"));
    return json::TaggedCodec<McpSubscriptionSourceSel>::read(c, v, out);
}

bool SourceSelCodec::read(json::Reader& r, McpSubscriptionSourceSel& out) {
    json::Value v;
    if (!r.read_value(v)) return false;
    // The streaming form reads the whole value and canonicalizes it, then reuses the tree reader,
    // so both paths apply the same tag check.
    return read(r, canonical(std::move(v)), out);
}

void SourceSelCodec::write(json::Writer& w, const McpSubscriptionSourceSel& sel) {
    json::TaggedCodec<McpSubscriptionSourceSel>::write(w, sel);
}

std::expected<ipc::SubscriptionSourceSel, McpError> McpSubscriptionSourceSel::into_ipc() const {
    using Sel = ipc::SubscriptionSourceSel;
    // Indexes follow the variant's alternative order: 0 all, 1 jobs, 2 buckets, 3 probes.
    switch (index()) {
        case 1: {
            auto ids = parse_ids<core::JobIdKind>("sources.jobs", std::get<SourceSelJobs>(*this).jobs);
            if (!ids) return std::unexpected(std::move(ids.error()));
            return Sel{Sel::Jobs{std::move(*ids)}};
        }
        case 2: {
            auto ids =
                parse_ids<core::BucketIdKind>("sources.buckets", std::get<SourceSelBuckets>(*this).buckets);
            if (!ids) return std::unexpected(std::move(ids.error()));
            return Sel{Sel::Buckets{std::move(*ids)}};
        }
        case 3: {
            auto ids =
                parse_ids<core::ProbeIdKind>("sources.probes", std::get<SourceSelProbes>(*this).probes);
            if (!ids) return std::unexpected(std::move(ids.error()));
            return Sel{Sel::Probes{std::move(*ids)}};
        }
        // The all selector carries no ids, so this branch cannot fail.
        default:
            return Sel{Sel::All{}};
    }
}

Schema McpSubscriptionOpenParams::schema() {
    // Only the open schema carries a `$defs` entry, the selector's; the other schemas pass an
    // empty list.
    static const Schema schema = publish_schema("McpSubscriptionOpenParams", kSubscriptionOpenSchema,
                                                {McpSubscriptionSourceSel::schema_def()});
    return schema;
}
Schema McpSubscriptionPullParams::schema() {
    static const Schema schema = publish_schema("McpSubscriptionPullParams", kSubscriptionPullSchema, {});
    return schema;
}
Schema McpSubscriptionListParams::schema() {
    static const Schema schema = publish_schema("McpSubscriptionListParams", kSubscriptionListSchema, {});
    return schema;
}
Schema McpSubscriptionCloseParams::schema() {
    static const Schema schema = publish_schema("McpSubscriptionCloseParams", kSubscriptionCloseSchema, {});
    return schema;
}
Schema McpSubscriptionSeekParams::schema() {
    static const Schema schema = publish_schema("McpSubscriptionSeekParams", kSubscriptionSeekSchema, {});
    return schema;
}

std::expected<ipc::SubscriptionOpenParams, McpError> McpSubscriptionOpenParams::into_ipc() const {
    ipc::SubscriptionPredicate predicate;
    // Severity is checked only when given; a text that `severity_min` rejects fails before the
    // selector is looked at.
    if (severity_min) {
        auto severity = as_params_error(tools::severity_min(*severity_min));
        if (!severity) return std::unexpected(std::move(severity.error()));
        predicate.severity_min = *severity;
    }
    auto selector = sources.into_ipc();
    if (!selector) return std::unexpected(std::move(selector.error()));
    // Kind and tag are copied unchecked; only severity and source ids can make an open fail.
    predicate.kind = kind;
    predicate.sources = std::move(*selector);
    predicate.tag = tag;
    return ipc::SubscriptionOpenParams{std::move(predicate)};
}

ipc::SubscriptionPullParams McpSubscriptionPullParams::into_ipc() const {
    return ipc::SubscriptionPullParams{sub_id, max, timeout_ms};
}

ipc::SubscriptionListParams McpSubscriptionListParams::into_ipc() const {
    return ipc::SubscriptionListParams{limit};
}

ipc::SubscriptionCloseParams McpSubscriptionCloseParams::into_ipc() const {
    return ipc::SubscriptionCloseParams{sub_id};
}

std::expected<ipc::SubscriptionSeekParams, McpError> McpSubscriptionSeekParams::into_ipc() const {
    // Only the bucket id is parsed; `sub_id` stays opaque, and `seq` is passed on with no clamping
    // here.
    auto bucket = as_params_error(parse_bucket_id("bucket_id", bucket_id));
    if (!bucket) return std::unexpected(std::move(bucket.error()));
    return ipc::SubscriptionSeekParams{sub_id, *bucket, seq};
}

}  // namespace cw::mcp::tools
