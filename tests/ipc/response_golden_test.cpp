/*
 * Pins the exact JSON text of every response variant and of signal events, and checks that each
 * text reads back equal and writes again unchanged. Ids are filled with one repeated byte, and the
 * macros `J`, `B`, `P`, `E`, `F` and `R` hold their quoted text, so expected strings are built by
 * joining literals at compile time. `goldens()` pairs each response with its text, and the main
 * test fails if any variant index lacks an entry. Further tests cover events with defaults and a
 * sparse pointer, the largest correlation id through a frame, escaping in error messages, a reply
 * that cannot be written, tolerant reading of envelopes, and the table of error-code words.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "ipc/codecs.h"
#include "ipc/frame_codec.h"
#include "ipc/result.h"
#include "json/reader.h"

namespace cw::ipc {
namespace {

// Fills all 16 id bytes with one value, so an id's text is its prefix followed by that byte's two
// hex digits repeated 16 times, as the macros below show.
template <class Id>
Id id_of(std::uint8_t byte) {
    core::UuidBytes bytes;
    bytes.fill(byte);
    return Id(bytes);
}

// Each id kind uses a different byte, so an id written into the wrong field shows up as a wrong
// digit run in the text.
const auto kJob = id_of<core::JobId>(0x11);
const auto kBucket = id_of<core::BucketId>(0x22);
const auto kProbe = id_of<core::ProbeId>(0x33);
const auto kEvent = id_of<core::EventId>(0x44);
const auto kFrame = id_of<core::FrameId>(0x55);
const auto kRule = id_of<core::RuleId>(0x66);
// Defined as quoted string literals so they can sit next to raw strings and join at compile time.
// They are `#undef`ed at the end of the file.
#define J "\"job_11111111111111111111111111111111\""
#define B "\"bkt_22222222222222222222222222222222\""
#define P "\"prb_33333333333333333333333333333333\""
#define E "\"evt_44444444444444444444444444444444\""
#define F "\"frm_55555555555555555555555555555555\""
#define R "\"rul_66666666666666666666666666666666\""

// A whole-second time, so every event built from it writes its timestamp with no fraction.
const core::Timestamp kTime = core::Timestamp::from_civil(2026, 1, 2, 3, 4, 5);

// Sets only the required fields. Rule, job id, captures, pointer, tags, count, first and last
// seen, and suppressed are all left out, and `kMinimalEvent` has no keys for them.
core::SignalEvent minimal_event() {
    core::SignalEvent event;
    event.event_id = kEvent;
    event.bucket_id = kBucket;
    event.seq = 7;
    event.timestamp = kTime;
    event.severity = core::Severity::High;
    event.kind = "error";
    event.summary = "boom";
    event.source = {kProbe, core::SourceType::Process, core::Stream::Stderr, std::nullopt};
    return event;
}
const std::string kMinimalEvent =
    R"({"event_id":)" E R"(,"bucket_id":)" B R"(,"seq":7,"timestamp":"2026-01-02T03:04:05Z",)"
    R"("severity":"high","kind":"error","summary":"boom","source":{"probe_id":)" P
    R"(,"source_type":"process","stream":"stderr"}})";

// Builds on `minimal_event` and sets every optional field. Captures are given `"z"` before `"a"`,
// and the expected text keeps that order.
core::SignalEvent full_event() {
    core::SignalEvent event = minimal_event();
    event.rule = core::RuleRef{kRule, 3};
    event.source.job_id = kJob;
    event.captures = core::CaptureMap{{"z", "1"}, {"a", "2"}};
    // The field given `std::nullopt` has no key in `kFullEvent`, while the pointer's other fields
    // are written.
    event.pointer = core::SourcePointer{kFrame, 12, 100, std::nullopt, core::Stream::Stderr, true};
    event.pointer_unavailable_reason = "anchor_evicted";
    // An empty but present tag list is written as `[]`, unlike the minimal event where the key is
    // absent.
    event.tags = std::vector<std::string>{};
    event.count = 2;
    // 120,000,000 ns is written as `.12Z`, with trailing zeros dropped. The 1 ns below is written
    // as `.000000001Z`, keeping all nine digits.
    event.first_seen = core::Timestamp::from_unix(kTime.unix_seconds(), 120'000'000);
    event.last_seen = core::Timestamp::from_unix(kTime.unix_seconds(), 1);
    event.suppressed = true;
    return event;
}
const std::string kFullEvent =
    R"({"event_id":)" E R"(,"bucket_id":)" B
    R"(,"seq":7,"timestamp":"2026-01-02T03:04:05Z","severity":"high",)"
    R"("kind":"error","summary":"boom","rule":{"id":)" R R"(,"version":3},"source":{"probe_id":)" P
    R"(,"source_type":"process","stream":"stderr","job_id":)" J R"(},"captures":{"z":"1","a":"2"},)"
    R"("pointer":{"frame_id":)" F
    R"(,"line":12,"byte_start":100,"stream":"stderr","context_available":true},)"
    R"("pointer_unavailable_reason":"anchor_evicted","tags":[],"count":2,"first_seen":"2026-01-02T03:04:05.12Z",)"
    R"("last_seen":"2026-01-02T03:04:05.000000001Z","suppressed":true})";

// Uses fixed counters 1 to 6 so every entry shares `kProbeEntryPrefix`. Only the path and the
// liveness vary between entries.
ProbeListEntry probe_entry(std::optional<std::filesystem::path> path, core::Liveness liveness) {
    return ProbeListEntry{
        ProbeKind::FileWatch, kJob, kBucket, kProbe, 1, 2, 3, 4, 5, 6, false, std::move(path),
        std::move(liveness)};
}
// Ends with a comma because path and liveness follow. Each golden appends those two keys and the
// closing brace.
const std::string kProbeEntryPrefix =
    R"({"kind":"file_watch","job_id":)" J R"(,"bucket_id":)" B R"(,"probe_id":)" P
    R"(,"frames_total":1,"events_emitted":2,"frames_suppressed":3,)"
    R"("frames_suppressed_progress":4,"frames_suppressed_dedupe":5,)"
    R"("secret_prompts_total":6,"secret_prompt_active":false,)";

// A rule with status Active and no optional fields. Its golden shows which keys are written even
// when empty.
core::RuleDefinition bare_rule() {
    core::RuleDefinition rule;
    rule.id = "t.rule";
    rule.version = 2;
    rule.kind = core::RuleKind::Keyword;
    rule.status = core::RuleStatus::Active;
    rule.severity = core::Severity::Low;
    rule.event_kind = "warn";
    rule.summary_template = "s";
    return rule;
}

// Gives each case a name, used only in failure messages, together with the response and its exact
// expected text.
struct Golden {
    std::string name;
    IpcResponse response;
    std::string json;
};

// Covers every response variant at least once, some twice to show a key written as `null` versus
// left out. Health writes `idle_secs` as `null`. Import writes `failed` only when non-empty.
// Context leaves out both reason keys when they are none. An audit row and a subscription summary
// leave out unset optionals. A failed liveness writes `code` and `signal` as `null`. Shutdown is
// written with method `"shutdown_ack"`.
std::vector<Golden> goldens() {
    using L = core::Liveness;
    // Starts from `bare_rule` and sets every optional field, so the `"get rich"` golden shows each
    // key's place in the definition.
    core::RuleDefinition rich = bare_rule();
    rich.stream = core::Stream::Stdout;
    rich.description = "d";
    rich.pattern = "p";
    rich.keywords = std::vector<std::string>{"k"};
    rich.captures = {"c"};
    rich.tags = {"t"};
    rich.rate_limit_per_min = 9;
    rich.redact = {"r"};
    rich.context_hint = {1, 2};
    rich.examples = {
        core::RuleExample{std::nullopt, "in", {core::RuleExampleExpect::NoMatch{false}}},
        core::RuleExample{core::Stream::Stderr,
                          "x",
                          {core::RuleExampleExpect::Match{std::nullopt, core::CaptureMap{{"b", "1"}}}}}};
    // Reused by the deactivate golden. A job scope writes its kind and then the job id.
    const std::string scope_job = R"({"kind":"job","job_id":)" J "}";
    return {
        {"discover", DiscoverResponse{"0.1.46", "2025-11-25", "RepoOnly", {"a", "b"}},
         R"({"method":"system_discover","version":"0.1.46","mcp_spec":"2025-11-25","policy_profile":"RepoOnly","methods":["a","b"]})"},
        {"health none", HealthResponse{5, std::nullopt},
         R"({"method":"health","uptime_secs":5,"idle_secs":null})"},
        {"health", HealthResponse{5, 2}, R"({"method":"health","uptime_secs":5,"idle_secs":2})"},
        {"policy", PolicyStatusResponse{"RepoOnly", 7, 14, 65536, 200},
         R"({"method":"policy_status","profile":"RepoOnly","commands_deny_count":7,"default_deny_path_suffix_count":14,"file_window_bytes":65536,"bucket_read_limit":200})"},
        {"self check", SelfCheckResponse{"a\nb", 0},
         R"({"method":"self_check","report":"a\nb","failures":0})"},
        {"events since", BucketEventsSinceResponse{kBucket, 1, 7, true, 4, {minimal_event(), full_event()}},
         R"({"method":"bucket_events_since","bucket_id":)" B
         R"(,"cursor_in":1,"next_cursor":7,"has_more":true,"dropped_count":4,"events":[)" +
             kMinimalEvent + "," + kFullEvent + "]}"},
        {"wait heartbeat", BucketWaitResponse{kBucket, 3, 3, true, 0, {}},
         R"({"method":"bucket_wait","bucket_id":)" B
         R"(,"cursor_in":3,"next_cursor":3,"heartbeat":true,"dropped_count":0,"events":[]})"},
        {"summary", BucketSummaryResponse{kBucket, 1, 9, 8, 0, {1, 2, 3, 4, 5, 6, 7}},
         R"({"method":"bucket_summary","bucket_id":)" B
         R"(,"head_seq":1,"tail_seq":9,"event_count":8,"dropped_count":0,"by_severity":{"trace":1,"debug":2,"info":3,"low":4,"medium":5,"high":6,"critical":7}})"},
        {"context none",
         EventContextResponse{kBucket, kEvent, false, std::nullopt, std::nullopt, {}, 0, false},
         R"({"method":"event_context","bucket_id":)" B R"(,"event_id":)" E
         R"(,"anchor_missing":false,"frames":[],"total_bytes":0,"truncated":false})"},
        {"context reason",
         EventContextResponse{kBucket,
                              kEvent,
                              true,
                              core::PointerUnavailableReason::AnchorEvicted,
                              "gone",
                              {IpcContextFrame{kProbe, kFrame, core::Stream::Stdout, std::nullopt, "t"}},
                              1,
                              true},
         R"({"method":"event_context","bucket_id":)" B R"(,"event_id":)" E
         R"(,"anchor_missing":true,"unavailable_reason":"anchor_evicted","pointer_unavailable_reason":"gone","frames":[{"probe_id":)" P
         R"(,"frame_id":)" F
         R"(,"stream":"stdout","line":null,"text":"t"}],"total_bytes":1,"truncated":true})"},
        {"command start", CommandStartResponse{kJob, kBucket, kProbe, 0},
         R"({"method":"command_start_combed","job_id":)" J R"(,"bucket_id":)" B R"(,"probe_id":)" P
         R"(,"cursor":0})"},
        {"status nulls",
         CommandStatusResponse{kJob, kBucket, kProbe, core::JobState::Running, 1, 2, 3, 4, 5, 6, 7, 8,
                               std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         R"({"method":"command_status","job_id":)" J R"(,"bucket_id":)" B R"(,"probe_id":)" P
         R"(,"state":"running","frames_total":1,"frames_stdout":2,"frames_stderr":3,"bytes_total":4,"events_emitted":5,"frames_suppressed":6,"frames_suppressed_progress":7,"frames_suppressed_dedupe":8,"exit_code":null,"signal":null,"duration_ms":null,"receipt":null})"},
        {"status ended",
         CommandStatusResponse{kJob, kBucket, kProbe, core::JobState::Failed, 0, 0, 0, 0, 0, 0, 0, 0, -3,
                               "SIGKILL", 12, CommandReceipt{std::nullopt, 4, {"l"}, true}},
         R"({"method":"command_status","job_id":)" J R"(,"bucket_id":)" B R"(,"probe_id":)" P
         R"(,"state":"failed","frames_total":0,"frames_stdout":0,"frames_stderr":0,"bytes_total":0,"events_emitted":0,"frames_suppressed":0,"frames_suppressed_progress":0,"frames_suppressed_dedupe":0,"exit_code":-3,"signal":"SIGKILL","duration_ms":12,"receipt":{"exit_code":null,"lines_suppressed":4,"tail":["l"],"tail_incomplete":true}})"},
        {"tail", CommandOutputTailResponse{kJob, {"a", "b"}, 2, false, true, 9},
         R"({"method":"command_output_tail","job_id":)" J
         R"(,"lines":["a","b"],"returned_lines":2,"truncated_lines":false,"truncated_bytes":true,"evicted_frames":9})"},
        {"search",
         RegistrySearchResponse{{RegistrySearchHit{
             "r", 1, "k", "s", {"t"}, core::Severity::Critical, core::RuleStatus::Deprecated}}},
         R"({"method":"registry_search","hits":[{"rule_id":"r","version":1,"event_kind":"k","summary_template":"s","tags":["t"],"severity":"critical","status":"deprecated"}]})"},
        {"get bare", RegistryGetResponse{bare_rule()},
         R"({"method":"registry_get","definition":{"id":"t.rule","version":2,"kind":"keyword","status":"active","severity":"low","event_kind":"warn","captures":[],"summary_template":"s","tags":[],"redact":[],"context_hint":{"before_lines":0,"after_lines":0},"examples":[]}})"},
        {"get rich", RegistryGetResponse{rich},
         R"({"method":"registry_get","definition":{"id":"t.rule","version":2,"kind":"keyword","status":"active","severity":"low","event_kind":"warn","stream":"stdout","description":"d","pattern":"p","keywords":["k"],"captures":["c"],"summary_template":"s","tags":["t"],"rate_limit_per_min":9,"redact":["r"],"context_hint":{"before_lines":1,"after_lines":2},"examples":[{"input":"in","expect":{"match":false}},{"stream":"stderr","input":"x","expect":{"kind":null,"captures":{"b":"1"}}}]}})"},
        {"upsert", RegistryUpsertResponse{"r", 4},
         R"({"method":"registry_upsert","rule_id":"r","version":4})"},
        {"test",
         RegistryTestResponse{
             {RegistryTestMatch{0, core::Severity::Info, "k", "s", {{"b", "2"}, {"a", "1"}}}}, 3},
         R"({"method":"registry_test","matches":[{"sample_index":0,"severity":"info","kind":"k","summary":"s","captures":{"a":"1","b":"2"}}],"truncated_bytes":3})"},
        {"activate global", RegistryActivateResponse{"r", 1, false, {core::ActivationScope::Global{}}, 2},
         R"({"method":"registry_activate","rule_id":"r","version":1,"was_already_active":false,"scope":{"kind":"global"},"jobs_rebound":2})"},
        {"import none failed", RegistryImportPackResponse{"apt", {"a"}, {}, {"a"}, {}},
         R"({"method":"registry_import_pack","pack":"apt","imported":["a"],"skipped":[],"activated":["a"]})"},
        {"import failed",
         RegistryImportPackResponse{
             "apt", {}, {}, {}, {RegistryImportFailure{"x", "bad"}, RegistryImportFailure{"y", "worse"}}},
         R"({"method":"registry_import_pack","pack":"apt","imported":[],"skipped":[],"activated":[],"failed":[{"rule_id":"x","reason":"bad"},{"rule_id":"y","reason":"worse"}]})"},
        {"deactivate job", RegistryDeactivateResponse{"r", 1, true, {core::ActivationScope::Job{kJob}}, 0},
         R"({"method":"registry_deactivate","rule_id":"r","version":1,"was_deactivated":true,"scope":)" +
             scope_job + R"(,"jobs_rebound":0})"},
        {"list active",
         RegistryListActiveResponse{
             {RegistryActiveEntry{
                 "r", 1, core::Severity::Medium, "k", {}, {core::ActivationScope::Probe{kProbe}}}},
             false},
         R"({"method":"registry_list_active","entries":[{"rule_id":"r","version":1,"severity":"medium","event_kind":"k","tags":[],"scope":{"kind":"probe","probe_id":)" P
         R"(}}],"truncated":false})"},
        {"read window",
         FileReadWindowResponse{"/tmp/f", {FileLine{1, 0, "x"}}, 2, false, 2}, R"({"method":"file_read_window","path":"/tmp/f","lines":[{"line":1,"byte_offset":0,"text":"x"}],"file_bytes":2,"truncated":false,"next_byte_offset":2})"},
        {"search file", FileSearchResponse{"/tmp/f", {FileSearchMatch{3, 8, "s"}}, true, 10},
         R"({"method":"file_search","path":"/tmp/f","matches":[{"line":3,"byte_offset":8,"snippet":"s"}],"truncated":true,"bytes_scanned":10})"},
        {"watch start", FileWatchStartResponse{kJob, kBucket, kProbe, 0},
         R"({"method":"file_watch_start","watch_id":)" J R"(,"bucket_id":)" B R"(,"probe_id":)" P
         R"(,"cursor":0})"},
        {"watch stop", FileWatchStopResponse{kJob, kBucket, 1, 2, 3},
         R"({"method":"file_watch_stop","watch_id":)" J R"(,"bucket_id":)" B
         R"(,"frames_total":1,"events_emitted":2,"bytes_total":3})"},
        {"watch list", FileWatchListResponse{{FileWatchListEntry{kJob, kBucket, kProbe, "/l", 1, 2, 3}}},
         R"({"method":"file_watch_list","entries":[{"watch_id":)" J R"(,"bucket_id":)" B R"(,"probe_id":)" P
         R"(,"path":"/l","frames_total":1,"events_emitted":2,"bytes_total":3}]})"},
        {"pty start", PtyCommandStartResponse{kJob, kBucket, kProbe, 1},
         R"({"method":"pty_command_start","job_id":)" J R"(,"bucket_id":)" B R"(,"probe_id":)" P
         R"(,"cursor":1})"},
        {"pty stdin", PtyCommandWriteStdinResponse{kJob, 4, true},
         R"({"method":"pty_command_write_stdin","job_id":)" J
         R"(,"bytes_written":4,"secret_prompt_active":true})"},
        {"pty stop", PtyCommandStopResponse{kJob, kBucket, 1, 2, 3, 4, 5},
         R"({"method":"pty_command_stop","job_id":)" J R"(,"bucket_id":)" B
         R"(,"frames_total":1,"events_emitted":2,"bytes_total":3,"stdin_bytes_written":4,"secret_prompts_total":5})"},
        {"pty list",
         PtyCommandListResponse{{PtyCommandListEntry{kJob, kBucket, kProbe, {"sh"}, 1, 2, 3, 4, 5, false}}},
         R"({"method":"pty_command_list","entries":[{"job_id":)" J R"(,"bucket_id":)" B R"(,"probe_id":)" P
         R"(,"argv":["sh"],"frames_total":1,"events_emitted":2,"bytes_total":3,"stdin_bytes_written":4,"secret_prompts_total":5,"secret_prompt_active":false}]})"},
        {"runtime state",
         RuntimeStateResponse{1,
                              0,
                              2,
                              3,
                              1,
                              {probe_entry(std::nullopt, L{L::Running{}})},
                              {RuntimeBucketSummary{kBucket, 1, 2, 2, 0}},
                              {RuntimeActiveRule{"r", 1, "k", {core::ActivationScope::Bucket{kBucket}}}},
                              false,
                              true,
                              false},
         R"({"method":"runtime_state","command_jobs":1,"pty_jobs":0,"file_watches":2,"bucket_count":3,"active_rules_count":1,"probes":[)" +
             kProbeEntryPrefix +
             R"("path":null,"liveness":{"state":"running"}}],"buckets":[{"bucket_id":)" B
             R"(,"head_seq":1,"tail_seq":2,"event_count":2,"dropped_count":0}],"active_rules":[{"rule_id":"r","version":1,"event_kind":"k","scope":{"kind":"bucket","bucket_id":)" B
             R"(}}],"probes_truncated":false,"buckets_truncated":true,"active_rules_truncated":false})"},
        {"probe list",
         ProbeListResponse{
             {probe_entry("/var/log/x", L{L::Failed{}}), probe_entry(std::nullopt, L{L::Exited{-2}}),
              probe_entry(std::nullopt, L{L::Dropped{9}})},
             false},
         R"({"method":"probe_list","probes":[)" + kProbeEntryPrefix +
             R"("path":"/var/log/x","liveness":{"state":"failed","code":null,"signal":null}},)" +
             kProbeEntryPrefix + R"("path":null,"liveness":{"state":"exited","code":-2}},)" +
             kProbeEntryPrefix +
             R"("path":null,"liveness":{"state":"dropped","count":9}}],"truncated":false})"},
        {"probe status", ProbeStatusResponse{probe_entry(std::nullopt, L{L::Stopped{}})},
         R"({"method":"probe_status","probe":)" + kProbeEntryPrefix +
             R"("path":null,"liveness":{"state":"stopped"}}})"},
        {"audit",
         AuditSinceResponse{0,
                            2,
                            {AuditRowWire{1, "2026-01-02T03:04:05Z", "a", "s", "info", {}, {}, {}, {}},
                             AuditRowWire{2, "t", "a", "s", "deny", "p", "r", "ipc", R"({"k":"v"})"}}},
         R"({"method":"audit_since","cursor_in":0,"next_cursor":2,"rows":[{"audit_id":1,"timestamp":"2026-01-02T03:04:05Z","action":"a","subject":"s","decision":"info"},{"audit_id":2,"timestamp":"t","action":"a","subject":"s","decision":"deny","profile":"p","reason":"r","actor":"ipc","metadata_json":"{\"k\":\"v\"}"}]})"},
        {"sub open", SubscriptionOpenResponse{"s1", "b1", "h", 10, 2},
         R"({"method":"subscription_open","sub_id":"s1","boot_id":"b1","predicate_hash":"h","created_at_ms":10,"matched_sources":2})"},
        {"sub pull",
         SubscriptionPullResponse{{SubscriptionEvent{kBucket, std::nullopt, 7, minimal_event()}},
                                  {SourceLiveness{kBucket, std::nullopt, std::nullopt, L{L::Cancelled{}}},
                                   SourceLiveness{kBucket, kJob, kProbe, L{L::Starting{}}}},
                                  true,
                                  false},
         R"({"method":"subscription_pull","events":[{"bucket_id":)" B R"(,"seq":7,"event":)" + kMinimalEvent +
             R"(}],"liveness":[{"bucket_id":)" B R"(,"liveness":{"state":"cancelled"}},{"bucket_id":)" B
             R"(,"job_id":)" J R"(,"probe_id":)" P
             R"(,"liveness":{"state":"starting"}}],"lagged":true,"truncated":false})"},
        {"sub list",
         SubscriptionListResponse{
             {SubscriptionSummary{"s1", "h", 1, 10, std::nullopt}, SubscriptionSummary{"s2", "h", 0, 11, 12}},
             false},
         R"({"method":"subscription_list","subscriptions":[{"sub_id":"s1","predicate_hash":"h","source_count":1,"created_at_ms":10},{"sub_id":"s2","predicate_hash":"h","source_count":0,"created_at_ms":11,"last_pull_at_ms":12}],"truncated":false})"},
        {"sub close", SubscriptionCloseResponse{true}, R"({"method":"subscription_close","closed":true})"},
        {"sub seek", SubscriptionSeekResponse{5, false},
         R"({"method":"subscription_seek","clamped_seq":5,"lagged":false})"},
        {"shutdown", ShutdownAck{true}, R"({"method":"shutdown_ack","draining":true})"},
    };
}

// Writes one response with the wire options and fails the current test if the writer reports an
// error, then hands back the text.
std::string written(const IpcResponse& response) {
    json::Writer out(wire_write_options());
    serialize_response(out, response);
    EXPECT_FALSE(out.error());
    return out.take();
}

// Runs each golden three ways: write it and compare with the text, parse the text and read it back
// to an equal response, then write the read response and get the same text. `seen` records which
// variant indexes have a golden.
TEST(ResponseGolden, EveryRecordWritesItsKeysInOrderAndReadsBack) {
    std::vector<bool> seen(kResponseVariantCount, false);
    for (const auto& golden : goldens()) {
        seen[golden.response.index()] = true;
        EXPECT_EQ(written(golden.response), golden.json) << golden.name;
        // Reading starts from the golden text, not from written output, so a writer bug cannot
        // hide a reader bug.
        auto value = json::parse(golden.json);
        ASSERT_TRUE(value) << golden.name;
        auto read = read_response(*value);
        ASSERT_TRUE(read) << golden.name << ": " << read.error().message;
        EXPECT_TRUE(*read == golden.response) << golden.name;
        // Writing what was read must give the same text again, which catches fields that read into
        // a form that compares equal but writes differently.
        EXPECT_EQ(written(*read), golden.json) << golden.name;
    }
    // Any response variant added without a golden fails here, naming its index.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "no golden for variant " << i;
}

// Writing the minimal event gives exactly `kMinimalEvent`. Reading it back gives count 1 and
// suppressed false, so absent keys read as these values, and they match a default-built event.
TEST(ResponseGolden, MinimalEventRestoresDefaults) {
    auto json = signal_event_json(minimal_event());
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, kMinimalEvent);
    auto value = json::parse(kMinimalEvent);
    auto event = json::decode_value<core::SignalEvent>(*value);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->count, 1u);
    EXPECT_FALSE(event->suppressed);
    EXPECT_EQ(*event, minimal_event());
}

// A pointer with only its frame id has nothing between "frame_id" and "context_available"; the
// largest correlation id survives the trip through a frame.
TEST(ResponseGolden, SparsePointerAndLargestCorrelationId) {
    core::SignalEvent event = minimal_event();
    event.pointer =
        core::SourcePointer{kFrame, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false};
    // Drops the final closing brace of the minimal text and appends the pointer, which writes only
    // its frame id and `context_available`.
    const std::string expected = kMinimalEvent.substr(0, kMinimalEvent.size() - 1) +
                                 R"(,"pointer":{"frame_id":)" F R"(,"context_available":false}})";
    auto json = signal_event_json(event);
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, expected);
    auto value = json::parse(expected);
    ASSERT_TRUE(value);
    // Reading must restore each `nullopt` pointer field as absent, or the events compare unequal.
    EXPECT_EQ(json::decode_value<core::SignalEvent>(*value), event);

    // The largest 64-bit value, so the correlation id must travel as a full decimal number without
    // rounding.
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    auto frame = encode_response_frame({largest, HealthResponse{1, 0}});
    ASSERT_TRUE(frame);
    // Both the full decimal id and the result tag `"ok"` must appear in the frame text.
    EXPECT_NE(frame->find(R"({"correlation_id":18446744073709551615,"result":{"kind":"ok")"),
              std::string::npos);
    // Skips the first four bytes of the frame and decodes the rest as the JSON payload.
    auto back = decode_response_payload(std::string_view(*frame).substr(4));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->correlation_id, largest);
    EXPECT_EQ(std::get<HealthResponse>(*back->result), (HealthResponse{1, 0}));
}

TEST(ResponseEnvelopeJson, ErrorMessageEscapingAndUtf8) {
    ResponseEnvelope envelope{
        9, std::unexpected(IpcError{IpcErrorCode::PathDenied, "q\" b\\ \b\t\n\f\r \x01\x1f é \xff end"})};
    EXPECT_EQ(
        *response_envelope_json(envelope),
        "{\"correlation_id\":9,\"result\":{\"kind\":\"err\",\"error\":{\"code\":\"path_denied\",\"message\":"
        "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f \xc3\xa9 \xef\xbf\xbd end\"}}}");
}

// A timestamp whose year has more than four digits cannot be written. The whole reply then fails
// with an Internal error whose message starts with `"serialize: "`, instead of producing partial
// text.
TEST(ResponseEnvelopeJson, OutOfRangeTimestampFailsTheReply) {
    core::SignalEvent event = minimal_event();
    event.timestamp = core::Timestamp::from_civil(10000, 1, 1);
    auto json = response_envelope_json({1, BucketWaitResponse{kBucket, 0, 0, false, 0, {event}}});
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().code, IpcErrorCode::Internal);
    EXPECT_EQ(json.error().message.rfind("serialize: ", 0), 0u);
}

// The first case has envelope keys in any order and unknown keys at each level, and it reads. The
// second has an unknown key inside the error, and it reads. The rest are rejected: an unknown code
// word, an unknown result kind, a health response missing `uptime_secs`, an unknown method, and an
// envelope with no correlation_id.
TEST(ResponseEnvelopeRead, TagsAnywhereUnknownKeysAndBadWords) {
    struct Case {
        std::string json;
        bool readable;
    };
    const Case cases[] = {
        {R"({"result":{"response":{"idle_secs":null,"x":[1],"uptime_secs":2,"method":"health"},"kind":"ok","y":{}},"correlation_id":4,"z":0})",
         true},
        {R"({"correlation_id":4,"result":{"kind":"err","error":{"code":"shutting_down","message":"m","extra":1}}})",
         true},
        {R"({"correlation_id":4,"result":{"kind":"err","error":{"code":"no_such_code","message":"m"}}})",
         false},
        {R"({"correlation_id":4,"result":{"kind":"maybe"}})", false},
        {R"({"correlation_id":4,"result":{"kind":"ok","response":{"method":"health"}}})", false},
        {R"({"correlation_id":4,"result":{"kind":"ok","response":{"method":"nope"}}})", false},
        {R"({"result":{"kind":"ok","response":{"method":"shutdown_ack","draining":true}}})", false},
    };
    for (const auto& c : cases) {
        auto envelope = decode_response_payload(c.json);
        EXPECT_EQ(envelope.has_value(), c.readable) << c.json << (envelope ? "" : " -> " + envelope.error());
    }
    // The readable cases must also read the right values, not just succeed: correlation id 4 and a
    // health response with idle_secs null.
    auto health = decode_response_payload(cases[0].json);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->correlation_id, 4u);
    EXPECT_EQ(std::get<HealthResponse>(*health->result), (HealthResponse{2, std::nullopt}));
    EXPECT_EQ(decode_response_payload(cases[1].json)->result.error().code, IpcErrorCode::ShuttingDown);
}

// The table has 28 words in enum order. The word is snake case, while the name matches the
// enumerator.
TEST(ErrorCodes, WordsAndNamesInOrder) {
    EXPECT_EQ(kIpcErrorCodeWords.size(), 28u);
    EXPECT_EQ(error_code_word(IpcErrorCode::FrameTooLarge), "frame_too_large");
    EXPECT_EQ(error_code_word(IpcErrorCode::ShuttingDown), "shutting_down");
    EXPECT_EQ(error_code_name(IpcErrorCode::SubscriptionLimitExceeded), "SubscriptionLimitExceeded");
    // Each word must map back to the enum value at its own index, so the word table and the enum
    // cannot drift apart.
    for (std::size_t i = 0; i < kIpcErrorCodeCount; ++i) {
        EXPECT_EQ(error_code_from_word(kIpcErrorCodeWords[i]), static_cast<IpcErrorCode>(i));
    }
    // Only the snake-case word is accepted when reading. The enumerator name is rejected.
    EXPECT_EQ(error_code_from_word("FrameTooLarge"), std::nullopt);
}

}  // namespace
}  // namespace cw::ipc

// The id texts end with this file: a unity build compiles the next test file right after it.
#undef J
#undef B
#undef P
#undef E
#undef F
#undef R
