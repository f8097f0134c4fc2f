/*
 * Tests reading and writing rule definitions as JSON. Writing gives one canonical text, with
 * members in a fixed order and absent optional members left out. Reading accepts members in any
 * order, a positional array form and unknown members, and it reports errors with their line and
 * column. Helpers build variants of one minimal rule, either by adding members before its closing
 * brace or by swapping its version. rule_error turns a read into "ok" or the error's text, so each
 * case is compared as a string.
 */
#include "core/rule_json.h"

#include <gtest/gtest.h>

namespace cw::core {
namespace {

// Only the members a rule cannot do without; leaving out severity, for one, is an error below.
constexpr std::string_view kMinimalRule =
    R"({"id":"a","version":1,"kind":"keyword","severity":"low","event_kind":"x","summary_template":"s"})";
// Writing the minimal rule fills in defaults: status draft, empty lists, a zero context hint.
// Absent optional members such as stream or pattern are not written.
constexpr std::string_view kCanonical =
    R"({"id":"a","version":1,"kind":"keyword","status":"draft","severity":"low","event_kind":"x","captures":[],)"
    R"("summary_template":"s","tags":[],"redact":[],"context_hint":{"before_lines":0,"after_lines":0},)"
    R"("examples":[]})";

// Inserts just before the closing brace, so the added text must begin with a comma. Adding a
// member that is already there gives a duplicate-field error.
std::string with(std::string_view members) {
    std::string text(kMinimalRule);
    text.insert(text.size() - 1, members);
    return text;
}

std::string versioned(std::string_view version) {
    std::string text(kMinimalRule);
    // 11 is the length of "version":1, the text being replaced.
    text.replace(text.find("\"version\":1"), 11, "\"version\":" + std::string(version));
    return text;
}

// Nests `depth` arrays as the value of capture x inside an example's expectation.
std::string deep_expect(std::size_t depth) {
    return with(R"(,"examples":[{"input":"x","expect":{"x":)" + std::string(depth, '[') +
                std::string(depth, ']') + "}}]");
}

std::string rule_error(std::string_view text) {
    auto rule = rule_from_json(text);
    return rule ? "ok" : rule.error().display();
}

TEST(RuleJson, CanonicalExampleByteForByte) {
    // Reading the canonical text and writing it again gives the same bytes.
    EXPECT_EQ(rule_to_json(rule_from_json(kMinimalRule).value()), kCanonical);
    EXPECT_EQ(rule_to_json(rule_from_json(kCanonical).value()), kCanonical);
    EXPECT_EQ(rule_kind_to_json(RuleKind::ProgressCollapse), "\"progress_collapse\"");
}

TEST(RuleJson, EveryMemberWrittenInOrderAndReadBack) {
    RuleDefinition rule;
    rule.id = "gcc.error";
    rule.version = 4;
    rule.kind = RuleKind::Regex;
    rule.status = RuleStatus::Active;
    rule.severity = Severity::High;
    rule.event_kind = "compile_error";
    rule.stream = Stream::Stderr;
    // In the written text, tab, quote and byte 0x01 are escaped, while é stays as raw UTF-8.
    rule.description = "tab\there \"quoted\" \x01 é";
    rule.pattern = "(?P<file>[^:]+):(?P<line>\\d+)";
    rule.keywords = std::vector<std::string>{};
    rule.captures = {"file", "line"};
    rule.summary_template = "${file}:${line}";
    rule.tags = {"gcc", "c"};
    rule.rate_limit_per_min = 60;
    rule.redact = {"secret"};
    rule.context_hint = {2, 3};
    // Captures keep the order they were given (line before file). A no-match expectation is
    // written as {"match":false}, and an empty Match as a null kind with empty captures. An
    // example's stream is written only when it is set.
    rule.examples = {
        RuleExample{
            Stream::Stderr, "a.c:1: error",
            RuleExampleExpect{RuleExampleExpect::Match{"compile_error", {{"line", "1"}, {"file", "a.c"}}}}},
        RuleExample{std::nullopt, "fine", RuleExampleExpect{RuleExampleExpect::NoMatch{false}}},
        RuleExample{std::nullopt, "any", RuleExampleExpect{RuleExampleExpect::Match{}}},
    };
    const std::string text = rule_to_json(rule);
    EXPECT_EQ(
        text,
        R"j({"id":"gcc.error","version":4,"kind":"regex","status":"active","severity":"high",)j"
        R"j("event_kind":"compile_error","stream":"stderr","description":"tab\there \"quoted\" \u0001 é",)j"
        R"j("pattern":"(?P<file>[^:]+):(?P<line>\\d+)","keywords":[],"captures":["file","line"],)j"
        R"j("summary_template":"${file}:${line}","tags":["gcc","c"],"rate_limit_per_min":60,)j"
        R"j("redact":["secret"],"context_hint":{"before_lines":2,"after_lines":3},"examples":[)j"
        R"j({"stream":"stderr","input":"a.c:1: error","expect":{"kind":"compile_error","captures":{"line":"1","file":"a.c"}}},)j"
        R"j({"input":"fine","expect":{"match":false}},{"input":"any","expect":{"kind":null,"captures":{}}}]})j");
    EXPECT_EQ(rule_from_json(text).value(), rule);
}

TEST(RuleJson, ReaderConventions) {
    // The reader skips an unknown member of any shape and takes an enum written as an object whose
    // one key is the variant. A null for an optional member means it is absent, and status
    // defaults to draft. A version of 0 and an empty id are accepted.
    auto rule = rule_from_json(
        R"({"scope_note":[{"x":1}],"summary_template":"s","event_kind":"x","severity":{"low":null},"kind":{"regex":null},)"
        R"("version":0,"id":"","keywords":null,"stream":null,"pattern":""})");
    ASSERT_TRUE(rule.has_value()) << rule.error().display();
    EXPECT_EQ(rule->kind, RuleKind::Regex);
    EXPECT_EQ(rule->status, RuleStatus::Draft);
    EXPECT_EQ(rule->version, 0u);
    EXPECT_FALSE(rule->keywords.has_value());
    EXPECT_FALSE(rule->stream.has_value());
    EXPECT_EQ(rule->pattern, "");
    const std::string written = rule_to_json(*rule);
    // An empty pattern is present and gets written, unlike the members read as null.
    EXPECT_NE(written.find(R"("pattern":"")"), std::string::npos);
    EXPECT_EQ(written.find("keywords"), std::string::npos);
    EXPECT_EQ(written.find("stream"), std::string::npos);

    // A stream name that is not recognised (here, wrong case) reads as Other rather than failing.
    EXPECT_EQ(rule_from_json(with(R"(,"stream":"STDERR")"))->stream, Stream::Other);
    EXPECT_EQ(rule_from_json(std::string(kMinimalRule) + " \r\n\t ").value(),
              rule_from_json(kMinimalRule).value());
}

TEST(RuleJson, ExpectationShapes) {
    const auto expect_of = [](std::string_view json_expect) {
        return rule_from_json(
            with(R"(,"examples":[{"input":"x","expect":)" + std::string(json_expect) + "}]"));
    };
    using Match = RuleExampleExpect::Match;
    using NoMatch = RuleExampleExpect::NoMatch;
    // A match key decides NoMatch, keeping its boolean and ignoring a stray kind. A non-boolean
    // match value is ignored, which leaves Match. For duplicate capture keys the last value wins,
    // but the key stays where it first appeared.
    const std::pair<std::string_view, RuleExampleExpect::Shape> cases[] = {
        {R"({"match":false})", NoMatch{false}},
        {R"({"match":true,"kind":5})", NoMatch{true}},
        {R"({"kind":"permission_denied"})", Match{"permission_denied", {}}},
        {R"({})", Match{}},
        {R"({"kind":null,"match":"yes"})", Match{}},
        {R"({"captures":{"a":"1","b":"2","a":"3"}})", Match{std::nullopt, {{"a", "3"}, {"b", "2"}}}},
    };
    for (const auto& [text, shape] : cases) {
        auto rule = expect_of(text);
        ASSERT_TRUE(rule.has_value()) << text << ": " << rule.error().display();
        EXPECT_EQ(rule->examples.at(0).expect.shape, shape) << text;
    }
    // A Match with only a kind is still written with an empty captures object.
    EXPECT_NE(rule_to_json(expect_of(R"({"kind":"permission_denied"})").value())
                  .find(R"("expect":{"kind":"permission_denied","captures":{}})"),
              std::string::npos);
}

TEST(RuleJson, ReaderErrorsWithPositions) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string prefix(kMinimalRule.substr(0, kMinimalRule.size() - 1));
    // Columns point at the last character read: in versioned("4294967296") the value spans columns
    // 21-30, so 30 is reported, and 4294967296 is 2^32, one past the u32 maximum. Null is refused
    // for captures and status, unlike keywords and stream. Trailing text after the 96-character
    // minimal rule is reported at column 97.
    const Case cases[] = {
        {with(R"(,"captures":null)"), "invalid type: null, expected a sequence at line 1 column 111"},
        {with(R"(,"status":null)"), "expected value at line 1 column 106"},
        {versioned("4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
        {versioned("-1"), "invalid value: integer `-1`, expected u32 at line 1 column 22"},
        {versioned("0"), "ok"},
        {versioned("1.0"), "invalid type: floating point `1.0`, expected u32 at line 1 column 23"},
        {with(R"(,"id":"b")"), "duplicate field `id` at line 1 column 100"},
        {R"({"id":"a","version":1,"kind":"keyword","summary_template":"s"})",
         "missing field `severity` at line 1 column 62"},
        {with(R"(,"kind":"Regex")"), "duplicate field `kind` at line 1 column 102"},
        {R"({"id":"a","version":1,"kind":"Regex","severity":"low","event_kind":"x","summary_template":"s"})",
         "unknown variant `Regex`, expected one of `keyword`, `regex`, `prompt`, `exit_code`, "
         "`stream_marker`, "
         "`progress_collapse`, `dedupe`, `threshold`, `sequence`, `anchor`, `custom` at line 1 column 36"},
        {R"({"id":"a","version":1,"kind":"keyword","status":"live","severity":"low","event_kind":"x","summary_template":"s"})",
         "unknown variant `live`, expected one of `draft`, `active`, `disabled`, `deprecated`, `tombstoned` "
         "at line 1 column 54"},
        {with(R"(,"examples":[{"input":"x","expect":"yes"}])"),
         "data did not match any variant of untagged enum RuleExampleExpect at line 1 column 136"},
        {with(R"(,"examples":[{"input":"x","expect":{"kind":5}}])"),
         "data did not match any variant of untagged enum RuleExampleExpect at line 1 column 141"},
        {with(R"(,"examples":[{"expect":{}}])"), "missing field `input` at line 1 column 121"},
        {with(R"(,"context_hint":{})"), "missing field `before_lines` at line 1 column 113"},
        {with(R"(,"context_hint":{"before_lines":1})"), "missing field `after_lines` at line 1 column 129"},
        {with(R"(,"context_hint":[1])"),
         "invalid length 1, expected struct ContextHint with 2 elements at line 1 column 114"},
        {std::string(kMinimalRule) + "x", "trailing characters at line 1 column 97"},
        {"\"rule\"", "invalid type: string \"rule\", expected struct RuleDefinition at line 1 column 6"},
        {R"(["a",1,"keyword","draft","low"])",
         "invalid length 5, expected struct RuleDefinition with 17 elements at line 1 column 31"},
        // An unknown member's value counts its levels too: the rule's object and 126 more.
        {prefix + R"(,"x":)" + std::string(126, '[') + std::string(126, ']') + "}", "ok"},
        {prefix + R"(,"x":)" + std::string(200, '[') + std::string(200, ']') + "}",
         "recursion limit exceeded at line 1 column 227"},
        // Four levels are open around the expectation's value: 123 more read, the 124th does not.
        {deep_expect(123), "ok"},
        {deep_expect(124), "recursion limit exceeded at line 1 column 259"},
    };
    // Comparing error text catches changes in wording and position together.
    for (const Case& c : cases) EXPECT_EQ(rule_error(c.text), c.error) << c.text;
}

TEST(RuleJson, ArrayForm) {
    // Positions follow the written member order, 17 in all. Here stream, description, keywords and
    // rate limit are null, the context hint is the pair [before, after], and an example is
    // [stream, input, expect].
    auto rule = rule_from_json(
        R"(["a",1,"regex","active","low","x",null,null,"p",null,[],"s",["t"],null,[],[1,2],[[null,"in",{"match":true}]]])");
    ASSERT_TRUE(rule.has_value()) << rule.error().display();
    EXPECT_EQ(rule->context_hint, (ContextHint{1, 2}));
    EXPECT_EQ(rule->examples.at(0).input, "in");
    // An array that ends at summary_template, the twelfth position, is accepted, and the members
    // after it take their defaults.
    EXPECT_EQ(rule_from_json(R"(["a",1,"regex","active","low","x",null,null,"p",null,[],"s"])")->pattern,
              "p");
    EXPECT_EQ(
        rule_error(R"(["a",1,"regex","active","low","x",null,null,"p",null,[],"s",[],null,[],[0,0],[],1])"),
        "trailing characters at line 1 column 81");
}

}  // namespace
}  // namespace cw::core
