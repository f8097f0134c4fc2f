/*
 * Holds one compile-time row per tool in `kRows`, tying together the tool's published name, long
 * description, short summary, input schema, argument reader, request builder, IPC method and call
 * flags. The `row` helper generates the reader and the builder from the record type and method
 * given as template arguments, so each tool's parsing and conversion are fixed once, in the table.
 * A `static_assert` keeps the rows in the order of `Tool`, which lets `tool_row` index by
 * enumerator, while lookups by name or method scan the rows. The public read and request functions
 * dispatch through the row's function pointers, and `tools_list_result` renders every row as the
 * `tools` list, sorted by name.
 */
#include "mcp/tools/catalogue.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include "mcp/tools/activation_args.h"
#include "mcp/tools/arguments.h"
#include "mcp/tools/bucket_args.h"
#include "mcp/tools/command_args.h"
#include "mcp/tools/file_args.h"
#include "mcp/tools/list_limit.h"
#include "mcp/tools/pty_args.h"
#include "mcp/tools/registry_args.h"
#include "mcp/tools/subscription_args.h"

namespace cw::mcp::tools {

namespace {

using M = ipc::Method;

/// The record of the tools that take no arguments: they never look at `arguments`.
struct NoArguments {
    // Gives the argument-free tools the same `schema()` entry point as the record types, so `row`
    // can take `&Args::schema` uniformly for every row.
    static Schema schema() { return empty_input_schema(); }
};

// One instantiation per record type; `row` stores its address in `ToolRow::read`, so all of them
// share the same signature.
template <class Args>
std::expected<ToolArguments, McpError> read_as(const json::Value* arguments) {
    // Chosen at compile time: the argument-free rows return `NoArguments` without reading
    // `arguments`, so a value sent for them is never parsed or refused.
    if constexpr (std::is_same_v<Args, NoArguments>) {
        return ToolArguments(NoArguments{});
    } else {
        auto record = read_arguments<Args>(arguments);
        // Passes the record reader's error through unchanged.
        if (!record) return std::unexpected(std::move(record.error()));
        return ToolArguments(std::move(*record));
    }
}

// The conversion of the record into the request of method M; it may refuse, or cannot fail.
template <class Args, ipc::Method Method>
std::expected<ipc::IpcRequest, McpError> request_as(ToolArguments arguments) {
    // The argument-free methods are built with default parameters and never inspect `arguments`.
    if constexpr (std::is_same_v<Args, NoArguments>) {
        return ipc::IpcRequest::make<Method>();
    } else {
        auto params = std::move(*std::any_cast<Args>(&arguments)).into_ipc();
        // Detects at compile time whether `into_ipc` can refuse, which is when its result exposes
        // `has_value()`; a refusal returns the `McpError` and builds no request.
        if constexpr (requires { params.has_value(); }) {
            if (!params) return std::unexpected(std::move(params.error()));
            return ipc::IpcRequest::make<Method>(std::move(*params));
        } else {
            return ipc::IpcRequest::make<Method>(std::move(params));
        }
    }
}

/// What a row says of its call besides the request.
struct Call {
    // Only `system_discover`, `run_and_watch` and `subscription_pull` set a flow other than
    // `request` in the table.
    Flow flow = Flow::request;
    // Set only on the four PTY rows: `pty_command_start`, `pty_command_write_stdin`,
    // `pty_command_stop` and `pty_command_list`.
    bool pty = false;
};

/// A row for the tool reading `Args` and sending `Method`.
template <class Args, ipc::Method Method>
constexpr ToolRow row(Tool tool, std::string_view name, Call call, std::string_view description,
                      std::string_view summary) {
    // `resend_safe` is derived from the method the row sends, not set per tool, so two rows
    // sending the same method always agree on it.
    return ToolRow{.tool = tool,
                   .name = name,
                   .description = description,
                   .summary = summary,
                   .schema = &Args::schema,
                   .read = &read_as<Args>,
                   .request = &request_as<Args, Method>,
                   .method = Method,
                   .resend_safe = ipc::is_resend_safe(Method),
                   .flow = call.flow,
                   .pty = call.pty};
}

// The enumerator and the published name, written once.
#define CW_TOOL(name) Tool::name, #name

// clang-format off
constexpr auto kRows = std::to_array<ToolRow>({
    row<NoArguments, M::system_discover>(CW_TOOL(system_discover), {.flow = Flow::discover},
        R"text(Return adapter version, MCP spec, policy profile, and tool catalogue.)text",
        R"text(Return adapter version, MCP spec, policy profile, tool catalogue.)text"),
    row<NoArguments, M::health>(CW_TOOL(health), {},
        R"text(Daemon liveness ping. Returns uptime in seconds when reachable.)text",
        R"text(Daemon liveness ping; returns uptime seconds.)text"),
    row<NoArguments, M::policy_status>(CW_TOOL(policy_status), {},
        R"text(Report the active policy profile and bounded per-call caps.)text",
        R"text(Active policy profile and bounded per-call caps.)text"),
    row<NoArguments, M::self_check>(CW_TOOL(self_check), {},
        R"text(Re-run the daemon self-check. Returns the bounded text report.)text",
        R"text(Re-run the daemon self-check; bounded text report.)text"),
    row<McpCommandStartParams, M::command_start_combed>(CW_TOOL(command_start_combed), {},
        R"text(Run a command and get back ONLY the lines your rules match, not the whole stream. You read the matching signal plus exit code instead of scrolling thousands of lines, which lets you run commands whose output is too big to fit in your context. If zero rules match, command_status still returns a bounded exit receipt (exit code, suppressed-line count, short tail) so a quiet command never looks broken. Returns job_id, bucket_id, probe_id, initial cursor; no other stdout/stderr text is returned. Argv only; shell interpreters are denied. Prefer plain shell for tiny one-off commands whose full output you want verbatim.)text",
        R"text(Start a non-PTY argv command; bounded metadata response. No raw stdout/stderr.)text"),
    row<McpRunAndWatchParams, M::command_start_combed>(CW_TOOL(run_and_watch), {.flow = Flow::run_and_watch},
        R"text(Run a command and get its matching signals AND exit code in ONE call. Composes start + bounded wait + status so you don't poll. Pass inline `rules` (minimal: [{"pattern": "ERROR"}]) to comb the output; returns {signals, exit_code, state, receipt, complete, wait_exhausted}. A quiet command (no rule matches) returns a bounded receipt instead of an error — CW never bounces you to the shell for running a small command. Bounded: waits up to wait_ms (default 5000, max 60000) and returns up to max_signals (default 50). If `complete` is false (wait_exhausted), the command is STILL RUNNING; poll command_status with the returned job_id for the final exit_code/signals — do not treat it as finished. Argv only; shell interpreters denied. Prefer plain shell for tiny one-off commands whose full verbatim output you want.)text",
        R"text(One-shot: start a command, wait (bounded) for its rule signals + exit, return both. Quiet command returns a receipt, not an error.)text"),
    row<McpCommandStatusParams, M::command_status>(CW_TOOL(command_status), {},
        R"text(Lookup bounded counters and exit info for a previously started job. Never returns raw stream text, with one exception: when the command finished and ZERO rules matched, a bounded exit receipt (exit code, suppressed-line count, short tail) is included so a no-rule command is never silent.)text",
        R"text(Lifecycle + counters lookup for a previously started job.)text"),
    row<McpCommandOutputTailParams, M::command_output_tail>(CW_TOOL(command_output_tail), {},
        R"text(Read the last N lines of a command's captured output WITHOUT a rule. For one-off/exploratory commands whose format you don't know (df -h, docker system df): start it, then read its tail here. Bounded: 200 lines / 64 KiB, truncation-flagged. For recurring signals, define a rule instead.)text",
        R"text(Read the last N lines of a command's captured output WITHOUT a rule. For one-off/exploratory commands whose format you don't know (df -h, docker system df): start it, then read its tail here. Bounded: 200 lines / 64 KiB, truncation-flagged. For recurring signals, define a rule instead.)text"),
    row<McpBucketEventsSinceParams, M::bucket_events_since>(CW_TOOL(bucket_events_since), {},
        R"text(Cursor-based read of bucket events. Bounded by daemon caps. Filters: severity_min, kind_filter.)text",
        R"text(Cursor read of a bucket. Bounded; severity / kind filters supported.)text"),
    row<McpBucketWaitParams, M::bucket_wait>(CW_TOOL(bucket_wait), {},
        R"text(Realtime wait on a bucket. Returns a heartbeat when the timeout expires without matching events. Bounded by daemon caps.)text",
        R"text(Realtime wait on a bucket. Heartbeat returned on timeout.)text"),
    row<McpBucketSummaryParams, M::bucket_summary>(CW_TOOL(bucket_summary), {},
        R"text(Bucket counters and severity histogram. No raw stream content is returned.)text",
        R"text(Bucket counters + severity histogram. No raw stream content.)text"),
    row<McpEventContextParams, M::event_context>(CW_TOOL(event_context), {},
        R"text(Bounded context window around an event. The success body carries frames, or an empty frames list with a typed unavailable_reason when no pointer exists (NoPointer/SyntheticEvent/AnchorEvicted) -- not an error. Pointer-based; never streams.)text",
        R"text(Bounded context window around an event. Pointer-based.)text"),
    row<McpRegistrySearchParams, M::registry_search>(CW_TOOL(registry_search), {},
        R"text(Search persisted rule definitions by free-text query. Returns id, version, event_kind, severity, status, tags, and summary template. Bounded.)text",
        R"text(FTS search over persisted rule definitions. Bounded.)text"),
    row<McpRegistryGetParams, M::registry_get>(CW_TOOL(registry_get), {},
        R"text(Fetch the full rule definition by id. If version is omitted, returns the latest stored version.)text",
        R"text(Fetch a rule definition by id and optional version.)text"),
    row<McpRegistryUpsertParams, M::registry_upsert>(CW_TOOL(registry_upsert), {},
        R"text(Create a new immutable (rule_id, version+1) row from a JSON RuleDefinition string passed as `definition_json`. REQUIRED fields: id, version, kind, severity, event_kind, summary_template (+ pattern when kind=regex, or keywords when kind=keyword). NOTE: `version` is ASSIGNED by the store (monotonic, latest+1); any value you send is ignored and overwritten, and the assigned version (returned in the response) is the one registry_activate/registry_deactivate operate on. `event_kind` is the event label emitted on match (a short string, e.g. "compile_error"). `kind` is one of keyword|regex|prompt|exit_code|stream_marker|progress_collapse|dedupe|threshold|sequence|anchor|custom (only keyword and regex are live at MVP). `severity` is one of trace|debug|info|low|medium|high|critical. New rules default to status=Draft (test-only); set "status":"active" in the definition to make the rule eligible for registry_activate. Complete kind:regex example (this exact shape succeeds on the first try): definition_json = '{"id":"rust-compile-error","version":1,"kind":"regex","status":"active","severity":"high","event_kind":"compile_error","pattern":"error\\[E[0-9]+\\]","summary_template":"${line}"}'. Call registry_get to see the canonical full shape of any stored rule. Validates regex/keywords; existing versions are never mutated.)text",
        R"text(Insert a new immutable (rule_id, version+1) row from a JSON definition.)text"),
    row<McpRegistryTestParams, M::registry_test>(CW_TOOL(registry_test), {},
        R"text(Evaluate a rule against bounded sample texts. Returns matches with severity/kind/summary/captures; never persists; never echoes the input back as raw stream output.)text",
        R"text(Dry-run a rule against bounded samples; never persists, no raw stream lane.)text"),
    row<McpRegistryActivateParams, M::registry_activate>(CW_TOOL(registry_activate), {},
        R"text(Activate (rule_id, version?, scope) so every newly-started command uses the rule. scope is REQUIRED -- pass scope {kind:'global'} for the common single-agent case; an omitted scope is rejected (never silently widened to global). Already-running commands are not hot-rebound. Pattern: activate the rule (or import the `cleanup` pack via registry_import_pack), THEN start the command. To read output from a command you already started without a matching rule, use command_output_tail.)text",
        R"text(Activate (rule_id, version?) for every newly-started command.)text"),
    row<McpRegistryImportPackParams, M::registry_import_pack>(CW_TOOL(registry_import_pack), {},
        R"text(Import a curated rule pack (cargo, pytest, npm, gcc, apt, make, generic.terminal, cleanup) so you get expert signal extraction without authoring any rule JSON. CONDITIONAL scope contract: pass activate=true + scope {kind:'global'} together to make the rules live immediately for your commands (one call replaces ~6 rule-authoring calls); activate=true WITHOUT scope is rejected with a scope-required error, never silently widened to global. With activate=false (default) the pack is imported but not activated and scope is ignored. An unknown pack name returns the list of available packs.)text",
        R"text(Import a curated rule pack by name; optionally activate it in one call.)text"),
    row<McpRegistryDeactivateParams, M::registry_deactivate>(CW_TOOL(registry_deactivate), {},
        R"text(Deactivate (rule_id, version, scope). scope is REQUIRED and must match the scope used at activation (e.g. {kind:'global'}); an omitted scope is rejected. Future commands skip the rule; already-running commands keep the rules they were started with.)text",
        R"text(Deactivate (rule_id, version); future commands skip the rule.)text"),
    row<McpListLimitParams, M::registry_list_active>(CW_TOOL(registry_list_active), {},
        R"text(Snapshot of every currently-active rule. Returns id + version + severity + event_kind + tags.)text",
        R"text(Snapshot of every currently-active rule (id + version + severity).)text"),
    row<McpFileReadWindowParams, M::file_read_window>(CW_TOOL(file_read_window), {},
        R"text(Read a bounded line window from a file. Returns structured lines + pointers; never the whole file.)text",
        R"text(Bounded line/byte window read of one file. Never returns the whole file.)text"),
    row<McpFileSearchParams, M::file_search>(CW_TOOL(file_search), {},
        R"text(Search a file for a substring. Returns bounded match pointers + capped snippets only.)text",
        R"text(Bounded substring search over one file. Returns structured match pointers + capped snippets.)text"),
    row<McpFileWatchStartParams, M::file_watch_start>(CW_TOOL(file_watch_start), {},
        R"text(Start a daemon-owned file watch. Future appended content is sifted by scoped rules and emitted as structured bucket events.)text",
        R"text(Start a daemon-owned file watch bound to a bucket; emits signal only when scoped rules match.)text"),
    row<McpFileWatchStopParams, M::file_watch_stop>(CW_TOOL(file_watch_stop), {},
        R"text(Stop a previously started file watch by watch_id. Returns final counters.)text",
        R"text(Stop a previously started file watch by watch_id.)text"),
    row<NoArguments, M::file_watch_list>(CW_TOOL(file_watch_list), {},
        R"text(Snapshot of every currently-live file watch.)text",
        R"text(Snapshot of every currently-live file watch.)text"),
    row<McpPtyCommandStartParams, M::pty_command_start>(CW_TOOL(pty_command_start), {.pty = true},
        R"text(Start an interactive argv command attached to a PTY. Bounded metadata response only; never returns raw screen buffer. Shell interpreters denied.)text",
        R"text(Start an interactive non-shell argv command attached to a PTY. Bounded metadata only.)text"),
    row<McpPtyCommandWriteStdinParams, M::pty_command_write_stdin>(CW_TOOL(pty_command_write_stdin), {.pty = true},
        R"text(Write bounded UTF-8 stdin bytes to a running PTY job. Returns SecretInputDenied while a secret prompt is active; no automatic password entry.)text",
        R"text(Write bounded stdin bytes to a running PTY job. Denied while a secret prompt is active.)text"),
    row<McpPtyCommandStopParams, M::pty_command_stop>(CW_TOOL(pty_command_stop), {.pty = true},
        R"text(Stop a previously started PTY job by job_id. Returns final counters.)text",
        R"text(Stop a previously started PTY job by job_id. Returns final counters.)text"),
    row<NoArguments, M::pty_command_list>(CW_TOOL(pty_command_list), {.pty = true},
        R"text(Snapshot of every currently-live PTY job.)text",
        R"text(Snapshot of every currently-live PTY job (including secret_prompt_active).)text"),
    row<McpListLimitParams, M::runtime_state>(CW_TOOL(runtime_state), {},
        R"text(Bounded aggregate runtime snapshot across all runtimes. Read-only; never returns raw stream content.)text",
        R"text(Bounded aggregate runtime snapshot: probes, buckets, active rule scopes.)text"),
    row<McpListLimitParams, M::probe_list>(CW_TOOL(probe_list), {},
        R"text(Flat list of every live probe across command / pty / file-watch runtimes.)text",
        R"text(Flat list of every live probe across all runtimes (command / pty / file watch).)text"),
    row<McpProbeStatusParams, M::probe_status>(CW_TOOL(probe_status), {},
        R"text(Bounded per-probe lookup by probe_id. On success returns the probe descriptor; an id no runtime knows fails with an UnknownProbe error (not a success body).)text",
        R"text(Bounded per-probe lookup by probe_id. An id no runtime knows fails with an UnknownProbe error, not a success body.)text"),
    row<McpSubscriptionOpenParams, M::subscription_open>(CW_TOOL(subscription_open), {},
        R"text(Open ONE multiplexed subscription over many sources by PREDICATE (severity_min, kind allowlist, sources: all|{jobs:[..]}|{buckets:[..]}|{probes:[..]}), instead of juggling N (bucket_id, cursor) triples. Returns an opaque sub_id + boot_id (a changed boot_id across opens means the daemon restarted and all subscriptions reset). sources:all auto-joins future matching probes. A late open starts from-now (no ring replay). Then loop subscription_pull on the sub_id.)text",
        R"text(Open ONE predicate-routed subscription (severity/kind/sources) over many sources; returns an opaque sub_id + boot_id. sources:all auto-joins future probes.)text"),
    row<McpSubscriptionPullParams, M::subscription_pull>(CW_TOOL(subscription_pull), {.flow = Flow::pull},
        R"text(Pull matched events from an open subscription, multiplexed across all in-scope buckets. Blocks up to timeout_ms (default 5000, max 8000) until events arrive or the timeout elapses. Returns source-tagged events[] (bounded by max, default/cap 50) + per-source liveness[] (starting|running|exited|failed|cancelled|stopped) + lagged + truncated. An IDLE pull is SUCCESS with empty events[] + liveness (never an error). An unknown/expired sub_id returns an unknown_subscription error (re-open). Loop this for real-time-relative-to-turn delivery.)text",
        R"text(Blocking multiplexed pull of matched events + per-source liveness from a sub_id. Idle returns SUCCESS empty+liveness; unknown sub_id errors.)text"),
    row<McpSubscriptionListParams, M::subscription_list>(CW_TOOL(subscription_list), {},
        R"text(Snapshot of every open subscription: sub_id + predicate_hash + source_count + created_at_ms + last_pull_at_ms. Bounded by an optional limit (default/cap 64); truncated flags when more exist.)text",
        R"text(Bounded snapshot of open subscriptions (sub_id + predicate_hash + counters).)text"),
    row<McpSubscriptionCloseParams, M::subscription_close>(CW_TOOL(subscription_close), {},
        R"text(Close a subscription by sub_id, freeing its registry slot. Returns closed: true if it existed, false if it was already unknown (idempotent).)text",
        R"text(Close a subscription by sub_id, freeing its slot. Idempotent (closed:false if unknown).)text"),
    row<McpSubscriptionSeekParams, M::subscription_seek>(CW_TOOL(subscription_seek), {},
        R"text(Reposition a subscription's offset for one bucket (explicit re-read). The requested seq is clamped to the bucket's live range and is never an error; lagged=true means the requested events were already evicted. Unknown sub_id errors.)text",
        R"text(Reposition a subscription's offset for one bucket (explicit re-read). The requested seq is clamped to the bucket's live range (never an error); lagged flags an evicted request.)text"),
});
// clang-format on

#undef CW_TOOL

// `kToolCount` rows are required, so adding a `Tool` without a row, or a row without a `Tool`,
// fails the build.
static_assert(kRows.size() == kToolCount);
// Checks at compile time that row `i` belongs to tool `i`; this is what makes the direct indexing
// in `tool_row` correct.
static_assert(
    [] {
        for (std::size_t i = 0; i < kRows.size(); ++i)
            if (kRows[i].tool != static_cast<Tool>(i)) return false;
        return true;
    }(),
    "the rows follow the order of Tool");

}  // namespace

// Returns a view of the static table, in `Tool` order rather than name order; the table lives for
// the whole program, so the span never dangles.
std::span<const ToolRow> tool_catalog() {
    return kRows;
}

// Indexes directly, with no bounds check, so `tool` must be one of the enumerators; the
// `static_assert` above guarantees that the row found is that tool's own row.
const ToolRow& tool_row(Tool tool) {
    return kRows[static_cast<std::size_t>(tool)];
}

// A linear scan with exact, case-sensitive comparison; it returns a pointer into the static table,
// or `nullptr` for an unknown name.
const ToolRow* find_tool(std::string_view name) {
    for (const ToolRow& row : kRows)
        if (row.name == name) return &row;
    return nullptr;
}

// Returns the first row that sends `method`. For `command_start_combed`, shared by two rows, this
// is always the `command_start_combed` row, because it comes before `run_and_watch` in the table.
// A method that no row sends gives `nullptr`.
const ToolRow* tool_sending(ipc::Method method) {
    for (const ToolRow& row : kRows)
        if (row.method == method) return &row;
    return nullptr;
}

// Goes through `tool_row`, so it carries the same requirement that `tool` is a valid enumerator.
std::string_view tool_name(Tool tool) {
    return tool_row(tool).name;
}

// Converts `find_tool`'s pointer into an optional: an unknown name gives `std::nullopt`, not an
// error.
std::optional<Tool> tool_by_name(std::string_view name) {
    const ToolRow* row = find_tool(name);
    if (row == nullptr) return std::nullopt;
    return row->tool;
}

// Dispatches to the reader that `row` generated for this tool's record type, so parsing matches
// the schema published for the tool.
std::expected<ToolArguments, McpError> read_tool_arguments(Tool tool, const json::Value* arguments) {
    return tool_row(tool).read(arguments);
}

// Uses the builder generated for this tool's record type, so `arguments` must hold that record, as
// `read_tool_arguments` produces for the same tool.
std::expected<ipc::IpcRequest, McpError> tool_request(Tool tool, ToolArguments arguments) {
    return tool_row(tool).request(std::move(arguments));
}

// Calls the row's `schema` function each time, so every record gets its own schema value rather
// than sharing one.
ToolRecord tool_record(Tool tool) {
    const ToolRow& row = tool_row(tool);
    return ToolRecord{row.name, row.description, row.schema()};
}

// Builds the records in `Tool` order; the capacity is reserved up front because the count is fixed
// at `kToolCount`.
std::vector<ToolRecord> tool_records() {
    std::vector<ToolRecord> records;
    records.reserve(kToolCount);
    for (std::size_t i = 0; i < kToolCount; ++i) records.push_back(tool_record(static_cast<Tool>(i)));
    return records;
}

// Writes one tool as an object with the keys `name`, `description` and `inputSchema`, in that
// order. It uses the long description, not the summary, and dereferences `input_schema`, so the
// record must hold a schema.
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

// Sorts by name so the published list has a stable alphabetical order, independent of the order of
// `Tool`; for example, `bucket_events_since` is listed before `command_start_combed` even though
// it comes later in the table.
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
    // The result is a JSON object of the form `{"tools":[...]}`, returned as text.
    return writer.take();
}

}  // namespace cw::mcp::tools
