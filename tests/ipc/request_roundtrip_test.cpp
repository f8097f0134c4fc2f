// Every method written by the clients' writer reads back equal, in both key orders, with every option
// absent and with every option set; plus the exact bytes the programs rely on.

#include <gtest/gtest.h>

#include <string>

#include "ipc/request_envelope.h"
#include "request_text.h"

namespace cw::ipc {
namespace {

// Builds a bucket id from a fixed byte pattern with `n` as its second byte, so each `n` gives a
// distinct id. The golden bytes below show `bucket(1)` written as
// `"bkt_ab0102030405060708090a0b0c0d0e0f"`.
core::BucketId bucket(std::uint8_t n) {
    return core::BucketId(core::UuidBytes{0xab, n, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
}
// Same scheme as `bucket`, with its own fixed bytes. `job(1)` is written as
// `"job_0101fe030405060708090a0b0c0d0e0f"` in the golden output.
core::JobId job(std::uint8_t n) {
    return core::JobId(core::UuidBytes{0x01, n, 0xfe, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
}
// Probe ids use their own leading and trailing bytes, so a probe id can never equal a bucket, job
// or event id built with the same `n`.
core::ProbeId probe(std::uint8_t n) {
    return core::ProbeId(core::UuidBytes{0x77, n, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xff});
}
core::EventId event(std::uint8_t n) {
    return core::EventId(core::UuidBytes{0x55, n, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
}

// Sets only the fields this test gives values and leaves the rest at their defaults. The golden
// case shows the writer still emits status, captures, tags, redact, context_hint and examples for
// such a rule, but leaves out stream, description, pattern, keywords and rate_limit_per_min.
core::RuleDefinition minimal_rule() {
    core::RuleDefinition r;
    r.id = "t.min";
    r.version = 1;
    r.kind = core::RuleKind::Keyword;
    r.severity = core::Severity::Low;
    r.event_kind = "k";
    r.summary_template = "s";
    return r;
}

// Sets every field, most at an edge. The quote and newline in the id force escaping, and the
// version is the largest 32-bit unsigned value. Keywords is present but empty, which must stay
// apart from absent. The rate limit is zero, which is still present. The three examples cover a
// match with captures, a no-match with no stream, and a match with a null kind and no captures.
core::RuleDefinition full_rule() {
    core::RuleDefinition r;
    r.id = "t.full \"quoted\"\n";
    r.version = 4294967295u;
    r.kind = core::RuleKind::Regex;
    r.status = core::RuleStatus::Tombstoned;
    r.severity = core::Severity::Critical;
    r.event_kind = "error";
    r.stream = core::Stream::Stderr;
    r.description = "d\u00e9";
    r.pattern = "(?P<file>\\S+):(?P<line>\\d+)";
    // Present but empty. After a round trip it must still compare unequal to an absent list, or
    // the equality check below fails.
    r.keywords = std::vector<std::string>{};
    r.captures = {"file", "line"};
    r.summary_template = "${file}:${line}";
    r.tags = {"a", "b"};
    // Zero is a set value here. The writer must keep it rather than treat it as absent.
    r.rate_limit_per_min = 0;
    r.redact = {"secret"};
    // The after-lines count sits at the 32-bit maximum, so the number must survive the trip
    // without narrowing.
    r.context_hint = {3, 4294967295u};
    r.examples = {
        core::RuleExample{core::Stream::Other, "x.c:1",
                          core::RuleExampleExpect{
                              core::RuleExampleExpect::Match{"error", {{"file", "x.c"}, {"line", "1"}}}}},
        core::RuleExample{std::nullopt, "fine",
                          core::RuleExampleExpect{core::RuleExampleExpect::NoMatch{false}}},
        core::RuleExample{std::nullopt, "m",
                          core::RuleExampleExpect{core::RuleExampleExpect::Match{std::nullopt, {}}}},
    };
    return r;
}

using request_text::req;

// Holds one request per method, in `Method` order, because `expect_round_trip` checks each entry's
// index against its position. Every optional param is `{}`, and required params get plain values
// such as an empty string or cursor 0.
std::vector<IpcRequest> all_absent() {
    return {
        req<Method::system_discover>(),
        req<Method::health>(),
        req<Method::policy_status>(),
        req<Method::self_check>(),
        req<Method::bucket_events_since>({bucket(1), 0, {}, {}, {}}),
        req<Method::bucket_wait>({bucket(1), 7, {}, {}, {}, {}}),
        req<Method::bucket_summary>({bucket(2)}),
        req<Method::event_context>({bucket(1), event(1), {}, {}, {}}),
        req<Method::command_start_combed>({{}, {}, {}, {}, {}, {}, {}, {}}),
        req<Method::command_status>({job(1)}),
        req<Method::command_output_tail>({job(1)}),
        req<Method::registry_search>({"", {}}),
        req<Method::registry_get>({"r", {}}),
        req<Method::registry_upsert>({minimal_rule()}),
        req<Method::registry_test>({"r", {}, {}}),
        req<Method::registry_activate>({"r", {}, {}}),
        req<Method::registry_import_pack>({"apt", false, {}}),
        req<Method::registry_deactivate>({"r", 0, {}}),
        req<Method::registry_list_active>({}),
        req<Method::file_read_window>({"", {}, {}, {}}),
        req<Method::file_search>({"/p", "", {}, {}, {}}),
        req<Method::file_watch_start>({"/var/log/x", {}, {}, {}, {}}),
        req<Method::file_watch_stop>({job(9)}),
        req<Method::file_watch_list>(),
        req<Method::pty_command_start>({{}, {}, {}, {}, {}, {}, {}, {}, {}}),
        req<Method::pty_command_write_stdin>({job(1), ""}),
        req<Method::pty_command_stop>({job(1)}),
        req<Method::pty_command_list>(),
        req<Method::runtime_state>({}),
        req<Method::probe_list>({}),
        req<Method::probe_status>({probe(1)}),
        req<Method::audit_since>({0, {}, {}, {}}),
        req<Method::subscription_open>({}),
        req<Method::subscription_pull>({"", {}, {}}),
        req<Method::subscription_list>({}),
        req<Method::subscription_close>({"s"}),
        req<Method::subscription_seek>({"s", bucket(3), 0}),
        req<Method::shutdown>(),
    };
}

// Holds the same methods in the same order as `all_absent`, now with every optional param given.
// Many values sit at type limits: the 64-bit and 32-bit maximums, zero, empty strings, and text
// needing escapes.
std::vector<IpcRequest> all_set() {
    // Used for cursors and limits, to check that the full 64-bit range survives decimal text both
    // ways.
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Holds an empty name and value, and the name `"A"` twice with a tab in one value. Order and
    // duplicates of the pairs must come back unchanged.
    const EnvPairs env = {{"A", "1"}, {"", ""}, {"A", "x\ty"}};
    const BucketConfig cfg{100, 60};
    return {
        req<Method::system_discover>(),
        req<Method::health>(),
        req<Method::policy_status>(),
        req<Method::self_check>(),
        req<Method::bucket_events_since>({bucket(1), max, core::Severity::Trace, "", max}),
        req<Method::bucket_wait>({bucket(1), 7, core::Severity::High, "build", 5, max}),
        req<Method::bucket_summary>({bucket(2)}),
        req<Method::event_context>({bucket(1), event(1), 0, 4294967295u, max}),
        req<Method::command_start_combed>({EnvironmentSpec{EnvironmentSpec::WslDistro{"Ubuntu"}},
                                           {"cargo", "build", "--release", "\u00fc\"\\"},
                                           "/work/x y",
                                           env,
                                           cfg,
                                           {minimal_rule(), full_rule()},
                                           1500,
                                           "tag"}),
        req<Method::command_status>({job(1)}),
        req<Method::command_output_tail>({job(1), 0, 4294967295u}),
        req<Method::registry_search>({"q \"x\"", 0}),
        req<Method::registry_get>({"r", 0}),
        req<Method::registry_upsert>({full_rule()}),
        req<Method::registry_test>({"r", 3, {{"line", core::Stream::Stderr}, {"", std::nullopt}}}),
        req<Method::registry_activate>({"r", 2, ActivationScope{ActivationScope::Bucket{bucket(5)}}}),
        req<Method::registry_import_pack>({"apt", true, ActivationScope{ActivationScope::Global{}}}),
        req<Method::registry_deactivate>({"r", 9, ActivationScope{ActivationScope::Probe{probe(4)}}}),
        req<Method::registry_list_active>({max}),
        req<Method::file_read_window>({"/a/b", max, 4294967295u, max}),
        req<Method::file_search>({"/p", "needle", false, 1, 2}),
        req<Method::file_watch_start>({"/var/log/x", cfg, {minimal_rule()}, true, "w"}),
        req<Method::file_watch_stop>({job(9)}),
        req<Method::file_watch_list>(),
        req<Method::pty_command_start>({EnvironmentSpec{EnvironmentSpec::SshHost{""}},
                                        {"sh"},
                                        "/",
                                        env,
                                        cfg,
                                        {full_rule()},
                                        65535,
                                        0,
                                        "p"}),
        req<Method::pty_command_write_stdin>({job(1), "ls\n"}),
        req<Method::pty_command_stop>({job(1)}),
        req<Method::pty_command_list>(),
        req<Method::runtime_state>({0}),
        req<Method::probe_list>({3}),
        req<Method::probe_status>({probe(1)}),
        req<Method::audit_since>({max, "command_start", "deny", 10}),
        req<Method::subscription_open>(
            {{core::Severity::Medium, std::vector<std::string>{"a", "b"},
              SubscriptionSourceSel{SubscriptionSourceSel::Jobs{{job(1), job(1), job(2)}}}, "t"}}),
        req<Method::subscription_pull>({"0190-x", max, 0}),
        req<Method::subscription_list>({max}),
        req<Method::subscription_close>({"s"}),
        req<Method::subscription_seek>({"s", bucket(3), max}),
        req<Method::shutdown>(),
    };
}

/// {"correlation_id":N,"request":{"method":"m","params":P}} -> the same with params before method.
std::string with_params_first(const std::string& bytes, std::string_view method) {
    // Finds where the method name is written. The search text includes the closing quote so that
    // one method name that prefixes another cannot match.
    const std::string head = std::string(R"("request":{"method":")") + std::string(method) + "\"";
    const auto at = bytes.find(head);
    EXPECT_NE(at, std::string::npos);
    const std::string prefix = bytes.substr(0, at);
    std::string rest = bytes.substr(at + head.size());
    // Only a method with params has `,"params":` right after its name. For any other method the
    // bytes are already in the only order there is.
    if (rest.rfind(",\"params\":", 0) != 0) return bytes;  // unit method: nothing to move
    // Ten is the length of `,"params":`, and the final 2 drops the two closing braces of the
    // request and the envelope. For example, a rest of `,"params":{"x":1}}}` gives a params value
    // of `{"x":1}`.
    const std::string params = rest.substr(10, rest.size() - 10 - 2);
    // Rebuilds the envelope with params before method. The correlation id and its key stay as the
    // writer put them.
    return prefix + R"("request":{"params":)" + params + R"(,"method":")" + std::string(method) + "\"}}";
}

// Checks each request three ways. It encodes with correlation id i+1 and decodes to an equal
// request. It decodes again from the key-swapped text. It re-encodes the decoded request and
// expects byte-identical output, so the writer is deterministic and reading drops nothing the
// writer needs.
void expect_round_trip(const std::vector<IpcRequest>& requests) {
    // Requires one entry per method, so a method added to `Method` without a row here fails.
    ASSERT_EQ(requests.size(), kMethodCount);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const IpcRequest& r = requests[i];
        // A row placed in the wrong slot fails here, naming the position, instead of showing up as
        // a confusing mismatch later.
        ASSERT_EQ(r.index(), i) << "table out of order at " << i;
        auto bytes = RequestEnvelope::encode(i + 1, r);
        ASSERT_TRUE(bytes) << r.name();
        auto back = RequestEnvelope::decode(*bytes);
        // On a decode failure, prints the reader's error and the exact bytes that failed.
        ASSERT_TRUE(back) << r.name() << ": " << back.error().display() << "\n" << *bytes;
        EXPECT_EQ(back->correlation_id, i + 1);
        EXPECT_EQ(back->request, r) << *bytes;
        const std::string swapped = with_params_first(*bytes, r.name());
        // Reading must not depend on the writer's key order: params may come before the method
        // name.
        auto back2 = RequestEnvelope::decode(swapped);
        ASSERT_TRUE(back2) << r.name() << ": " << back2.error().display() << "\n" << swapped;
        EXPECT_EQ(back2->request, r) << swapped;
        // Re-encoding the decoded request must give the first bytes again, which catches fields
        // read into a different but equal-comparing form.
        auto again = RequestEnvelope::encode(i + 1, back->request);
        EXPECT_EQ(again, bytes);
    }
}

TEST(RequestRoundTrip, EveryMethodWithEveryOptionAbsent) {
    expect_round_trip(all_absent());
}
TEST(RequestRoundTrip, EveryMethodWithEveryOptionSet) {
    expect_round_trip(all_set());
}

// Ids may arrive in upper-case hex or as braced, hyphenated groups after the prefix. Both must
// read as the same id, and the writer must send back only the canonical lower-case form.
TEST(RequestRoundTrip, IdsInOtherFormsReadAsTheSameIdAndAreWrittenCanonically) {
    // The canonical text is the four-character prefix `"bkt_"` followed by 32 lower-case hex
    // digits, as the golden bytes show.
    const std::string lower = bucket(0xcd).to_string();
    std::string upper = lower;
    // Starting at index 4 keeps the prefix lower case and upper-cases only the hex digits.
    for (std::size_t i = 4; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    const std::string hex = lower.substr(4);
    // Splits the 32 hex digits into groups of 8, 4, 4, 4 and 12, joined by hyphens inside braces
    // after the prefix.
    const std::string hyphenated = "bkt_{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" +
                                   hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20) + "}";
    for (const std::string& text : {upper, hyphenated}) {
        auto env = RequestEnvelope::decode(
            R"({"correlation_id":1,"request":{"method":"bucket_summary","params":{"bucket_id":")" + text +
            R"("}}})");
        ASSERT_TRUE(env) << env.error().display();
        EXPECT_EQ(env->request.params<Method::bucket_summary>().bucket_id, bucket(0xcd));
        // Whatever form was read, encoding writes the lower-case canonical text.
        EXPECT_NE(RequestEnvelope::encode(1, env->request)->find(lower), std::string::npos);
    }
}

// Pairs a request and its correlation id with the exact bytes the writer must produce for them.
struct RequestGolden {
    IpcRequest request;
    std::uint64_t id;
    std::string_view bytes;
};

TEST(RequestWriter, GoldenBytes) {
    core::RuleDefinition rule = minimal_rule();
    // The first example has no stream and a bare `Match`, written as `"kind":null,"captures":{}`.
    // The second `NoMatch` is written as `"match":false`, with its stream first.
    rule.examples = {
        core::RuleExample{std::nullopt, "in", core::RuleExampleExpect{core::RuleExampleExpect::Match{}}},
        core::RuleExample{core::Stream::Stdout, "no",
                          core::RuleExampleExpect{core::RuleExampleExpect::NoMatch{false}}}};
    const std::vector<RequestGolden> cases = {
        {req<Method::health>(), 0, kHealthProbePayload},
        {req<Method::shutdown>(), 0, kShutdownPayload},
        {req<Method::probe_list>({}), 3,
         R"({"correlation_id":3,"request":{"method":"probe_list","params":{}}})"},
        {req<Method::subscription_list>({}), 1,
         R"({"correlation_id":1,"request":{"method":"subscription_list","params":{}}})"},
        {req<Method::command_output_tail>({job(1)}), 1,
         R"({"correlation_id":1,"request":{"method":"command_output_tail","params":{"job_id":"job_0101fe030405060708090a0b0c0d0e0f","max_lines":50,"max_bytes":65536}}})"},
        {req<Method::subscription_open>({}), 2,
         R"({"correlation_id":2,"request":{"method":"subscription_open","params":{"predicate":{"sources":{"kind":"all"}}}}})"},
        {req<Method::bucket_wait>({bucket(1), 7, {}, {}, {}, {}}), 4,
         R"({"correlation_id":4,"request":{"method":"bucket_wait","params":{"bucket_id":"bkt_ab0102030405060708090a0b0c0d0e0f","cursor":7}}})"},
        {req<Method::command_start_combed>({{}, {"echo", "a\u0001\"b"}, {}, {}, {}, {}, {}, {}}), 5,
         R"({"correlation_id":5,"request":{"method":"command_start_combed","params":{"argv":["echo","a\u0001\"b"]}}})"},
        // optional booleans: left out when none, written when given (false too)
        {req<Method::file_search>({"/p", "q", {}, {}, {}}), 8,
         R"({"correlation_id":8,"request":{"method":"file_search","params":{"path":"/p","query":"q"}}})"},
        {req<Method::file_search>({"/p", "q", false, {}, {}}), 8,
         R"({"correlation_id":8,"request":{"method":"file_search","params":{"path":"/p","query":"q","case_insensitive":false}}})"},
        {req<Method::file_watch_start>({"/l", {}, {}, {}, {}}), 9,
         R"({"correlation_id":9,"request":{"method":"file_watch_start","params":{"path":"/l"}}})"},
        {req<Method::file_watch_start>({"/l", {}, {}, false, {}}), 9,
         R"({"correlation_id":9,"request":{"method":"file_watch_start","params":{"path":"/l","follow_from_beginning":false}}})"},
        {req<Method::registry_import_pack>({"npm", false, {}}), 6,
         R"({"correlation_id":6,"request":{"method":"registry_import_pack","params":{"pack":"npm","activate":false}}})"},
        {req<Method::registry_upsert>({rule}), 7,
         R"({"correlation_id":7,"request":{"method":"registry_upsert","params":{"definition":{"id":"t.min","version":1,"kind":"keyword","status":"draft","severity":"low","event_kind":"k","captures":[],"summary_template":"s","tags":[],"redact":[],"context_hint":{"before_lines":0,"after_lines":0},"examples":[{"input":"in","expect":{"kind":null,"captures":{}}},{"stream":"stdout","input":"no","expect":{"match":false}}]}}}})"},
    };
    // Compares whole strings, so any extra key, missing default or change in key order fails.
    for (const auto& c : cases) {
        auto bytes = RequestEnvelope::encode(c.id, c.request);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes, c.bytes);
    }
    // Pins the lengths of the two fixed payloads. Since the loop above compares them with encoded
    // output, the writer must give these lengths too.
    EXPECT_EQ(kHealthProbePayload.size(), 50u);
    EXPECT_EQ(kShutdownPayload.size(), 52u);
}

// A path holding a byte that can never occur in UTF-8 must make encoding fail with this message,
// rather than being written lossily.
TEST(RequestWriter, PathThatIsNotUtf8IsNotWritten) {
    auto r = req<Method::file_read_window>({std::filesystem::path(std::string("/tmp/\xff")), {}, {}, {}});
    auto bytes = RequestEnvelope::encode(1, r);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace cw::ipc
