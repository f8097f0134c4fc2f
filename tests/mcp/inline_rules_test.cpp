// Inline rules and bucket configuration: what one `RuleInput` finalizes into, what `resolve_rules`
// makes of the three members together, and the severity-word parser, as tables of input to value or
// exact text.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/rule_json.h"
#include "json/reader.h"
#include "mcp/tools/arguments.h"
#include "mcp/tools/inline_rules.h"

namespace cw::mcp::tools {
namespace {

// Parses the text as JSON, passes it through `canonical`, then decodes it as a vector of
// `RuleInput`. A failed decode is only a non-fatal expectation and returns an empty vector, so a
// caller that asserts a size of one fails at that check.
std::vector<RuleInput> rules_from(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value);
    auto rules = json::decode_value<std::vector<RuleInput>>(canonical(std::move(*value)));
    EXPECT_TRUE(rules) << rules.error().message;
    return rules ? std::move(*rules) : std::vector<RuleInput>{};
}

// One table row: a single `RuleInput` object as JSON text, and either the `rule_to_json` text of
// what it finalizes into or the exact refusal string.
struct FinalizeCase {
    const char* rule;
    const char* result;  // the definition's JSON text, or the refusal
};

TEST(InlineRules, FinalizeFillsDefaultsOrTeachesTheLegalWords) {
    // The rows show that a missing `id` and `version` become `inline-0` and 1, while an explicit
    // empty id and version 0 are kept. `pattern` alone gives kind regex and `keywords` alone gives
    // keyword. An empty pattern or empty keyword list counts as no matcher. `{"kind":"regex"}`
    // with no pattern still succeeds and emits no `pattern` member. Kind, severity and stream
    // words are case-sensitive. With both a bad kind and a bad severity, only the kind is
    // reported.
    const FinalizeCase cases[] = {
        {R"({"pattern":"ERROR"})",
         R"({"id":"inline-0","version":1,"kind":"regex","status":"active","severity":"info","event_kind":"match",)"
         R"("pattern":"ERROR","captures":[],"summary_template":"${line}","tags":[],"redact":[],)"
         R"("context_hint":{"before_lines":0,"after_lines":0},"examples":[]})"},
        {R"({"pattern":"","keywords":["x"],"id":"","version":0,"tags":["Mixed"],"stream":"stderr","severity":"critical"})",
         R"({"id":"","version":0,"kind":"keyword","status":"active","severity":"critical","event_kind":"match",)"
         R"("stream":"stderr","pattern":"","keywords":["x"],"captures":[],"summary_template":"${line}",)"
         R"("tags":["Mixed"],"redact":[],"context_hint":{"before_lines":0,"after_lines":0},"examples":[]})"},
        {R"({"pattern":"a","keywords":["b"],"kind":"keyword","captures":["c"],"redact":["c"],"summary_template":"${c}","event_kind":"e"})",
         R"({"id":"inline-0","version":1,"kind":"keyword","status":"active","severity":"info","event_kind":"e",)"
         R"("pattern":"a","keywords":["b"],"captures":["c"],"summary_template":"${c}","tags":[],"redact":["c"],)"
         R"("context_hint":{"before_lines":0,"after_lines":0},"examples":[]})"},
        {R"({"kind":"regex"})",
         R"({"id":"inline-0","version":1,"kind":"regex","status":"active","severity":"info","event_kind":"match",)"
         R"("captures":[],"summary_template":"${line}","tags":[],"redact":[],)"
         R"("context_hint":{"before_lines":0,"after_lines":0},"examples":[]})"},
        {R"({"keywords":[]})",
         R"(rule needs a matcher: provide `pattern` (regex) or `keywords` (example: {"pattern": "ERROR"}))"},
        {R"({"pattern":""})",
         R"(rule needs a matcher: provide `pattern` (regex) or `keywords` (example: {"pattern": "ERROR"}))"},
        {R"({})",
         R"(rule needs a matcher: provide `pattern` (regex) or `keywords` (example: {"pattern": "ERROR"}))"},
        {R"({"pattern":"a","keywords":["b"]})",
         R"(rule has both `pattern` and `keywords`; set `kind` to disambiguate (example: {"pattern": "ERROR"}))"},
        {R"({"kind":"Regex","pattern":"x"})",
         R"(kind 'Regex' is not a live rule kind; live kinds: keyword, regex (example: {"pattern": "ERROR"}))"},
        {R"({"kind":"prompt","severity":"loud","pattern":"x"})",
         R"(kind 'prompt' is not a live rule kind; live kinds: keyword, regex (example: {"pattern": "ERROR"}))"},
        {R"({"severity":"INFO","pattern":"x"})",
         "severity 'INFO' is not valid; one of: trace, debug, info, low, medium, high, critical"},
        {R"({"stream":"meta","pattern":"x"})",
         "stream 'meta' is not valid; one of: stdout, stderr (or omit for any)"},
        {R"({"stream":"STDOUT","pattern":"x"})",
         "stream 'STDOUT' is not valid; one of: stdout, stderr (or omit for any)"},
    };
    for (const FinalizeCase& c : cases) {
        SCOPED_TRACE(c.rule);
        // Wrapped in brackets because `rules_from` decodes an array; each row must decode to
        // exactly one element.
        auto rules = rules_from(std::string("[") + c.rule + "]");
        ASSERT_EQ(rules.size(), 1u);
        // Index 0 is the position that appears in the default id, so `inline-0` here;
        // `resolve_rules` passes later positions, as `inline-1` shows below.
        auto rule = std::move(rules[0]).finalize(0);
        // Both branches yield a string, so successes and refusals share one column of the table.
        EXPECT_EQ(rule ? core::rule_to_json(*rule) : rule.error(), c.result);
    }
}

// Each optional stands for whether that `resolve_rules` argument is passed at all, so an absent
// value and an empty string `""` are separate cases. `rules` is decoded through `rules_from`
// before the call.
struct ResolveCase {
    std::optional<const char*> bucket_config_json;
    std::optional<const char*> rules;  // JSON array of RuleInput
    std::optional<const char*> rules_json;
    const char* result;  // "bucket=N/T ids=a,b", or the refusal
};

// Renders a result as `bucket=max_events/ttl` or `bucket=none`, followed by the rule ids in order
// and joined by commas, for example `bucket=none ids=a,inline-1`.
std::string summary(const ResolvedRules& r) {
    std::string out = "bucket=";
    out += r.bucket_config
               ? std::to_string(r.bucket_config->max_events) + "/" + std::to_string(r.bucket_config->ttl)
               : std::string("none");
    out += " ids=";
    for (std::size_t i = 0; i < r.rules.size(); ++i) out += (i ? "," : "") + r.rules[i].id;
    return out;
}

TEST(InlineRules, ResolveRulesTakesOneFormAndTheBucketFirst) {
    const char* full =
        R"([{"id":"full","version":3,"kind":"keyword","severity":"low","event_kind":"k","summary_template":"s"}])";
    // With typed `rules` of `[]`, an empty `rules_json` is parsed and fails. With one typed rule,
    // the same empty string is ignored, and only a non-empty pair is refused as "not both". Typed
    // rules are finalized by position, and only the first bad one is reported (`rules[1]`, not
    // `rules[2]`). The bucket accepts an array or an object, ignores unknown keys and surrounding
    // spaces, and is checked before any rule. `rules_json` entries are decoded strictly, so a
    // missing `version` is refused.
    const ResolveCase cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "bucket=none ids="},
        {std::nullopt, "[]", std::nullopt, "bucket=none ids="},
        {std::nullopt, "[]", "", "rules_json: EOF while parsing a value at line 1 column 0"},
        {std::nullopt, R"([{"pattern":"x"}])", "", "bucket=none ids=inline-0"},
        {std::nullopt, R"([{"id":"a","pattern":"x"},{"keywords":["y"]}])", std::nullopt,
         "bucket=none ids=a,inline-1"},
        {std::nullopt, std::nullopt, "[]", "bucket=none ids="},
        {std::nullopt, std::nullopt, full, "bucket=none ids=full"},
        {std::nullopt, std::nullopt, "{}",
         "rules_json: invalid type: map, expected a sequence at line 1 column 0"},
        {std::nullopt, std::nullopt, R"([{"id":"x"}])",
         "rules_json: missing field `version` at line 1 column 11"},
        {std::nullopt, R"([{"pattern":"x"}])", "[]",
         "provide rules via `rules` (typed) OR `rules_json` (string), not both"},
        {std::nullopt, R"([{"pattern":"x"},{"kind":"bad"},{"severity":"worse"}])", std::nullopt,
         R"(rules[1]: kind 'bad' is not a live rule kind; live kinds: keyword, regex (example: {"pattern": "ERROR"}))"},
        {"[100, 60]", std::nullopt, std::nullopt, "bucket=100/60 ids="},
        {R"( {"max_events": 100, "ttl": 60, "note": 1} )", std::nullopt, std::nullopt, "bucket=100/60 ids="},
        {R"({"max_events": 100})", std::nullopt, std::nullopt,
         "bucket_config_json: missing field `ttl` at line 1 column 19"},
        {R"({"ttl": 1})", std::nullopt, std::nullopt,
         "bucket_config_json: missing field `max_events` at line 1 column 10"},
        {R"({"ttl": 1, "ttl": 2})", std::nullopt, std::nullopt,
         "bucket_config_json: duplicate field `ttl` at line 1 column 16"},
        {"[100]", std::nullopt, std::nullopt,
         "bucket_config_json: invalid length 1, expected struct BucketConfig with 2 elements at line 1 "
         "column 5"},
        {"[1, 2, 3]", std::nullopt, std::nullopt,
         "bucket_config_json: trailing characters at line 1 column 8"},
        {"", std::nullopt, std::nullopt, "bucket_config_json: EOF while parsing a value at line 1 column 0"},
        {"[1, 2", std::nullopt, std::nullopt,
         "bucket_config_json: EOF while parsing a list at line 1 column 5"},
        {R"({"max_events": 1})", R"([{"kind":"bad"}])", "[]",
         "bucket_config_json: missing field `ttl` at line 1 column 17"},
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.result);
        std::optional<std::vector<RuleInput>> rules;
        if (c.rules) rules = rules_from(*c.rules);
        // Turns each present `const char*` into a `std::string` and leaves absent ones as
        // `nullopt`.
        auto resolved = resolve_rules(
            c.bucket_config_json ? std::optional<std::string>(*c.bucket_config_json) : std::nullopt,
            std::move(rules), c.rules_json ? std::optional<std::string>(*c.rules_json) : std::nullopt);
        if (resolved) {
            EXPECT_EQ(summary(*resolved), c.result);
        } else {
            EXPECT_EQ(resolved.error().message, c.result);
            // Every refusal in the table uses the same code and carries no `data`, so the message
            // text is the only thing telling one case from another.
            EXPECT_EQ(resolved.error().code, error_code::invalid_params);
            EXPECT_FALSE(resolved.error().data);
        }
    }
}

// `rules_json` definitions are not finalized. The non-live kind `anchor` is accepted, the empty id
// and version 0 stay, the missing status reads as `Draft`, and the unknown stream `stdin` maps to
// `Other`.
TEST(InlineRules, RulesJsonDefinitionsAreTakenAsTheyAre) {
    auto resolved = resolve_rules(std::nullopt, std::nullopt,
                                  R"([{"id":"","version":0,"kind":"anchor","severity":"low","event_kind":"",)"
                                  R"("summary_template":"","stream":"stdin"}])");
    ASSERT_TRUE(resolved);
    ASSERT_EQ(resolved->rules.size(), 1u);
    EXPECT_EQ(resolved->rules[0].status, core::RuleStatus::Draft);
    EXPECT_EQ(resolved->rules[0].kind, core::RuleKind::Anchor);
    EXPECT_EQ(resolved->rules[0].stream, core::Stream::Other);
}

// Only the seven exact lowercase words parse, ranked by position from trace 0 through info 2 to
// critical 6. An empty string, a leading space, uppercase and `warn` all give the refusal that
// lists the words.
TEST(InlineRules, SeverityMinTakesExactlyTheSevenWords) {
    const std::pair<const char*, int> cases[] = {{"trace", 0},  {"info", 2},  {"critical", 6}, {"", -1},
                                                 {" info", -1}, {"INFO", -1}, {"warn", -1}};
    for (auto [text, rank] : cases) {
        auto severity = severity_min(text);
        if (rank >= 0) {
            ASSERT_TRUE(severity) << text;
            EXPECT_EQ(core::severity_rank(*severity), rank);
        } else {
            ASSERT_FALSE(severity) << text;
            EXPECT_EQ(severity.error(), std::string("severity_min '") + text +
                                            "' is not one of trace|debug|info|low|medium|high|critical");
        }
    }
}

}  // namespace
}  // namespace cw::mcp::tools
