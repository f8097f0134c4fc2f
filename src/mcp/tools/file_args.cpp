/*
 * Holds the JSON Schemas of the four file tools and turns their parsed MCP arguments into the
 * daemon's IPC parameter records. Each `schema()` publishes its text once under its record name;
 * the watch-start schema also carries RuleInput's definition, because its `rules` items point at
 * `#/$defs/RuleInput`. Reading a window and searching cannot fail: the path text becomes a
 * filesystem path and the optional limits pass through untouched. Starting a watch sends its
 * bucket and rule inputs through `resolve_rules`, and stopping one parses `watch_id` as a job id;
 * both return the refusal as their McpError.
 */
#include "mcp/tools/file_args.h"

#include <filesystem>
#include <utility>

#include "mcp/tools/id_args.h"

namespace cw::mcp::tools {

namespace {

// Every limit is nullable with a null default, so leaving it out and sending null both reach
// `into_ipc` as an empty optional. The adapter never clamps these limits. The absolute-path
// requirement is only stated in the text; `into_ipc` makes no such check.
constexpr std::string_view kFileReadWindowSchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `file_read_window`.",
  "properties": {
    "path": {"type": "string",
      "description": "Absolute path to a regular file (e.g. `/home/u/project/Cargo.toml`).\nAbsolute is required: the daemon has no workspace root, so a\nrelative path is rejected rather than resolved against the\ndaemon's working directory."},
    "start_line": {"type": ["integer", "null"], "format": "uint64", "minimum": 1, "default": null,
      "description": "1-based start line. Omit to read from line 1. A value of `0` is\nclamped up to `1` by the daemon (there is no line 0)."},
    "max_lines": {"type": ["integer", "null"], "format": "uint32", "minimum": 0, "default": null,
      "description": "Max lines returned. Clamped by the daemon."},
    "max_bytes": {"type": ["integer", "null"], "format": "uint", "minimum": 0, "default": null,
      "description": "Max payload bytes returned. Clamped by the daemon."}
  },
  "required": ["path"]
})json";

// Only `path` and `query` are required. The substring-versus-regex meaning of `query` is stated
// only in this text; `into_ipc` copies the query unchanged.
constexpr std::string_view kFileSearchSchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `file_search`.",
  "properties": {
    "path": {"type": "string",
      "description": "Absolute path to the single regular file to search (e.g.\n`/home/u/project/Cargo.toml`). This is a per-file search, not a\ndirectory walk. Absolute is required: the daemon has no workspace\nroot, so a relative path is rejected rather than resolved against\nthe daemon's working directory."},
    "query": {"type": "string",
      "description": "The match expression: a plain SUBSTRING (literal), NOT a regex.\nRegex metacharacters are matched literally. Use `case_insensitive`\nto fold ASCII case."},
    "case_insensitive": {"type": ["boolean", "null"], "default": null},
    "max_matches": {"type": ["integer", "null"], "format": "uint32", "minimum": 0, "default": null},
    "max_snippet_bytes": {"type": ["integer", "null"], "format": "uint", "minimum": 0, "default": null}
  },
  "required": ["path", "query"]
})json";

// Both `rules` and `rules_json` are allowed by the schema. `resolve_rules` refuses a request where
// both are non-empty, so this schema can accept arguments that the conversion later rejects.
constexpr std::string_view kFileWatchStartSchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `file_watch_start`.",
  "properties": {
    "path": {"type": "string",
      "description": "Absolute path to the regular file to watch (e.g.\n`/home/u/project/build.log`). Absolute is required: the daemon has\nno workspace root, so a relative path is rejected rather than\nresolved against the daemon's working directory."},
    "follow_from_beginning": {"type": ["boolean", "null"], "default": null,
      "description": "Follow from beginning (default false = follow-end / tail-like)."},
    "bucket_config_json": {"type": ["string", "null"], "default": null,
      "description": "Optional per-job bucket override as a JSON object\n`{ \"max_events\": N, \"ttl\": <seconds> }`. Omit for daemon defaults."},
    "rules": {"type": ["array", "null"], "items": {"$ref": "#/$defs/RuleInput"},
      "description": "Inline rules bound to this watch only. Minimal example:\n`[{\"pattern\": \"ERROR\"}]`. See `command_start_combed` for the full\nfield list. Omit for none."},
    "rules_json": {"type": ["string", "null"], "default": null,
      "description": "Deprecated string form of `rules` (JSON-array string of full\n`RuleDefinition`s). Prefer `rules`. Omit for none."},
    "tag": {"type": ["string", "null"], "default": null,
      "description": "Optional per-bucket tag (Phase 3). Tag this watch so a subscription\nopened with a matching `tag` predicate routes to it. Omit for none."}
  },
  "required": ["path"]
})json";

// The schema types `watch_id` as a plain string. The job-id format is enforced only when
// `into_ipc` parses it.
constexpr std::string_view kFileWatchStopSchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `file_watch_stop`.",
  "properties": {
    "watch_id": {"type": "string",
      "description": "Opaque watch id (a job id) returned by `file_watch_start` (e.g.\n`job_<32hex>`); copy it verbatim, not free-form."}
  },
  "required": ["watch_id"]
})json";

}  // namespace

Schema McpFileReadWindowParams::schema() {
    // A function-local static is built on the first call, and its construction is thread-safe
    // since C++11. Later calls return that same published schema, so `publish_schema` runs once
    // per record type.
    static const Schema schema = publish_schema("McpFileReadWindowParams", kFileReadWindowSchema, {});
    return schema;
}
Schema McpFileSearchParams::schema() {
    static const Schema schema = publish_schema("McpFileSearchParams", kFileSearchSchema, {});
    return schema;
}
Schema McpFileWatchStartParams::schema() {
    // RuleInput's definition is passed so that the `#/$defs/RuleInput` reference in the `rules`
    // items can resolve. The read-window, search and stop schemas have no references and pass an
    // empty list.
    static const Schema schema =
        publish_schema("McpFileWatchStartParams", kFileWatchStartSchema, {RuleInput::schema_def()});
    return schema;
}
Schema McpFileWatchStopParams::schema() {
    static const Schema schema = publish_schema("McpFileWatchStopParams", kFileWatchStopSchema, {});
    return schema;
}

ipc::FileReadWindowParams McpFileReadWindowParams::into_ipc() const {
    // The path string is wrapped as it is, with no check that it is absolute or that it exists.
    // The optional limits are copied, so an omitted limit stays empty for the daemon to decide.
    return ipc::FileReadWindowParams{std::filesystem::path(path), start_line, max_lines, max_bytes};
}

// Like the read window, this conversion cannot fail. `case_insensitive` and both limits stay
// optional rather than being given defaults here.
ipc::FileSearchParams McpFileSearchParams::into_ipc() const {
    return ipc::FileSearchParams{std::filesystem::path(path), query, case_insensitive, max_matches,
                                 max_snippet_bytes};
}

// The method is rvalue-qualified, so callers must use `std::move(params).into_ipc()`. Bucket
// config, rules, path and tag are moved out, and the object is left in a moved-from state.
std::expected<ipc::FileWatchStartParams, McpError> McpFileWatchStartParams::into_ipc() && {
    auto resolved = resolve_rules(std::move(bucket_config_json), std::move(rules), std::move(rules_json));
    // The refusal from `resolve_rules` is already a -32602 McpError, for example "rules[0]: rule
    // needs a matcher…". It is returned as it is, without being wrapped again.
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // `bucket_config` is copied out of the resolved result while the rules are moved.
    // `follow_from_beginning` stays optional, so an omitted value reaches the daemon as empty
    // rather than as false.
    return ipc::FileWatchStartParams{std::filesystem::path(std::move(path)), resolved->bucket_config,
                                     std::move(resolved->rules), follow_from_beginning, std::move(tag)};
}

std::expected<ipc::FileWatchStopParams, McpError> McpFileWatchStopParams::into_ipc() const {
    // A malformed id such as "abc" becomes the -32602 error "watch_id: {parser's text}", carrying
    // no data.
    auto id = as_params_error(parse_job_id("watch_id", watch_id));
    if (!id) return std::unexpected(std::move(id.error()));
    return ipc::FileWatchStopParams{*id};
}

}  // namespace cw::mcp::tools
