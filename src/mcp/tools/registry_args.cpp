/*
 * Implements the schemas and request conversions of the rule registry tools. Each schema is a
 * fixed JSON text published once through `publish_schema` and kept in a function-local static.
 * Search and get copy their fields straight into the IPC record. Upsert parses the rule text with
 * `core::rule_from_json`, and test turns each sample's stream word into a `core::Stream`; either
 * returns an invalid_params error instead of a request when its input does not read.
 */
#include "mcp/tools/registry_args.h"

#include <utility>

#include <fmt/format.h>

#include "core/rule_json.h"

namespace cw::mcp::tools {

namespace {

// `limit` is declared with format `uint`, matching the `json::usize` codec its field uses in the
// header.
constexpr std::string_view kRegistrySearchSchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `registry_search`.",
  "properties": {
    "query": {"type": "string", "description": "FTS5 query (e.g. `\"apt\"`, `\"missing_package\"`)."},
    "limit": {"type": ["integer", "null"], "format": "uint", "minimum": 0, "default": null,
      "description": "Result cap. Clamped at the daemon."}
  },
  "required": ["query"]
})json";

constexpr std::string_view kRegistryGetSchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `registry_get`.",
  "properties": {
    "rule_id": {"type": "string"},
    "version": {"type": ["integer", "null"], "format": "uint32", "minimum": 0, "default": null,
      "description": "Omit for the latest stored version."}
  },
  "required": ["rule_id"]
})json";

constexpr std::string_view kRegistryUpsertSchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `registry_upsert`. The full\n`RuleDefinition` is passed as a JSON string so the MCP layer does\nnot need to mirror every field of the core schema.",
  "properties": {
    "definition_json": {"type": "string",
      "description": "JSON-encoded `RuleDefinition` (a STRING, not a nested object).\n\nREQUIRED fields: `id` (string), `version` (int, e.g. 1), `kind`,\n`severity`, `event_kind` (string; the event label emitted on\nmatch, e.g. `\"compile_error\"`), `summary_template` (string; use\n`${line}` to echo the matched line). When `kind` is `regex` you\nMUST also supply `pattern`; when `kind` is `keyword` supply\n`keywords` (array).\n\nNOTE: `version` is ASSIGNED by the store (monotonic, latest+1);\nany value you send is ignored and overwritten. The assigned\nversion is what the response returns and what\n`registry_activate` / `registry_deactivate` operate on.\n\n`kind` enum: keyword | regex | prompt | exit_code | stream_marker\n| progress_collapse | dedupe | threshold | sequence | anchor |\ncustom. Only `keyword` and `regex` are live at MVP; the rest\nvalidate only to Draft.\n\n`severity` enum: trace | debug | info | low | medium | high |\ncritical.\n\nNew rules default to `status=Draft` (test-only); set\n`\"status\":\"active\"` in the definition to make the rule eligible\nfor `registry_activate`.\n\nComplete kind:regex example that succeeds on the first call:\n`definition_json = \"{\\\"id\\\":\\\"rust-compile-error\\\",\\\"version\\\":1,\\\n\\\"kind\\\":\\\"regex\\\",\\\"status\\\":\\\"active\\\",\\\"severity\\\":\\\"high\\\",\\\n\\\"event_kind\\\":\\\"compile_error\\\",\\\"pattern\\\":\\\"error\\\\\\\\[E[0-9]+\\\\\\\\]\\\",\\\n\\\"summary_template\\\":\\\"${line}\\\"}\"`.\n\nCall `registry_get` for the canonical full shape of any stored\nrule. The daemon validates regex / keywords / kind before\npersisting."}
  },
  "required": ["definition_json"]
})json";

// The sample item type is only a `$ref` here; its definition is supplied separately as a `$defs`
// entry when the schema is published.
constexpr std::string_view kRegistryTestSchema = R"json({
  "type": "object",
  "properties": {
    "rule_id": {"type": "string"},
    "version": {"type": ["integer", "null"], "format": "uint32", "minimum": 0, "default": null},
    "samples": {"type": "array", "items": {"$ref": "#/$defs/McpRegistryTestSample"}}
  },
  "required": ["rule_id", "samples"]
})json";

constexpr std::string_view kRegistryTestSampleSchema = R"json({
  "type": "object",
  "description": "MCP-facing single sample for `registry_test`.",
  "properties": {
    "text": {"type": "string"},
    "stream": {"type": ["string", "null"], "default": null,
      "description": "Optional stream tag for `rule.stream` filtering. One of\n`stdout`, `stderr`, `meta`. Defaults to `stdout` when omitted."}
  },
  "required": ["text"]
})json";

}  // namespace

Schema McpRegistrySearchParams::schema() {
    // Built on the first call only, since initialization of a function-local static runs once and
    // is thread-safe; the empty list means the schema has no `$defs`.
    static const Schema schema = publish_schema("McpRegistrySearchParams", kRegistrySearchSchema, {});
    return schema;
}
Schema McpRegistryGetParams::schema() {
    static const Schema schema = publish_schema("McpRegistryGetParams", kRegistryGetSchema, {});
    return schema;
}
Schema McpRegistryUpsertParams::schema() {
    static const Schema schema = publish_schema("McpRegistryUpsertParams", kRegistryUpsertSchema, {});
    return schema;
}
Schema McpRegistryTestParams::schema() {
    // The pair names the `$defs` entry that the `#/$defs/McpRegistryTestSample` reference in the
    // test schema resolves to.
    static const Schema schema = publish_schema("McpRegistryTestParams", kRegistryTestSchema,
                                                {{"McpRegistryTestSample", kRegistryTestSampleSchema}});
    return schema;
}

ipc::RegistrySearchParams McpRegistrySearchParams::into_ipc() const {
    // `limit` is passed unchanged, absent included; no clamping happens on this side.
    return ipc::RegistrySearchParams{query, limit};
}

ipc::RegistryGetParams McpRegistryGetParams::into_ipc() const {
    // An absent version stays `nullopt` in the IPC record, which the schema describes as the
    // latest stored version.
    return ipc::RegistryGetParams{rule_id, version};
}

std::expected<ipc::RegistryUpsertParams, McpError> McpRegistryUpsertParams::into_ipc() const {
    // Only parsing happens here, so a text that reads but describes an invalid rule still produces
    // a request.
    auto definition = core::rule_from_json(definition_json);
    // A parse failure becomes invalid_params with the parser's message after a fixed prefix, e.g.
    // "definition_json: " followed by that message.
    if (!definition)
        return std::unexpected(
            McpError::invalid_params(fmt::format("definition_json: {}", definition.error())));
    return ipc::RegistryUpsertParams{std::move(*definition)};
}

std::expected<ipc::RegistryTestParams, McpError> McpRegistryTestParams::into_ipc() const {
    // The samples start empty and are reserved to the input count, so the loop's `push_back` calls
    // never reallocate.
    ipc::RegistryTestParams out{rule_id, version, {}};
    out.samples.reserve(samples.size());
    for (const McpRegistryTestSample& sample : samples) {
        // An absent stream stays `nullopt`; the schema describes that as `stdout`.
        std::optional<core::Stream> stream;
        if (sample.stream) {
            const std::string& word = *sample.stream;
            // The match is exact and case-sensitive, so "Stdout" is refused. For samples
            // [{"text":"a"}, {"text":"b","stream":"err"}] the second gives "stream 'err' must be
            // one of stdout|stderr|meta", and no partial request is returned.
            if (word == "stdout")
                stream = core::Stream::Stdout;
            else if (word == "stderr")
                stream = core::Stream::Stderr;
            else if (word == "meta")
                stream = core::Stream::Meta;
            else
                return std::unexpected(McpError::invalid_params(
                    fmt::format("stream '{}' must be one of stdout|stderr|meta", word)));
        }
        // Samples keep their input order, so per-sample results can be matched by position.
        out.samples.push_back(ipc::RegistryTestSample{sample.text, stream});
    }
    return out;
}

}  // namespace cw::mcp::tools
