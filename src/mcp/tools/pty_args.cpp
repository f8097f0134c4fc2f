/*
 * Holds the schemas and IPC conversions of the three PTY command tools. The start schema carries
 * the EnvEntry and RuleInput definitions, because its `env` and `rules` items reference them.
 * Starting resolves bucket and rules first and stops on that refusal before argv, cwd or env are
 * touched. It then converts cwd and env with `command_directory` and `env_pairs`. Writing stdin
 * and stopping both parse `job_id` as a job id, returning the parameter-named -32602 refusal on
 * failure.
 */
#include "mcp/tools/pty_args.h"

#include <filesystem>
#include <utility>

#include "mcp/tools/id_args.h"

namespace cw::mcp::tools {

namespace {

// Only `argv` is required. `into_ipc` moves argv across with no check for emptiness or for a shell
// interpreter, so those rules are stated only in this text. Rows and cols are bounded as `uint16`,
// 0 to 65535.
constexpr std::string_view kPtyCommandStartSchema = R"json({
  "type": "object",
  "properties": {
    "argv": {"type": "array", "items": {"type": "string"},
      "description": "Non-empty argv as an array of strings, e.g.\n`[\"node\",\"-e\",\"...\"]`. argv[0] is the program; the rest are args.\nShell interpreters denied."},
    "cwd": {"type": ["string", "null"], "default": null},
    "env": {"type": "array", "items": {"$ref": "#/$defs/EnvEntry"},
      "description": "Environment as an ARRAY of {\"key\":\"NAME\",\"value\":\"VAL\"} objects\n(NOT a map), e.g. `[{\"key\":\"FOO\",\"value\":\"bar\"}]`.\nEmpty/omitted = inherit the daemon's full environment; entries\nyou provide are ADDED to (or override) that inherited environment\n(merged, not replaced) -- PATH, SystemRoot, etc. are kept."},
    "rows": {"type": ["integer", "null"], "format": "uint16", "minimum": 0, "maximum": 65535, "default": null},
    "cols": {"type": ["integer", "null"], "format": "uint16", "minimum": 0, "maximum": 65535, "default": null},
    "bucket_config_json": {"type": ["string", "null"], "default": null,
      "description": "Optional per-job bucket override as a JSON object\n`{ \"max_events\": N, \"ttl\": <seconds> }`. Omit for daemon defaults."},
    "rules": {"type": ["array", "null"], "items": {"$ref": "#/$defs/RuleInput"},
      "description": "Inline rules bound to this PTY job only. Minimal example:\n`[{\"pattern\": \"ERROR\"}]`. See `command_start_combed` for the full\nfield list. Omit for none."},
    "rules_json": {"type": ["string", "null"], "default": null,
      "description": "Deprecated string form of `rules` (JSON-array string of full\n`RuleDefinition`s). Prefer `rules`. Omit for none."},
    "tag": {"type": ["string", "null"], "default": null,
      "description": "Optional per-bucket tag (Phase 3). Tag this PTY job so a subscription\nopened with a matching `tag` predicate routes to it. Omit for none."}
  },
  "required": ["argv"]
})json";

// The schema states the 4096-byte cap, but `into_ipc` copies `bytes` with no length check.
constexpr std::string_view kPtyCommandWriteStdinSchema = R"json({
  "type": "object",
  "properties": {
    "job_id": {"type": "string",
      "description": "Opaque job id returned by `pty_command_start` (e.g.\n`job_<32hex>`); copy it verbatim, not free-form."},
    "bytes": {"type": "string", "description": "UTF-8 stdin payload. Capped at 4096 bytes by the daemon."}
  },
  "required": ["job_id", "bytes"]
})json";

constexpr std::string_view kPtyCommandStopSchema = R"json({
  "type": "object",
  "properties": {
    "job_id": {"type": "string",
      "description": "Opaque job id returned by `pty_command_start` (e.g.\n`job_<32hex>`); copy it verbatim, not free-form."}
  },
  "required": ["job_id"]
})json";

}  // namespace

Schema McpPtyCommandStartParams::schema() {
    // Both definitions are needed because `env` items reference `#/$defs/EnvEntry` and `rules`
    // items reference `#/$defs/RuleInput`.
    static const Schema schema = publish_schema("McpPtyCommandStartParams", kPtyCommandStartSchema,
                                                {EnvEntry::schema_def(), RuleInput::schema_def()});
    return schema;
}
Schema McpPtyCommandWriteStdinParams::schema() {
    static const Schema schema =
        publish_schema("McpPtyCommandWriteStdinParams", kPtyCommandWriteStdinSchema, {});
    return schema;
}
Schema McpPtyCommandStopParams::schema() {
    static const Schema schema = publish_schema("McpPtyCommandStopParams", kPtyCommandStopSchema, {});
    return schema;
}

// Rvalue-qualified: argv, cwd, env, rules and tag are moved out of the arguments.
std::expected<ipc::PtyCommandStartParams, McpError> McpPtyCommandStartParams::into_ipc() && {
    auto resolved = resolve_rules(std::move(bucket_config_json), std::move(rules), std::move(rules_json));
    // A rule or bucket refusal returns here, before any other member is converted.
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    ipc::PtyCommandStartParams out;
    out.argv = std::move(argv);
    out.cwd = command_directory(std::move(cwd));
    out.env = env_pairs(std::move(env));
    // The bucket config is copied out of the resolved result, and the rules are moved.
    out.bucket_config = resolved->bucket_config;
    out.rules = std::move(resolved->rules);
    // Rows and cols stay optional, so the adapter applies no terminal size when they are omitted.
    out.rows = rows;
    out.cols = cols;
    out.tag = std::move(tag);
    return out;
}

std::expected<ipc::PtyCommandWriteStdinParams, McpError> McpPtyCommandWriteStdinParams::into_ipc() const {
    // A bad id yields "job_id: {parser's text}" as -32602, and no request is built.
    auto id = as_params_error(parse_job_id("job_id", job_id));
    if (!id) return std::unexpected(std::move(id.error()));
    // `bytes` is copied because the method is const; it passes as UTF-8 text without conversion.
    return ipc::PtyCommandWriteStdinParams{*id, bytes};
}

// Stopping needs only the parsed job id; the same "job_id: …" refusal applies as for writing
// stdin.
std::expected<ipc::PtyCommandStopParams, McpError> McpPtyCommandStopParams::into_ipc() const {
    auto id = as_params_error(parse_job_id("job_id", job_id));
    if (!id) return std::unexpected(std::move(id.error()));
    return ipc::PtyCommandStopParams{*id};
}

}  // namespace cw::mcp::tools
