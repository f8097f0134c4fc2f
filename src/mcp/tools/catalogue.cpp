#include "mcp/tools/catalogue.h"

#include <algorithm>
#include <array>

#include "mcp/tools/activation_args.h"
#include "mcp/tools/bucket_args.h"
#include "mcp/tools/command_args.h"
#include "mcp/tools/file_args.h"
#include "mcp/tools/list_limit.h"
#include "mcp/tools/pty_args.h"
#include "mcp/tools/registry_args.h"
#include "mcp/tools/subscription_args.h"

namespace cw::mcp::tools {

namespace {

struct ToolDefinition {
    std::string_view name;
    std::string_view description;
    std::string_view summary;
    Schema (*schema)();
};

// clang-format off
const std::array<ToolDefinition, kToolCount> kTools = {{
    {"system_discover",
     R"text(Return adapter version, MCP spec, policy profile, and tool catalogue.)text",
     R"text(Return adapter version, MCP spec, policy profile, tool catalogue.)text", &empty_input_schema},
    {"health",
     R"text(Daemon liveness ping. Returns uptime in seconds when reachable.)text",
     R"text(Daemon liveness ping; returns uptime seconds.)text", &empty_input_schema},
    {"policy_status",
     R"text(Report the active policy profile and bounded per-call caps.)text",
     R"text(Active policy profile and bounded per-call caps.)text", &empty_input_schema},
    {"self_check",
     R"text(Re-run the daemon self-check. Returns the bounded text report.)text",
     R"text(Re-run the daemon self-check; bounded text report.)text", &empty_input_schema},
    {"command_start_combed",
     R"text(Run a command and get back ONLY the lines your rules match, not the whole stream. You read the matching signal plus exit code instead of scrolling thousands of lines, which lets you run commands whose output is too big to fit in your context. If zero rules match, command_status still returns a bounded exit receipt (exit code, suppressed-line count, short tail) so a quiet command never looks broken. Returns job_id, bucket_id, probe_id, initial cursor; no other stdout/stderr text is returned. Argv only; shell interpreters are denied. Prefer plain shell for tiny one-off commands whose full output you want verbatim.)text",
     R"text(Start a non-PTY argv command; bounded metadata response. No raw stdout/stderr.)text", &McpCommandStartParams::schema},
    {"run_and_watch",
     R"text(Run a command and get its matching signals AND exit code in ONE call. Composes start + bounded wait + status so you don't poll. Pass inline `rules` (minimal: [{"pattern": "ERROR"}]) to comb the output; returns {signals, exit_code, state, receipt, complete, wait_exhausted}. A quiet command (no rule matches) returns a bounded receipt instead of an error — CW never bounces you to the shell for running a small command. Bounded: waits up to wait_ms (default 5000, max 60000) and returns up to max_signals (default 50). If `complete` is false (wait_exhausted), the command is STILL RUNNING; poll command_status with the returned job_id for the final exit_code/signals — do not treat it as finished. Argv only; shell interpreters denied. Prefer plain shell for tiny one-off commands whose full verbatim output you want.)text",
     R"text(One-shot: start a command, wait (bounded) for its rule signals + exit, return both. Quiet command returns a receipt, not an error.)text", &McpRunAndWatchParams::schema},
    {"command_status",
     R"text(Lookup bounded counters and exit info for a previously started job. Never returns raw stream text, with one exception: when the command finished and ZERO rules matched, a bounded exit receipt (exit code, suppressed-line count, short tail) is included so a no-rule command is never silent.)text",
     R"text(Lifecycle + counters lookup for a previously started job.)text", &McpCommandStatusParams::schema},
    {"command_output_tail",
     R"text(Read the last N lines of a command's captured output WITHOUT a rule. For one-off/exploratory commands whose format you don't know (df -h, docker system df): start it, then read its tail here. Bounded: 200 lines / 64 KiB, truncation-flagged. For recurring signals, define a rule instead.)text",
     R"text(Read the last N lines of a command's captured output WITHOUT a rule. For one-off/exploratory commands whose format you don't know (df -h, docker system df): start it, then read its tail here. Bounded: 200 lines / 64 KiB, truncation-flagged. For recurring signals, define a rule instead.)text", &McpCommandOutputTailParams::schema},
    {"bucket_events_since",
     R"text(Cursor-based read of bucket events. Bounded by daemon caps. Filters: severity_min, kind_filter.)text",
     R"text(Cursor read of a bucket. Bounded; severity / kind filters supported.)text", &McpBucketEventsSinceParams::schema},
    {"bucket_wait",
     R"text(Realtime wait on a bucket. Returns a heartbeat when the timeout expires without matching events. Bounded by daemon caps.)text",
     R"text(Realtime wait on a bucket. Heartbeat returned on timeout.)text", &McpBucketWaitParams::schema},
    {"bucket_summary",
     R"text(Bucket counters and severity histogram. No raw stream content is returned.)text",
     R"text(Bucket counters + severity histogram. No raw stream content.)text", &McpBucketSummaryParams::schema},
    {"event_context",
     R"text(Bounded context window around an event. The success body carries frames, or an empty frames list with a typed unavailable_reason when no pointer exists (NoPointer/SyntheticEvent/AnchorEvicted) -- not an error. Pointer-based; never streams.)text",
     R"text(Bounded context window around an event. Pointer-based.)text", &McpEventContextParams::schema},
    {"registry_search",
     R"text(Search persisted rule definitions by free-text query. Returns id, version, event_kind, severity, status, tags, and summary template. Bounded.)text",
     R"text(FTS search over persisted rule definitions. Bounded.)text", &McpRegistrySearchParams::schema},
    {"registry_get",
     R"text(Fetch the full rule definition by id. If version is omitted, returns the latest stored version.)text",
     R"text(Fetch a rule definition by id and optional version.)text", &McpRegistryGetParams::schema},
    {"registry_upsert",
     R"text(Create a new immutable (rule_id, version+1) row from a JSON RuleDefinition string passed as `definition_json`. REQUIRED fields: id, version, kind, severity, event_kind, summary_template (+ pattern when kind=regex, or keywords when kind=keyword). NOTE: `version` is ASSIGNED by the store (monotonic, latest+1); any value you send is ignored and overwritten, and the assigned version (returned in the response) is the one registry_activate/registry_deactivate operate on. `event_kind` is the event label emitted on match (a short string, e.g. "compile_error"). `kind` is one of keyword|regex|prompt|exit_code|stream_marker|progress_collapse|dedupe|threshold|sequence|anchor|custom (only keyword and regex are live at MVP). `severity` is one of trace|debug|info|low|medium|high|critical. New rules default to status=Draft (test-only); set "status":"active" in the definition to make the rule eligible for registry_activate. Complete kind:regex example (this exact shape succeeds on the first try): definition_json = '{"id":"rust-compile-error","version":1,"kind":"regex","status":"active","severity":"high","event_kind":"compile_error","pattern":"error\\[E[0-9]+\\]","summary_template":"${line}"}'. Call registry_get to see the canonical full shape of any stored rule. Validates regex/keywords; existing versions are never mutated.)text",
     R"text(Insert a new immutable (rule_id, version+1) row from a JSON definition.)text", &McpRegistryUpsertParams::schema},
    {"registry_test",
     R"text(Evaluate a rule against bounded sample texts. Returns matches with severity/kind/summary/captures; never persists; never echoes the input back as raw stream output.)text",
     R"text(Dry-run a rule against bounded samples; never persists, no raw stream lane.)text", &McpRegistryTestParams::schema},
    {"registry_activate",
     R"text(Activate (rule_id, version?, scope) so every newly-started command uses the rule. scope is REQUIRED -- pass scope {kind:'global'} for the common single-agent case; an omitted scope is rejected (never silently widened to global). Already-running commands are not hot-rebound. Pattern: activate the rule (or import the `cleanup` pack via registry_import_pack), THEN start the command. To read output from a command you already started without a matching rule, use command_output_tail.)text",
     R"text(Activate (rule_id, version?) for every newly-started command.)text", &McpRegistryActivateParams::schema},
    {"registry_import_pack",
     R"text(Import a curated rule pack (cargo, pytest, npm, gcc, apt, make, generic.terminal, cleanup) so you get expert signal extraction without authoring any rule JSON. CONDITIONAL scope contract: pass activate=true + scope {kind:'global'} together to make the rules live immediately for your commands (one call replaces ~6 rule-authoring calls); activate=true WITHOUT scope is rejected with a scope-required error, never silently widened to global. With activate=false (default) the pack is imported but not activated and scope is ignored. An unknown pack name returns the list of available packs.)text",
     R"text(Import a curated rule pack by name; optionally activate it in one call.)text", &McpRegistryImportPackParams::schema},
    {"registry_deactivate",
     R"text(Deactivate (rule_id, version, scope). scope is REQUIRED and must match the scope used at activation (e.g. {kind:'global'}); an omitted scope is rejected. Future commands skip the rule; already-running commands keep the rules they were started with.)text",
     R"text(Deactivate (rule_id, version); future commands skip the rule.)text", &McpRegistryDeactivateParams::schema},
    {"registry_list_active",
     R"text(Snapshot of every currently-active rule. Returns id + version + severity + event_kind + tags.)text",
     R"text(Snapshot of every currently-active rule (id + version + severity).)text", &McpListLimitParams::schema},
    {"file_read_window",
     R"text(Read a bounded line window from a file. Returns structured lines + pointers; never the whole file.)text",
     R"text(Bounded line/byte window read of one file. Never returns the whole file.)text", &McpFileReadWindowParams::schema},
    {"file_search",
     R"text(Search a file for a substring. Returns bounded match pointers + capped snippets only.)text",
     R"text(Bounded substring search over one file. Returns structured match pointers + capped snippets.)text", &McpFileSearchParams::schema},
    {"file_watch_start",
     R"text(Start a daemon-owned file watch. Future appended content is sifted by scoped rules and emitted as structured bucket events.)text",
     R"text(Start a daemon-owned file watch bound to a bucket; emits signal only when scoped rules match.)text", &McpFileWatchStartParams::schema},
    {"file_watch_stop",
     R"text(Stop a previously started file watch by watch_id. Returns final counters.)text",
     R"text(Stop a previously started file watch by watch_id.)text", &McpFileWatchStopParams::schema},
    {"file_watch_list",
     R"text(Snapshot of every currently-live file watch.)text",
     R"text(Snapshot of every currently-live file watch.)text", &empty_input_schema},
    {"pty_command_start",
     R"text(Start an interactive argv command attached to a PTY. Bounded metadata response only; never returns raw screen buffer. Shell interpreters denied.)text",
     R"text(Start an interactive non-shell argv command attached to a PTY. Bounded metadata only.)text", &McpPtyCommandStartParams::schema},
    {"pty_command_write_stdin",
     R"text(Write bounded UTF-8 stdin bytes to a running PTY job. Returns SecretInputDenied while a secret prompt is active; no automatic password entry.)text",
     R"text(Write bounded stdin bytes to a running PTY job. Denied while a secret prompt is active.)text", &McpPtyCommandWriteStdinParams::schema},
    {"pty_command_stop",
     R"text(Stop a previously started PTY job by job_id. Returns final counters.)text",
     R"text(Stop a previously started PTY job by job_id. Returns final counters.)text", &McpPtyCommandStopParams::schema},
    {"pty_command_list",
     R"text(Snapshot of every currently-live PTY job.)text",
     R"text(Snapshot of every currently-live PTY job (including secret_prompt_active).)text", &empty_input_schema},
    {"runtime_state",
     R"text(Bounded aggregate runtime snapshot across all runtimes. Read-only; never returns raw stream content.)text",
     R"text(Bounded aggregate runtime snapshot: probes, buckets, active rule scopes.)text", &McpListLimitParams::schema},
    {"probe_list",
     R"text(Flat list of every live probe across command / pty / file-watch runtimes.)text",
     R"text(Flat list of every live probe across all runtimes (command / pty / file watch).)text", &McpListLimitParams::schema},
    {"probe_status",
     R"text(Bounded per-probe lookup by probe_id. On success returns the probe descriptor; an id no runtime knows fails with an UnknownProbe error (not a success body).)text",
     R"text(Bounded per-probe lookup by probe_id. An id no runtime knows fails with an UnknownProbe error, not a success body.)text", &McpProbeStatusParams::schema},
    {"subscription_open",
     R"text(Open ONE multiplexed subscription over many sources by PREDICATE (severity_min, kind allowlist, sources: all|{jobs:[..]}|{buckets:[..]}|{probes:[..]}), instead of juggling N (bucket_id, cursor) triples. Returns an opaque sub_id + boot_id (a changed boot_id across opens means the daemon restarted and all subscriptions reset). sources:all auto-joins future matching probes. A late open starts from-now (no ring replay). Then loop subscription_pull on the sub_id.)text",
     R"text(Open ONE predicate-routed subscription (severity/kind/sources) over many sources; returns an opaque sub_id + boot_id. sources:all auto-joins future probes.)text", &McpSubscriptionOpenParams::schema},
    {"subscription_pull",
     R"text(Pull matched events from an open subscription, multiplexed across all in-scope buckets. Blocks up to timeout_ms (default 5000, max 8000) until events arrive or the timeout elapses. Returns source-tagged events[] (bounded by max, default/cap 50) + per-source liveness[] (starting|running|exited|failed|cancelled|stopped) + lagged + truncated. An IDLE pull is SUCCESS with empty events[] + liveness (never an error). An unknown/expired sub_id returns an unknown_subscription error (re-open). Loop this for real-time-relative-to-turn delivery.)text",
     R"text(Blocking multiplexed pull of matched events + per-source liveness from a sub_id. Idle returns SUCCESS empty+liveness; unknown sub_id errors.)text", &McpSubscriptionPullParams::schema},
    {"subscription_list",
     R"text(Snapshot of every open subscription: sub_id + predicate_hash + source_count + created_at_ms + last_pull_at_ms. Bounded by an optional limit (default/cap 64); truncated flags when more exist.)text",
     R"text(Bounded snapshot of open subscriptions (sub_id + predicate_hash + counters).)text", &McpSubscriptionListParams::schema},
    {"subscription_close",
     R"text(Close a subscription by sub_id, freeing its registry slot. Returns closed: true if it existed, false if it was already unknown (idempotent).)text",
     R"text(Close a subscription by sub_id, freeing its slot. Idempotent (closed:false if unknown).)text", &McpSubscriptionCloseParams::schema},
    {"subscription_seek",
     R"text(Reposition a subscription's offset for one bucket (explicit re-read). The requested seq is clamped to the bucket's live range and is never an error; lagged=true means the requested events were already evicted. Unknown sub_id errors.)text",
     R"text(Reposition a subscription's offset for one bucket (explicit re-read). The requested seq is clamped to the bucket's live range (never an error); lagged flags an evicted request.)text", &McpSubscriptionSeekParams::schema},
}};
// clang-format on

const std::array<ToolCatalogEntry, kToolCount> kCatalog = [] {
    std::array<ToolCatalogEntry, kToolCount> rows{};
    for (std::size_t i = 0; i < kToolCount; ++i)
        rows[i] = ToolCatalogEntry{kTools[i].name, kTools[i].summary, false};
    return rows;
}();

}  // namespace

std::string_view tool_name(Tool tool) {
    return kTools[static_cast<std::size_t>(tool)].name;
}

std::optional<Tool> tool_by_name(std::string_view name) {
    for (std::size_t i = 0; i < kToolCount; ++i)
        if (kTools[i].name == name) return static_cast<Tool>(i);
    return std::nullopt;
}

std::span<const ToolCatalogEntry> tool_catalog() {
    return kCatalog;
}

ToolRecord tool_record(Tool tool) {
    const ToolDefinition& d = kTools[static_cast<std::size_t>(tool)];
    return ToolRecord{d.name, d.description, d.schema()};
}

std::vector<ToolRecord> tool_records() {
    std::vector<ToolRecord> records;
    records.reserve(kToolCount);
    for (std::size_t i = 0; i < kToolCount; ++i) records.push_back(tool_record(static_cast<Tool>(i)));
    return records;
}

void write_tool_record(json::Writer& writer, const ToolRecord& record) {
    writer.begin_object();
    writer.key("name");
    writer.string(record.name);
    writer.key("description");
    writer.string(record.description);
    writer.key("inputSchema");
    writer.value(*record.input_schema);
    writer.end_object();
}

std::string tools_list_result() {
    std::vector<ToolRecord> records = tool_records();
    std::sort(records.begin(), records.end(),
              [](const ToolRecord& a, const ToolRecord& b) { return a.name < b.name; });
    json::Writer writer;
    writer.begin_object();
    writer.key("tools");
    writer.begin_array();
    for (const ToolRecord& record : records) write_tool_record(writer, record);
    writer.end_array();
    writer.end_object();
    return writer.take();
}

}  // namespace cw::mcp::tools
