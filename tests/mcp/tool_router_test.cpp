// The tool bodies against a scripted daemon: what each sends, how each shapes its reply, and the
// frame's errors (ensure first, then conversion, then the mapped or mismatched reply).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>
#include "ipc/request_envelope.h"
#include "json/record.h"
#include "mcp/tool_fake_daemon.h"
#include "mcp/tools/catalogue.h"
#include "mcp/tools/tool_result.h"
#include "mcp/tools/unavailable.h"

namespace cw::mcp {
namespace {

using test::FakeAdapter;

constexpr std::string_view kJob = "job_0190a1b2c3d4e5f60718293a4b5c6d7e";
constexpr std::string_view kBucket = "bkt_0190a1b2c3d4e5f60718293a4b5c6d7f";
constexpr std::string_view kProbe = "prb_0190a1b2c3d4e5f60718293a4b5c6d80";

// Replaces every occurrence of each placeholder, searching again from the start after each
// replace; none of the substituted ids holds a `$`, so a replacement never creates a new mark. For
// example `{"job_id":"$JOB"}` becomes `{"job_id":"job_0190a1b2c3d4e5f60718293a4b5c6d7e"}`.
std::string ids(std::string text) {
    auto put = [&](std::string_view mark, std::string_view id) {
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
            text.replace(at, mark.size(), id);
        }
    };
    put("$JOB", kJob);
    put("$BKT", kBucket);
    put("$PRB", kProbe);
    // The adapter's own directory, which a command without `cwd` is sent with.
    put("$CWD", std::filesystem::current_path().string());
    return text;
}

// The whole request is encoded as wire JSON and compared as text, so the member order the encoder
// writes is part of what the cases pin.
std::string params_text(const ipc::IpcRequest& request) {
    return json::encode(request);
}

// One row per tool: arguments go in, the request text and the tool's result text are compared byte
// for byte after placeholder substitution.
struct ShapeCase {
    std::string_view tool;
    std::string_view arguments;
    std::string_view sent;   // the request as the wire writes it
    std::string_view reply;  // the daemon's answer, wire JSON
    std::string_view result;
};

class ToolShapes : public ::testing::TestWithParam<ShapeCase> {};

// One scripted reply, one call, and exactly one request sent.
TEST_P(ToolShapes, SendsItsRequestAndShapesTheReply) {
    const ShapeCase& c = GetParam();
    FakeAdapter adapter;
    adapter.script_reply(ids(std::string(c.reply)));
    auto outcome = adapter.call(std::string(c.tool), ids(std::string(c.arguments)));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(*outcome, ids(std::string(c.result)));
    // With the default already-running status the call is the only exchange; no health probe comes
    // before it.
    ASSERT_EQ(adapter.sent().size(), 1u);
    EXPECT_EQ(params_text(adapter.sent()[0]), ids(std::string(c.sent)));
}

// Tools without params send a bare {"method":...} and drop their arguments, as health, self_check
// with null and file_watch_list show; others fill defaults: cwd for command_start_combed,
// max_lines 50 and max_bytes 65536 for command_output_tail, activate false for
// registry_import_pack. Results lose the method member, sort keys by bytes and may add or drop
// members: health adds ok and drops idle_secs, event_context adds two null reasons,
// registry_import_pack adds failed. runtime_state keeps the reply's order. Tool names become test
// names, so gtest refuses a tool that appears twice.
INSTANTIATE_TEST_SUITE_P(
    Frame, ToolShapes,
    ::testing::Values(
        ShapeCase{"health", R"({"anything":[1]})", R"({"method":"health"})",
                  R"({"method":"health","uptime_secs":42,"idle_secs":7})", R"({"ok":true,"uptime_secs":42})"},
        ShapeCase{"policy_status", "{}", R"({"method":"policy_status"})",
                  R"({"method":"policy_status","profile":"dev","commands_deny_count":3,)"
                  R"("default_deny_path_suffix_count":9,"file_window_bytes":65536,"bucket_read_limit":200})",
                  R"({"bucket_read_limit":200,"commands_deny_count":3,"default_deny_path_suffix_count":9,)"
                  R"("file_window_bytes":65536,"profile":"dev"})"},
        ShapeCase{"self_check", "null", R"({"method":"self_check"})",
                  R"({"method":"self_check","report":"ok","failures":0})", R"({"failures":0,"report":"ok"})"},
        ShapeCase{"command_start_combed", R"({"argv":["make"],"tag":"t"})",
                  R"({"method":"command_start_combed","params":{"argv":["make"],"cwd":"$CWD","tag":"t"}})",
                  R"({"method":"command_start_combed","job_id":"$JOB","bucket_id":"$BKT","probe_id":"$PRB",)"
                  R"("cursor":0})",
                  R"({"bucket_id":"$BKT","cursor":0,"job_id":"$JOB","probe_id":"$PRB"})"},
        ShapeCase{
            "command_status", R"({"job_id":"$JOB"})",
            R"({"method":"command_status","params":{"job_id":"$JOB"}})",
            R"({"method":"command_status","job_id":"$JOB","bucket_id":"$BKT","probe_id":"$PRB",)"
            R"("state":"exited","frames_total":2,"frames_stdout":1,"frames_stderr":1,"bytes_total":20,)"
            R"("events_emitted":1,"frames_suppressed":0,"frames_suppressed_progress":0,)"
            R"("frames_suppressed_dedupe":0,"exit_code":-1,"signal":null,"duration_ms":12,)"
            R"("receipt":{"exit_code":-1,"lines_suppressed":0,"tail":["a","b"],"tail_incomplete":false}})",
            R"({"bucket_id":"$BKT","bytes_total":20,"duration_ms":12,"events_emitted":1,"exit_code":-1,)"
            R"("frames_stderr":1,"frames_stdout":1,"frames_suppressed":0,"frames_suppressed_dedupe":0,)"
            R"("frames_suppressed_progress":0,"frames_total":2,"job_id":"$JOB","probe_id":"$PRB",)"
            R"("receipt":{"exit_code":-1,"lines_suppressed":0,"tail":["a","b"],"tail_incomplete":false},)"
            R"("signal":null,"state":"exited"})"},
        ShapeCase{
            "command_output_tail", R"({"job_id":"$JOB"})",
            R"({"method":"command_output_tail","params":{"job_id":"$JOB","max_lines":50,"max_bytes":65536}})",
            R"({"method":"command_output_tail","job_id":"$JOB","lines":["x"],"returned_lines":1,)"
            R"("truncated_lines":false,"truncated_bytes":false,"evicted_frames":0})",
            R"({"evicted_frames":0,"job_id":"$JOB","lines":["x"],"returned_lines":1,)"
            R"("truncated_bytes":false,"truncated_lines":false})"},
        ShapeCase{
            "bucket_wait", R"({"bucket_id":"$BKT","cursor":3,"timeout_ms":1000})",
            R"({"method":"bucket_wait","params":{"bucket_id":"$BKT","cursor":3,"timeout_ms":1000}})",
            R"({"method":"bucket_wait","bucket_id":"$BKT","cursor_in":3,"next_cursor":3,"heartbeat":true,)"
            R"("dropped_count":0,"events":[]})",
            R"({"bucket_id":"$BKT","cursor_in":3,"dropped_count":0,"events":[],"heartbeat":true,)"
            R"("next_cursor":3})"},
        ShapeCase{
            "bucket_summary", R"({"bucket_id":"$BKT"})",
            R"({"method":"bucket_summary","params":{"bucket_id":"$BKT"}})",
            R"({"method":"bucket_summary","bucket_id":"$BKT","head_seq":1,"tail_seq":4,"event_count":4,)"
            R"("dropped_count":0,"by_severity":{"trace":0,"debug":0,"info":1,"low":0,"medium":0,)"
            R"("high":3,"critical":0}})",
            R"({"bucket_id":"$BKT","by_severity":{"critical":0,"debug":0,"high":3,"info":1,"low":0,)"
            R"("medium":0,"trace":0},"dropped_count":0,"event_count":4,"head_seq":1,"tail_seq":4})"},
        ShapeCase{
            "event_context", R"({"bucket_id":"$BKT","event_id":"evt_0190a1b2c3d4e5f60718293a4b5c6d81"})",
            R"({"method":"event_context","params":{"bucket_id":"$BKT",)"
            R"("event_id":"evt_0190a1b2c3d4e5f60718293a4b5c6d81"}})",
            R"({"method":"event_context","bucket_id":"$BKT","event_id":"evt_0190a1b2c3d4e5f60718293a4b5c6d81",)"
            R"("anchor_missing":false,"frames":[{"probe_id":"$PRB",)"
            R"("frame_id":"frm_0190a1b2c3d4e5f60718293a4b5c6d82","stream":"stderr","line":null,"text":"e"}],)"
            R"("total_bytes":1,"truncated":false})",
            R"({"anchor_missing":false,"bucket_id":"$BKT","event_id":"evt_0190a1b2c3d4e5f60718293a4b5c6d81",)"
            R"("frames":[{"frame_id":"frm_0190a1b2c3d4e5f60718293a4b5c6d82","line":null,"probe_id":"$PRB",)"
            R"("stream":"stderr","text":"e"}],"pointer_unavailable_reason":null,"total_bytes":1,)"
            R"("truncated":false,"unavailable_reason":null})"},
        ShapeCase{"registry_import_pack", R"({"pack":"rust"})",
                  R"({"method":"registry_import_pack","params":{"pack":"rust","activate":false}})",
                  R"({"method":"registry_import_pack","pack":"rust","imported":["b","a"],"skipped":[],)"
                  R"("activated":[]})",
                  R"({"activated":[],"failed":[],"imported":["b","a"],"pack":"rust","skipped":[]})"},
        ShapeCase{
            "registry_activate", R"({"rule_id":"r","scope":{"kind":"bucket","bucket_id":"$BKT"}})",
            R"({"method":"registry_activate","params":{"rule_id":"r",)"
            R"("scope":{"kind":"bucket","bucket_id":"$BKT"}}})",
            R"({"method":"registry_activate","rule_id":"r","version":2,"was_already_active":false,)"
            R"("scope":{"kind":"bucket","bucket_id":"$BKT"},"jobs_rebound":1})",
            R"({"jobs_rebound":1,"rule_id":"r","scope":{"bucket_id":"$BKT","kind":"bucket"},"version":2,)"
            R"("was_already_active":false})"},
        ShapeCase{
            "runtime_state", R"({"limit":0})", R"({"method":"runtime_state","params":{"limit":0}})",
            R"({"method":"runtime_state","command_jobs":1,"pty_jobs":0,"file_watches":0,"bucket_count":1,)"
            R"("active_rules_count":0,"probes":[{"kind":"command","job_id":"$JOB","bucket_id":"$BKT",)"
            R"("probe_id":"$PRB","frames_total":1,"events_emitted":0,"frames_suppressed":0,)"
            R"("frames_suppressed_progress":0,"frames_suppressed_dedupe":0,"secret_prompts_total":0,)"
            R"("secret_prompt_active":false,"path":null,"liveness":{"state":"exited","code":-1}}],)"
            R"("buckets":[],"active_rules":[],"probes_truncated":false,"buckets_truncated":false,)"
            R"("active_rules_truncated":false})",
            R"({"command_jobs":1,"pty_jobs":0,"file_watches":0,"bucket_count":1,"active_rules_count":0,)"
            R"("probes":[{"kind":"command","job_id":"$JOB","bucket_id":"$BKT","probe_id":"$PRB",)"
            R"("frames_total":1,"events_emitted":0,"frames_suppressed":0,"frames_suppressed_progress":0,)"
            R"("frames_suppressed_dedupe":0,"secret_prompts_total":0,"secret_prompt_active":false,)"
            R"("path":null,"liveness":{"state":"exited","code":-1}}],"buckets":[],"active_rules":[],)"
            R"("probes_truncated":false,"buckets_truncated":false,"active_rules_truncated":false})"},
        ShapeCase{
            "probe_status", R"({"probe_id":"$PRB"})",
            R"({"method":"probe_status","params":{"probe_id":"$PRB"}})",
            R"({"method":"probe_status","probe":{"kind":"command","job_id":"$JOB","bucket_id":"$BKT",)"
            R"("probe_id":"$PRB","frames_total":1,"events_emitted":0,"frames_suppressed":0,)"
            R"("frames_suppressed_progress":0,"frames_suppressed_dedupe":0,"secret_prompts_total":0,)"
            R"("secret_prompt_active":false,"path":null,)"
            R"("liveness":{"state":"failed","code":null,"signal":"SIGKILL"}}})",
            R"({"probe":{"bucket_id":"$BKT","events_emitted":0,"frames_suppressed":0,)"
            R"("frames_suppressed_dedupe":0,"frames_suppressed_progress":0,"frames_total":1,"job_id":"$JOB",)"
            R"("kind":"command","liveness":{"code":null,"signal":"SIGKILL","state":"failed"},"path":null,)"
            R"("probe_id":"$PRB","secret_prompt_active":false,"secret_prompts_total":0}})"},
        ShapeCase{
            "subscription_list", "{}", R"({"method":"subscription_list","params":{}})",
            R"({"method":"subscription_list","subscriptions":[{"sub_id":"s","predicate_hash":"h",)"
            R"("source_count":1,"created_at_ms":5}],"truncated":false})",
            R"({"subscriptions":[{"created_at_ms":5,"predicate_hash":"h","source_count":1,"sub_id":"s"}],)"
            R"("truncated":false})"},
        // Keys are ordered by their bytes, not by their escaped text: `a"q` before `a#b`.
        ShapeCase{
            "bucket_events_since", R"({"bucket_id":"$BKT","cursor":0})",
            R"({"method":"bucket_events_since","params":{"bucket_id":"$BKT","cursor":0}})",
            R"({"method":"bucket_events_since","bucket_id":"$BKT","cursor_in":0,"next_cursor":1,)"
            R"("has_more":false,"dropped_count":0,"events":[{"event_id":"evt_0190a1b2c3d4e5f60718293a4b5c6d81",)"
            R"("bucket_id":"$BKT","seq":1,"timestamp":"2026-01-01T00:00:00Z","severity":"high",)"
            R"("kind":"compile_error","summary":"s\t\u00e9","rule":{"id":"rul_0190a1b2c3d4e5f60718293a4b5c6d7e","version":2},)"
            R"("source":{"probe_id":"$PRB","source_type":"process","stream":"stderr"},)"
            R"("captures":{"zeta":"1","a\"q":"2","a#b":"3","A":"4","\u00e9":"5","":"6"},)"
            R"("pointer":{"frame_id":"frm_0190a1b2c3d4e5f60718293a4b5c6d82","line":3,"byte_start":0,)"
            R"("byte_end":9,"stream":"stderr","context_available":true},"tags":["b","a"],"count":2}]})",
            R"({"bucket_id":"$BKT","cursor_in":0,"dropped_count":0,"events":[{"bucket_id":"$BKT",)"
            R"("captures":{"":"6","A":"4","a\"q":"2","a#b":"3","zeta":"1","é":"5"},"count":2,)"
            R"("event_id":"evt_0190a1b2c3d4e5f60718293a4b5c6d81","kind":"compile_error",)"
            R"("pointer":{"byte_end":9,"byte_start":0,"context_available":true,)"
            R"("frame_id":"frm_0190a1b2c3d4e5f60718293a4b5c6d82","line":3,"stream":"stderr"},)"
            R"("rule":{"id":"rul_0190a1b2c3d4e5f60718293a4b5c6d7e","version":2},"seq":1,"severity":"high",)"
            R"("source":{"probe_id":"$PRB","source_type":"process","stream":"stderr"},"summary":"s\té",)"
            R"("tags":["b","a"],"timestamp":"2026-01-01T00:00:00Z"}],"has_more":false,"next_cursor":1})"},
        ShapeCase{"file_watch_list", R"({"ignored":true})", R"({"method":"file_watch_list"})",
                  R"({"method":"file_watch_list","entries":[]})", R"({"entries":[]})"}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.tool); });

// Each case runs on a fresh adapter; a case with no reply must fail before anything is sent, and
// one with a reply must fail after its single exchange.
TEST(ToolFrame, RefusalsAndMismatches) {
    struct Case {
        std::string_view tool;
        std::string_view arguments;
        std::optional<ipc::IpcResult> reply;  // none: nothing may be sent
        std::int64_t code;
        std::string_view message;
    };
    // Unknown tools, wrongly typed fields and unparsable ids fail with -32602 and send nothing; a
    // watch_id holding a bucket id is refused too, with its text left unchecked. A health reply to
    // self_check is a method mismatch, -32603. Daemon refusals keep the code in brackets:
    // UnknownJob maps to -32602, UnsupportedPlatform to -32603.
    const std::vector<Case> cases = {
        {"no_such_tool", "{}", std::nullopt, -32602, "tool not found"},
        {"command_status", R"({"job_id":123})", std::nullopt, -32602,
         "failed to deserialize parameters: invalid type: integer `123`, expected a string"},
        {"pty_command_write_stdin", R"({"job_id":"123","bytes":"x"})", std::nullopt, -32602,
         "job_id: could not parse identifier '123': missing '_' separator"},
        {"file_watch_stop", R"({"watch_id":"$BKT"})", std::nullopt, -32602, ""},
        {"self_check", "{}", test::reply(R"({"method":"health","uptime_secs":1,"idle_secs":null})"), -32603,
         "daemon returned a response that did not match the request method"},
        {"command_status", R"({"job_id":"$JOB"})",
         test::refusal(ipc::IpcErrorCode::UnknownJob, "unknown job"), -32602,
         "daemon ipc error [UnknownJob]: unknown job"},
        {"pty_command_list", "{}",
         test::refusal(ipc::IpcErrorCode::UnsupportedPlatform, "PTY command runtime is not available"),
         -32603, "daemon ipc error [UnsupportedPlatform]: PTY command runtime is not available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        FakeAdapter adapter;
        if (c.reply) adapter.script_result(*c.reply);
        auto outcome = adapter.call(std::string(c.tool), ids(std::string(c.arguments)));
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().code, c.code);
        // An empty expected message leaves the text unchecked, as for the file_watch_stop case.
        if (!c.message.empty()) {
            EXPECT_EQ(outcome.error().message, c.message);
        }
        // The sent count tells where the failure happened: 1 only when the request reached the
        // daemon.
        EXPECT_EQ(adapter.sent().size(), c.reply ? 1u : 0u);
    }
}

// sort_members reorders every object by key bytes, nested ones too, keeps the element order of
// arrays, keeps duplicate keys in their original order ("a":2 before "a":4), and passes scalars
// through unchanged.
TEST(ResultText, EveryObjectTakesItsMembersInKeyByteOrder) {
    // Members added to an object when its key is missing; a key that is present keeps its own
    // value, as "a":"kept" shows.
    const tools::DefaultMember defaults[] = {{"reason", "null"}, {"a", "[]"}};
    struct Case {
        std::string_view text;
        std::string_view sorted;
        bool with_defaults = false;
    };
    const Case cases[] = {
        {R"({"b":1,"a":{"d":[{"y":2,"x":1}],"c":null}})", R"({"a":{"c":null,"d":[{"x":1,"y":2}]},"b":1})"},
        {R"([{"b":"}","a":"{"},[],{},"x"])", R"([{"a":"{","b":"}"},[],{},"x"])"},
        {R"({"ab":1,"a":2,"b":3,"a":4})", R"({"a":2,"a":4,"ab":1,"b":3})"},
        {R"({"a\u0001":1,"a":2,"\"":3})", R"({"\"":3,"a":2,"a\u0001":1})"},
        {R"({"z":true,"a":"kept"})", R"({"a":"kept","reason":null,"z":true})", true},
        {"{}", R"({"a":[],"reason":null})", true},
        {"-1.5e3", "-1.5e3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // An empty span adds no defaults.
        auto sorted = tools::sort_members(
            c.text, c.with_defaults ? std::span(defaults) : std::span<const tools::DefaultMember>());
        ASSERT_TRUE(sorted.has_value()) << sorted.error();
        EXPECT_EQ(*sorted, c.sorted);
    }
    // An unterminated object is an error; called with the text alone, it is checked with no
    // defaults.
    EXPECT_FALSE(tools::sort_members(R"({"a":1)").has_value());
}

// An unavailable status after a startup attempt that timed out at 10012 ms; the empty last_error
// is reported as null in the expected details.
supervisor::Unavailable down() {
    supervisor::Unavailable status;
    status.endpoint = supervisor::EndpointKind::windows_pipe("cw-test");
    status.last_error = "";
    status.startup_attempted = true;
    status.startup_elapsed_ms = 10012;
    status.reason = supervisor::EnsureError::StartupTimeout;
    return status;
}

// A down status makes every call re-probe with health first, and an unreachable daemon is reported
// before the arguments are parsed.
TEST(ToolFrame, UnreachableDaemonIsReportedBeforeAnyArgumentCheck) {
    FakeAdapter adapter{down()};
    // The re-probe finds nobody (the script is empty), so a malformed id is never looked at.
    auto outcome = adapter.call("command_status", R"({"job_id":"not-an-id"})");
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code, -32603);
    EXPECT_EQ(outcome.error().message, "daemon_unavailable");
    ASSERT_TRUE(outcome.error().data.has_value());
    // Keys are sorted for the comparison; the diagnostics nest the endpoint as kind plus name,
    // with log_path null because the status carries none.
    EXPECT_EQ(json::to_text(*outcome.error().data, {.sort_keys = true}),
              R"({"code":"daemon_unavailable","details":{"diagnostics":{"endpoint":{"kind":"windows_pipe",)"
              R"("name":"cw-test"},"last_error":null,"log_path":null,"startup_attempted":true,)"
              R"("startup_elapsed_ms":10012},"reason":"startup_timeout","status":"unavailable"},)"
              R"("message":"cinderwickd is not reachable"})");
    // The only exchange is the re-probe, which the empty script refuses.
    ASSERT_EQ(adapter.sent().size(), 1u);
    EXPECT_EQ(adapter.sent()[0].method(), ipc::Method::health);

    // The daemon is back: one re-probe, then the call itself; later calls skip the probe.
    adapter.script_reply(R"({"method":"health","uptime_secs":3,"idle_secs":null})");
    adapter.script_reply(R"({"method":"health","uptime_secs":3,"idle_secs":null})");
    adapter.script_reply(R"({"method":"health","uptime_secs":4,"idle_secs":null})");
    EXPECT_EQ(*adapter.call("health"), R"({"ok":true,"uptime_secs":3})");
    EXPECT_EQ(*adapter.call("health"), R"({"ok":true,"uptime_secs":4})");
    EXPECT_EQ(adapter.sent().size(), 4u);
}

// Started reports log path, endpoint and pid; AlreadyRunning reports endpoint and a null pid with
// no log_path. A socket endpoint shows its path, a pipe its name.
TEST(ToolFrame, UnavailableDetailsOfTheOtherStatuses) {
    supervisor::Started started{"/state/logs/cinderwickd.log",
                                supervisor::EndpointKind::unix_socket("/s.sock"), 4242};
    EXPECT_EQ(json::to_text(*tools::daemon_unavailable_error(started).data, {.sort_keys = true}),
              R"({"code":"daemon_unavailable","details":{"endpoint":{"kind":"unix_socket","path":"/s.sock"},)"
              R"("log_path":"/state/logs/cinderwickd.log","pid":4242,"status":"started"},)"
              R"("message":"cinderwickd is not reachable"})");
    supervisor::AlreadyRunning running{supervisor::EndpointKind::windows_pipe("p"), std::nullopt};
    EXPECT_EQ(json::to_text(*tools::daemon_unavailable_error(running).data, {.sort_keys = true}),
              R"({"code":"daemon_unavailable","details":{"endpoint":{"kind":"windows_pipe","name":"p"},)"
              R"("pid":null,"status":"already_running"},"message":"cinderwickd is not reachable"})");
}

// system_discover succeeds whether or not the daemon answers and ignores its arguments; with the
// daemon down it reports why and marks the tools that need it.
TEST(SystemDiscover, ReportsTheDaemonOrWhyNotAndNeverFails) {
    FakeAdapter down_adapter{down()};
    auto absent = down_adapter.call("system_discover", R"({"whatever":1})");
    ASSERT_TRUE(absent.has_value());
    auto value = json::parse(*absent).value();
    // Only the prefix is pinned: the refused connect is reported as an Internal ipc error whose
    // text goes on after "transport: ".
    EXPECT_TRUE(absent->starts_with(
        R"({"adapter_version":"0.1.46","mcp_spec":"2025-11-25","daemon_available":false,"daemon":null,)"
        R"("daemon_error":"daemon ipc error [Internal]: transport: )"));
    // find returns a pointer, dereferenced on the assumption that the tools member is present.
    const auto& entries = value.find("tools")->as_array();
    ASSERT_EQ(entries.size(), tools::kToolCount);
    // The first entry is system_discover itself, which needs no daemon and stays available.
    EXPECT_EQ(json::to_text(entries[0]),
              R"({"name":"system_discover","status":"live","description":"Return adapter version, MCP spec, )"
              R"(policy profile, tool catalogue.","requires_daemon":false,"available":true,)"
              R"("unavailable_reason":null})");
    // Entries are counted by their reason text: 4 name the PTY runtime and 32 the missing daemon.
    int pty = 0, daemon_down = 0;
    for (const auto& entry : entries) {
        const auto& reason = *entry.find("unavailable_reason");
        if (reason.is_string() && reason.as_string().starts_with("PTY runtime")) ++pty;
        if (reason.is_string() && reason.as_string() == "daemon_unavailable") ++daemon_down;
    }
    EXPECT_EQ(pty, 4);
    EXPECT_EQ(daemon_down, 32);

    FakeAdapter up;
    // The daemon's reply is shown under "daemon" without its method member, in the reply's own
    // order, and daemon_error turns null.
    up.script_reply(R"({"method":"system_discover","version":"0.1.46","mcp_spec":"2025-11-25",)"
                    R"("policy_profile":"dev","methods":["system_discover"]})");
    auto present = up.call("system_discover");
    ASSERT_TRUE(present.has_value());
    // A substring check, so the members around this run are not pinned.
    EXPECT_NE(present->find(R"("daemon_available":true,"daemon":{"version":"0.1.46","mcp_spec":)"
                            R"("2025-11-25","policy_profile":"dev","methods":["system_discover"]},)"
                            R"("daemon_error":null,)"),
              std::string::npos);
    auto entries_up = json::parse(*present).value().find("tools")->as_array();
    // With the daemon up, 33 entries are available.
    EXPECT_EQ(std::count_if(entries_up.begin(), entries_up.end(),
                            [](const json::Value& e) { return e.find("available")->as_bool(); }),
              33);
}

}  // namespace
}  // namespace cw::mcp
