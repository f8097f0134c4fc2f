// What accepted params read as: absence words, defaults, array forms, enumeration and tagged shapes, the
// untagged expectation; each case on both paths (params after and before the method).

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "ipc/request_envelope.h"
#include "json/linear_growth.h"
#include "request_text.h"

namespace cw::ipc {
namespace {

using request_text::method_first;
using request_text::params_first;
using request_text::req;
using request_text::sub;

// Parses the shared bucket identifier text into the value the expected requests hold. It then
// compares equal to what the decoder reads from the same text that sub places in the params.
core::BucketId bkt() {
    return *core::BucketId::parse(request_text::kBkt);
}
// Does the same as bkt() for the shared job identifier used by {j}.
core::JobId job() {
    return *core::JobId::parse(request_text::kJob);
}

// One accepted shape: a method, its params text, and the request that both frame orders must
// decode to.
struct ReadCase {
    std::string_view method;
    std::string params;
    IpcRequest expected;
};

// Builds the definition that rule_json_with_expect's text should decode to. It sets the same id,
// version, kind, severity, event_kind and summary template, leaves every other field at its
// default, and adds one example whose first member is empty, whose input is "i" and whose
// expectation is the given one.
core::RuleDefinition rule_with_example(core::RuleExampleExpect expect) {
    core::RuleDefinition r;
    r.id = "r";
    r.version = 1;
    // The JSON writes kind as the single-key map {"regex":null}, and that form reads as this
    // value.
    r.kind = core::RuleKind::Regex;
    r.severity = core::Severity::Low;
    r.event_kind = "k";
    r.summary_template = "s";
    r.examples = {core::RuleExample{std::nullopt, "i", std::move(expect)}};
    return r;
}

// Wraps a raw expectation into full registry_upsert params. Doubled braces are literal for
// fmt::format, and the single {} receives the expectation unquoted, so callers pass JSON text.
std::string rule_json_with_expect(std::string_view expect) {
    return fmt::format(
        R"({{"definition":{{"id":"r","version":1,"kind":{{"regex":null}},"severity":"low","event_kind":"k","summary_template":"s","examples":[{{"input":"i","expect":{}}}]}}}})",
        expect);
}

// Unknown keys are ignored, including "Rule_id", which differs from a real key only in case.
// Absent and null fields both take the default. command_output_tail defaults to 50 lines and 65536
// bytes. Optional booleans stay empty rather than false, while import_pack's activate becomes
// false. An unknown stream name reads as Stream::Other. For the untagged expectation, a present
// "match" selects NoMatch and a wrongly typed captures value is then ignored. A repeated capture
// name keeps the last value ("3"), unlike repeated struct fields, which are errors.
std::vector<ReadCase> read_cases() {
    using Expect = core::RuleExampleExpect;
    return {
        {"registry_get", R"({"rule_id":"r","version":0})", req<Method::registry_get>({"r", 0})},
        {"registry_get", R"({"rule_id":"r","version":null})", req<Method::registry_get>({"r", {}})},
        {"registry_get", R"({"Rule_id":"x","rule_id":"r"})", req<Method::registry_get>({"r", {}})},
        {"command_output_tail", sub(R"({{"job_id":"{j}"}})"),
         req<Method::command_output_tail>({job(), 50, 65536})},
        {"command_output_tail", sub(R"(["{j}"])"), req<Method::command_output_tail>({job(), 50, 65536})},
        {"command_output_tail", sub(R"({{"job_id":"{j}","max_lines":0,"max_bytes":0}})"),
         req<Method::command_output_tail>({job(), 0, 0})},
        {"command_start_combed", R"([null,["ls"]])",
         req<Method::command_start_combed>({{}, {"ls"}, {}, {}, {}, {}, {}, {}})},
        {"command_start_combed",
         R"({"argv":[],"env":[],"rules":[],"cwd":null,"tag":null,"grace_ms":null,"bucket_config":null,"environment":null})",
         req<Method::command_start_combed>({})},
        {"command_start_combed",
         R"({"argv":["a"],"bucket_config":[100,60],"environment":{"distro":"","kind":"wsl_distro"}})",
         req<Method::command_start_combed>({EnvironmentSpec{EnvironmentSpec::WslDistro{""}},
                                            {"a"},
                                            {},
                                            {},
                                            BucketConfig{100, 60},
                                            {},
                                            {},
                                            {}})},
        {"command_start_combed", R"({"argv":[],"environment":["local"]})",
         req<Method::command_start_combed>(
             {EnvironmentSpec{EnvironmentSpec::Local{}}, {}, {}, {}, {}, {}, {}, {}})},
        {"pty_command_start", R"({"argv":[],"rows":65535})",
         req<Method::pty_command_start>({{}, {}, {}, {}, {}, {}, 65535, {}, {}})},
        {"file_read_window", R"(["/x"])", req<Method::file_read_window>({"/x", {}, {}, {}})},
        {"file_read_window", R"({"path":"","max_lines":4294967295,"max_bytes":4294967296})",
         req<Method::file_read_window>({"", {}, 4294967295u, 4294967296u})},
        // optional booleans: absent and null are none, which is not false
        {"file_search", R"({"path":"p","query":""})", req<Method::file_search>({"p", "", {}, {}, {}})},
        {"file_search", R"({"path":"p","query":"","case_insensitive":null})",
         req<Method::file_search>({"p", "", {}, {}, {}})},
        {"file_search", R"({"path":"p","query":"","case_insensitive":false})",
         req<Method::file_search>({"p", "", false, {}, {}})},
        {"file_watch_start", R"({"path":"p","rules_json":"[]","bucket_config_json":5})",
         req<Method::file_watch_start>({"p", {}, {}, {}, {}})},
        {"file_watch_start", R"({"path":"p","follow_from_beginning":null})",
         req<Method::file_watch_start>({"p", {}, {}, {}, {}})},
        {"file_watch_start",
         R"({"path":"p","rules_json":"[]","bucket_config_json":5,"follow_from_beginning":true})",
         req<Method::file_watch_start>({"p", {}, {}, true, {}})},
        {"subscription_list", "{}", req<Method::subscription_list>({})},
        {"subscription_list", "[]", req<Method::subscription_list>({})},
        {"subscription_list", R"({"limit":null,"x":1})", req<Method::subscription_list>({})},
        {"subscription_pull", R"({"sub_id":"s","max_events":5})",
         req<Method::subscription_pull>({"s", {}, {}})},
        {"subscription_pull", R"({"sub_id":"s","max":18446744073709551615})",
         req<Method::subscription_pull>({"s", std::numeric_limits<std::uint64_t>::max(), {}})},
        {"subscription_open", R"({"predicate":{"kind":[],"severity_min":null,"tag":null}})",
         req<Method::subscription_open>({{{}, std::vector<std::string>{}, {}, {}}})},
        {"subscription_open", R"({"predicate":{"sources":{"jobs":[],"kind":"jobs"}}})",
         req<Method::subscription_open>(
             {{{}, {}, SubscriptionSourceSel{SubscriptionSourceSel::Jobs{}}, {}}})},
        {"registry_import_pack", R"(["p",true])", req<Method::registry_import_pack>({"p", true, {}})},
        {"registry_import_pack", R"({"pack":"p"})", req<Method::registry_import_pack>({"p", false, {}})},
        {"registry_activate", sub(R"({{"rule_id":"r","scope":{{"bucket_id":"{b}","kind":"bucket"}}}})"),
         req<Method::registry_activate>({"r", {}, ActivationScope{ActivationScope::Bucket{bkt()}}})},
        {"registry_activate", R"({"rule_id":"r","scope":null})",
         req<Method::registry_activate>({"r", {}, {}})},
        {"registry_deactivate", R"(["r",2])", req<Method::registry_deactivate>({"r", 2, {}})},
        {"registry_test", R"(["r",null,[]])", req<Method::registry_test>({"r", {}, {}})},
        {"registry_test",
         R"({"rule_id":"r","samples":[{"text":"a"},["b"],["c",null],["d","stderr"],{"text":"e","stream":"nope"}]})",
         req<Method::registry_test>(
             {"r",
              {},
              {{"a", {}}, {"b", {}}, {"c", {}}, {"d", core::Stream::Stderr}, {"e", core::Stream::Other}}})},
        {"bucket_events_since", sub(R"(["{b}",5,null,"k"])"),
         req<Method::bucket_events_since>({bkt(), 5, {}, "k", {}})},
        {"bucket_events_since",
         sub(R"({{"bucket_id":"{b}","cursor":7,"x":{{"y":[1,{{}}]}},"severity_min":{{"high":null}},"kind_filter":""}})"),
         req<Method::bucket_events_since>({bkt(), 7, core::Severity::High, "", {}})},
        {"registry_upsert", rule_json_with_expect(R"({"kind":"e"})"),
         req<Method::registry_upsert>({rule_with_example(Expect{Expect::Match{"e", {}}})})},
        {"registry_upsert", rule_json_with_expect(R"({"match":false})"),
         req<Method::registry_upsert>({rule_with_example(Expect{Expect::NoMatch{false}})})},
        {"registry_upsert", rule_json_with_expect(R"({"kind":null,"match":true,"captures":5})"),
         req<Method::registry_upsert>({rule_with_example(Expect{Expect::NoMatch{true}})})},
        {"registry_upsert", rule_json_with_expect(R"({"captures":{"a":"1","b":"2","a":"3"}})"),
         req<Method::registry_upsert>(
             {rule_with_example(Expect{Expect::Match{{}, {{"a", "3"}, {"b", "2"}}}})})},
    };
}

// Both frame orders must decode each row to the same request, so the two paths agree on every
// accepted shape.
TEST(RequestReading, AcceptedParamsOnBothPaths) {
    for (const auto& c : read_cases()) {
        for (const std::string& payload :
             {method_first(c.method, c.params), params_first(c.method, c.params)}) {
            auto env = RequestEnvelope::decode(payload);
            // On failure, prints the payload and the positioned error text, then stops the test.
            ASSERT_TRUE(env) << payload << "\n" << env.error().display();
            EXPECT_EQ(env->request, c.expected) << payload;
        }
    }
}

// Only the params-first frame is used, because the method-first path rejects a numeric kind as
// "expected variant identifier". The buffered path reads the number as an index into global,
// bucket, job and probe, so 2 selects Job.
TEST(RequestReading, ActivationScopeWordsAndIndexes) {
    const std::string by_index = sub(R"({{"rule_id":"r","scope":{{"kind":2,"job_id":"{j}"}}}})");
    auto env = RequestEnvelope::decode(params_first("registry_activate", by_index));
    ASSERT_TRUE(env);
    EXPECT_EQ(env->request.params<Method::registry_activate>().scope,
              ActivationScope{ActivationScope::Job{job()}});
}

// Every seed file for the request-decode fuzzer must decode, and encoding the result and decoding
// it again must give an equal envelope, correlation id included.
TEST(RequestReading, FuzzSeedsDecodeAndRoundTrip) {
    const std::filesystem::path dir = std::filesystem::path(CW_SOURCE_DIR) / "fuzz/seeds/fuzz_request_decode";
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // Binary mode passes the file's bytes to decode unchanged.
        std::ifstream file(entry.path(), std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        auto env = RequestEnvelope::decode(text.str());
        ASSERT_TRUE(env) << entry.path() << ": " << env.error().display();
        // The result of encode is dereferenced, so encoding must succeed for every decoded seed.
        auto again = RequestEnvelope::decode(*RequestEnvelope::encode(env->correlation_id, env->request));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *env) << entry.path();
        ++seen;
    }
    // Requiring at least five seeds keeps an empty or misplaced directory from passing with no
    // checks.
    EXPECT_GE(seen, 5);
}

}  // namespace
}  // namespace cw::ipc

namespace cw::ipc {
namespace {

// A frame can carry tens of thousands of capture names; reading them must stay linear on both paths.
TEST(RequestReading, LongCaptureObjectReadsInLinearTime) {
    // Builds both frame orders of a registry_upsert whose expectation holds the given number of
    // capture names. For example, 2 names give {"k0":"v","k1":"v"}.
    const auto payloads = [](std::size_t names) {
        std::string captures = "{";
        for (std::size_t i = 0; i < names; ++i)
            captures += fmt::format("{}\"k{}\":\"v\"", i == 0 ? "" : ",", i);
        captures += "}";
        const std::string params = rule_json_with_expect(fmt::format(R"({{"captures":{}}})", captures));
        return std::array{method_first("registry_upsert", params), params_first("registry_upsert", params)};
    };
    for (std::size_t path = 0; path < 2; ++path) {
        // Payloads are built before growth_ratio runs, so only decoding happens inside the
        // callback. at() throws for any size not built here.
        std::map<std::size_t, std::string> payload_of;
        for (std::size_t names : {15000, 60000}) payload_of[names] = payloads(names)[path];
        // The second size is four times the first, so a 9.0 bound sits between linear growth, near
        // 4, and quadratic growth.
        const double ratio = cw::testing::growth_ratio(15000, [&](std::size_t names) {
            auto env = RequestEnvelope::decode(payload_of.at(names));
            ASSERT_TRUE(env) << env.error().display();
            const auto& expect =
                env->request.params<Method::registry_upsert>().definition.examples.at(0).expect;
            const auto* match = std::get_if<core::RuleExampleExpect::Match>(&expect.shape);
            ASSERT_NE(match, nullptr);
            // All the names are distinct, so the count shows that every capture was kept and none
            // was merged.
            EXPECT_EQ(match->captures.size(), names);
        });
        EXPECT_LT(ratio, 9.0) << "path " << path;  // quadratic: about 16
    }
}

}  // namespace
}  // namespace cw::ipc
