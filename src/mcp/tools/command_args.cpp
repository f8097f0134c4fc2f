/*
 * Reads, publishes and converts the arguments of the command tools. Each schema text below is
 * published once through `publish_schema`, and the start and run-and-watch schemas carry the
 * `EnvEntry` and `RuleInput` definitions they reference by `$ref`. Incoming `argv` and `env`
 * values go through `ArgvCodec` and `EnvCodec`, which hand the whole value to `parse_argv` and
 * `parse_env`, so a wrong shape fails with a message that shows the accepted one. After reading,
 * each record's `into_ipc` builds the daemon's params: the start path turns env into pairs,
 * resolves rules and fills the working directory, and the status and tail paths parse the job id
 * first.
 */
#include "mcp/tools/command_args.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "json/describe.h"
#include "mcp/tools/id_args.h"

namespace cw::mcp::tools {

namespace {

// The definition that the start and run schemas reference as `#/$defs/EnvEntry`; its description
// spells out the array-of-objects form because `parse_env` refuses a map.
constexpr std::string_view kEnvEntrySchema = R"json({
  "type": "object",
  "description": "One environment variable as an object.\n\nThe `env` parameter is an ARRAY of these (NOT a JSON map), e.g.\n`[{\"key\":\"FOO\",\"value\":\"bar\"}]`. A tuple/map form is intentionally\nnot accepted: the explicit `{key,value}` shape is what the schema\nteaches so the first call from a naive client succeeds.",
  "properties": {
    "key": {"type": "string", "description": "Variable name, e.g. `\"PATH\"`."},
    "value": {"type": "string", "description": "Variable value, e.g. `\"/usr/bin\"`."}
  },
  "required": ["key", "value"]
})json";

// Input schema of `command_start_combed`: `argv` is the only required key, and the nullable keys
// default to null, which matches the optional fields of `McpCommandStartParams`.
constexpr std::string_view kCommandStartSchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `command_start_combed`. Strings + ints\nonly so the JSON Schema stays consumer-friendly. Translated to the\ndaemon-side `CommandStartParams` in `into_ipc`.",
  "properties": {
    "argv": {"type": "array", "items": {"type": "string"},
      "description": "Non-empty argv as an array of strings, e.g.\n`[\"node\",\"-e\",\"...\"]`. argv[0] is the program; the rest are args.\nShell interpreters are rejected by the daemon."},
    "cwd": {"type": ["string", "null"], "default": null, "description": "Optional working directory."},
    "env": {"type": "array", "items": {"$ref": "#/$defs/EnvEntry"},
      "description": "Environment as an ARRAY of {\"key\":\"NAME\",\"value\":\"VAL\"} objects\n(NOT a map), e.g. `[{\"key\":\"FOO\",\"value\":\"bar\"}]`.\nEmpty/omitted = inherit the daemon's full environment; entries\nyou provide are ADDED to (or override) that inherited environment\n(merged, not replaced) -- PATH, SystemRoot, etc. are kept."},
    "grace_ms": {"type": ["integer", "null"], "format": "uint64", "minimum": 0, "default": null,
      "description": "Optional grace window between graceful and forced terminate,\nin milliseconds. Clamped at the daemon."},
    "bucket_config_json": {"type": ["string", "null"], "default": null,
      "description": "Optional per-job bucket override as a JSON object\n`{ \"max_events\": N, \"ttl\": <seconds> }`. Omit for daemon defaults."},
    "rules": {"type": ["array", "null"], "items": {"$ref": "#/$defs/RuleInput"},
      "description": "Inline rules bound to this job only — no prior `registry_activate`\nrequired. Each rule is a small object; the only required field is a\nmatcher. Minimal example: `[{\"pattern\": \"ERROR\"}]` (a live regex\nrule whose summary echoes the matched line). Optional per rule:\n`keywords`, `kind` (keyword|regex, inferred from the matcher),\n`severity` (default info), `summary_template` (default `${line}`),\n`event_kind`, `captures`, `stream`, `redact`, `tags`, `id`,\n`version`. Omit for none."},
    "rules_json": {"type": ["string", "null"], "default": null,
      "description": "Deprecated string form of `rules`: a JSON-array string of full\n`RuleDefinition`s. Prefer the typed `rules` field. Omit for none."},
    "tag": {"type": ["string", "null"], "default": null,
      "description": "Optional per-bucket tag (Phase 3). Tag this probe so a subscription\nopened with a matching `tag` predicate routes to it. Omit for none."}
  },
  "required": ["argv"]
})json";

// The start schema without `tag` and with the wait controls `wait_ms` and `max_signals` added; the
// defaults and caps named in its descriptions are not applied anywhere in this file.
constexpr std::string_view kRunAndWatchSchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `run_and_watch`. A superset of\n`command_start_combed`'s params plus the bounded wait controls.",
  "properties": {
    "argv": {"type": "array", "items": {"type": "string"},
      "description": "Non-empty argv as an array of strings, e.g.\n`[\"node\",\"-e\",\"...\"]`. argv[0] is the program; the rest are args."},
    "cwd": {"type": ["string", "null"], "default": null},
    "env": {"type": "array", "items": {"$ref": "#/$defs/EnvEntry"},
      "description": "Environment as an ARRAY of {\"key\":\"NAME\",\"value\":\"VAL\"} objects\n(NOT a map), e.g. `[{\"key\":\"FOO\",\"value\":\"bar\"}]`.\nEmpty/omitted = inherit the daemon's full environment; entries\nyou provide are ADDED to (or override) that inherited environment\n(merged, not replaced) -- PATH, SystemRoot, etc. are kept."},
    "grace_ms": {"type": ["integer", "null"], "format": "uint64", "minimum": 0, "default": null},
    "bucket_config_json": {"type": ["string", "null"], "default": null},
    "rules": {"type": ["array", "null"], "items": {"$ref": "#/$defs/RuleInput"},
      "description": "Inline rules; see `command_start_combed`. Minimal:\n`[{\"pattern\": \"ERROR\"}]`. Omit to collect no rule signals (you\nstill get the exit receipt)."},
    "rules_json": {"type": ["string", "null"], "default": null,
      "description": "Deprecated string form of `rules`. Prefer `rules`."},
    "wait_ms": {"type": ["integer", "null"], "format": "uint64", "minimum": 0, "default": null,
      "description": "Max time to wait for signals + exit, in ms. Default 5000, capped\nat 60000."},
    "max_signals": {"type": ["integer", "null"], "format": "uint", "minimum": 0, "default": null,
      "description": "Max signals to return. Default 50, capped at 500."}
  },
  "required": ["argv"]
})json";

// The schema only requires a string here; the id's form is checked later by `parse_job_id` in
// `into_ipc`.
constexpr std::string_view kCommandStatusSchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `command_status`.",
  "properties": {
    "job_id": {"type": "string",
      "description": "Opaque job id returned by `command_start_combed` /\n`run_and_watch` (e.g. `job_<32hex>`); copy it verbatim, not\nfree-form."}
  },
  "required": ["job_id"]
})json";

// Both limits are nullable; `into_ipc` fills in the ipc defaults when they are absent.
constexpr std::string_view kCommandOutputTailSchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `command_output_tail`.",
  "properties": {
    "job_id": {"type": "string",
      "description": "Opaque job id returned by `command_start_combed` /\n`run_and_watch` (e.g. `job_<32hex>`); copy it verbatim, not\nfree-form."},
    "max_lines": {"type": ["integer", "null"], "format": "uint32", "minimum": 0, "default": null,
      "description": "Maximum lines to return. Clamped to 200 server-side."},
    "max_bytes": {"type": ["integer", "null"], "format": "uint32", "minimum": 0, "default": null,
      "description": "Maximum bytes to return. Clamped to 64 KiB server-side."}
  },
  "required": ["job_id"]
})json";

// These texts open every argv and env failure, so the message shows the accepted form whatever the
// actual mistake was.
constexpr std::string_view kArgvShape = R"(argv must be an array of strings, e.g. ["node","-e","..."])";
constexpr std::string_view kEnvShape = R"(env must be an ARRAY of {"key":"NAME","value":"VAL"} objects)";
constexpr std::string_view kEnvExample = R"(e.g. [{"key":"FOO","value":"bar"}])";

// The JSON kind of a value as the shape messages name it.
std::string_view kind_words(const json::Value& v) {
    // Any kind without its own case falls to the default and reads as "a number", so a value of 3
    // gives "got a number".
    switch (v.kind()) {
        case json::Kind::null:
            return "null";
        case json::Kind::boolean:
            return "a boolean";
        case json::Kind::string:
            return "a string";
        case json::Kind::array:
            return "a sequence";
        case json::Kind::object:
            return "a map";
        default:
            return "a number";
    }
}

}  // namespace

// Pairs the name used by `$ref` with the schema text, for the definition lists that
// `publish_schema` receives.
SchemaDef EnvEntry::schema_def() {
    return SchemaDef{"EnvEntry", kEnvEntrySchema};
}

// Fails on a non-array or on the first non-string element. For example, `["node", 1]` fails at the
// `1` with the argv shape text followed by the invalid-type message for that element. An empty
// array passes.
std::expected<std::vector<std::string>, std::string> parse_argv(const json::Value& value) {
    if (!value.is_array()) return std::unexpected(fmt::format("{}; got {}", kArgvShape, kind_words(value)));
    std::vector<std::string> argv;
    argv.reserve(value.as_array().size());
    for (const json::Value& element : value.as_array()) {
        if (!element.is_string())
            return std::unexpected(fmt::format(
                "{}; {}", kArgvShape, json::message::invalid_type(json::describe(element), "a string")));
        argv.push_back(element.as_string());
    }
    return argv;
}

// The object check runs before the array check, so a map gets its own "not a map" message with the
// example instead of the generic "got a map".
std::expected<std::vector<EnvEntry>, std::string> parse_env(const json::Value& value) {
    if (value.is_object()) return std::unexpected(fmt::format("{}, not a map; {}", kEnvShape, kEnvExample));
    if (!value.is_array())
        return std::unexpected(fmt::format("{}; got {}; {}", kEnvShape, kind_words(value), kEnvExample));
    // Each element is read as an `EnvEntry` record through the sequence codec; the first entry
    // that fails leaves its message in the context, and that message becomes the error text.
    json::Context c;
    std::vector<EnvEntry> env;
    if (!json::SequenceCodec<SubRecordCodec<EnvEntry>>::read(c, value, env))
        return std::unexpected(c.message());
    return env;
}

// Connects the record reader to `parse_argv`: the error text goes into the context through
// `c.fail`, and the record reader sees whatever `c.fail` returns.
bool ArgvCodec::read(json::Context& c, const json::Value& v, std::vector<std::string>& out) {
    auto argv = parse_argv(v);
    if (!argv) return c.fail(std::move(argv.error()));
    out = std::move(*argv);
    return true;
}
// The whole value is read into a `json::Value` first so `parse_argv` sees all of it; if the read
// fails, parsing is never attempted.
bool ArgvCodec::read(json::Reader& r, std::vector<std::string>& out) {
    json::Value v;
    return r.read_value(v) && read(r, v, out);
}
// Writes a plain string array, which is the form `parse_argv` accepts back.
void ArgvCodec::write(json::Writer& w, const std::vector<std::string>& argv) {
    json::SequenceCodec<json::StringCodec>::write(w, argv);
}

bool EnvCodec::read(json::Context& c, const json::Value& v, std::vector<EnvEntry>& out) {
    auto env = parse_env(v);
    if (!env) return c.fail(std::move(env.error()));
    out = std::move(*env);
    return true;
}
// Unlike the argv path, the value is passed through `canonical` before `parse_env` sees it.
bool EnvCodec::read(json::Reader& r, std::vector<EnvEntry>& out) {
    json::Value v;
    return r.read_value(v) && read(r, canonical(std::move(v)), out);
}
void EnvCodec::write(json::Writer& w, const std::vector<EnvEntry>& env) {
    json::SequenceCodec<SubRecordCodec<EnvEntry>>::write(w, env);
}

// A function-local static: the schema is built on the first call and the same object is returned
// after that.
Schema McpCommandStartParams::schema() {
    static const Schema schema = publish_schema("McpCommandStartParams", kCommandStartSchema,
                                                {EnvEntry::schema_def(), RuleInput::schema_def()});
    return schema;
}
Schema McpRunAndWatchParams::schema() {
    static const Schema schema = publish_schema("McpRunAndWatchParams", kRunAndWatchSchema,
                                                {EnvEntry::schema_def(), RuleInput::schema_def()});
    return schema;
}
Schema McpCommandStatusParams::schema() {
    static const Schema schema = publish_schema("McpCommandStatusParams", kCommandStatusSchema, {});
    return schema;
}
Schema McpCommandOutputTailParams::schema() {
    static const Schema schema = publish_schema("McpCommandOutputTailParams", kCommandOutputTailSchema, {});
    return schema;
}

// A given `cwd` passes unchanged, even when it is empty. Otherwise `current_path` uses its
// `error_code` overload, so a failure yields nullopt instead of throwing.
std::optional<std::filesystem::path> command_directory(std::optional<std::string> cwd) {
    if (cwd) return std::filesystem::path(std::move(*cwd));
    std::error_code error;
    std::filesystem::path own = std::filesystem::current_path(error);
    if (error) return std::nullopt;
    return own;
}

// Moves each key and value into a pair and keeps their order; duplicate names are kept as given.
ipc::EnvPairs env_pairs(std::vector<EnvEntry> env) {
    ipc::EnvPairs pairs;
    pairs.reserve(env.size());
    for (EnvEntry& entry : env) pairs.emplace_back(std::move(entry.key), std::move(entry.value));
    return pairs;
}

// If `resolve_rules` fails, its error is returned and `out` is discarded, so nothing is sent. The
// working directory is read only after the rules succeed.
std::expected<ipc::CommandStartParams, McpError> McpCommandStartParams::into_ipc() && {
    ipc::CommandStartParams out;
    out.env = env_pairs(std::move(env));
    auto resolved = resolve_rules(std::move(bucket_config_json), std::move(rules), std::move(rules_json));
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    out.argv = std::move(argv);
    out.cwd = command_directory(std::move(cwd));
    out.bucket_config = resolved->bucket_config;
    out.rules = std::move(resolved->rules);
    // `grace_ms` is passed on as given, with no clamping here.
    out.grace_ms = grace_ms;
    out.tag = std::move(tag);
    return out;
}

// Builds the start arguments in the field order of `McpCommandStartParams`. The last value,
// nullopt, is `tag`, which `run_and_watch` does not accept, and `wait_ms` and `max_signals` are
// left behind.
McpCommandStartParams McpRunAndWatchParams::start_params() && {
    return McpCommandStartParams{
        std::move(argv),  std::move(cwd),        std::move(env), grace_ms, std::move(bucket_config_json),
        std::move(rules), std::move(rules_json), std::nullopt};
}

// A malformed job id becomes an invalid-params error before any request is built.
std::expected<ipc::CommandStatusParams, McpError> McpCommandStatusParams::into_ipc() const {
    auto id = parse_job_id("job_id", job_id);
    if (!id) return std::unexpected(McpError::invalid_params(std::move(id.error())));
    return ipc::CommandStatusParams{*id};
}

std::expected<ipc::CommandOutputTailParams, McpError> McpCommandOutputTailParams::into_ipc() const {
    auto id = parse_job_id("job_id", job_id);
    if (!id) return std::unexpected(McpError::invalid_params(std::move(id.error())));
    ipc::CommandOutputTailParams out;
    out.job_id = *id;
    // A given limit passes unchanged, zero included; only an absent one takes the ipc default.
    out.max_lines = max_lines.value_or(ipc::CommandOutputTailParams::kDefaultMaxLines);
    out.max_bytes = max_bytes.value_or(ipc::CommandOutputTailParams::kDefaultMaxBytes);
    return out;
}

}  // namespace cw::mcp::tools
