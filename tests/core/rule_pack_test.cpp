/*
 * Tests read_rule_pack, which parses rule-pack JSON into a header (meta) and a list of rules, or
 * returns an error whose display text names the problem with a 1-based line and column. pack_error
 * turns each result into either "ok" or that text, so a table row can hold any outcome as one
 * string. The cases cover the object and array envelope forms, required, duplicate and mistyped
 * fields, trailing input, an unknown rule kind, and a nesting budget that unknown members spend as
 * well.
 */
#include "core/rule_pack.h"

#include <gtest/gtest.h>

namespace cw::core {
namespace {

// One minimal keyword rule on a single line. It is reused as an array element, and the
// unknown-variant row splices a different value into its "kind".
constexpr std::string_view kRule =
    R"({"id":"a","version":1,"kind":"keyword","severity":"low","event_kind":"x","keywords":["k"],"summary_template":"s"})";

// A successful read becomes "ok" so that success and failure compare the same way in the tables.
std::string pack_error(std::string_view text) {
    auto pack = read_rule_pack(text);
    return pack ? "ok" : pack.error().display();
}

TEST(RulePack, ReadsHeaderAndRulesWithCrLfAndIndentation) {
    // The header and rules are spread over CRLF lines with indentation, so the reader must treat
    // \r\n and spaces as whitespace. The "schema" member is accepted but has no place in the
    // compared RulePackMeta.
    const std::string text =
        "{\r\n  \"_meta\": {\r\n    \"pack\": \"generic.terminal\",\r\n    \"version\": 3,\r\n"
        "    \"description\": \"Generic terminal signals\",\r\n    \"schema\": \"cinderwick.rulepack/1\"\r\n"
        "  },\r\n  \"rules\": [\r\n    " +
        std::string(kRule) + ",\r\n    " + std::string(kRule) + "\r\n  ]\r\n}\r\n";
    // value() stops the test at once if the read fails, instead of comparing a default pack.
    auto pack = read_rule_pack(text).value();
    EXPECT_EQ(pack.meta, (RulePackMeta{"generic.terminal", 3, "Generic terminal signals"}));
    ASSERT_EQ(pack.rules.size(), 2u);
    EXPECT_EQ(pack.rules[1].keywords, std::vector<std::string>{"k"});
}

TEST(RulePack, HeaderAndEnvelopeCases) {
    const std::string rule(kRule);
    struct Case {
        std::string text;
        std::string result;
    };
    // Columns point where the reader stopped. For {"rules":[]} that is the closing brace at column
    // 12, the full length of the text. The rows also pin these rules: version 0 is allowed; a null
    // description and an unknown member are accepted; keys are case-sensitive, so "Rules" is
    // skipped and rules is reported missing; and the array form of meta takes 2 or 3 elements but
    // not 1.
    const Case cases[] = {
        {R"({"_meta":{"pack":"p","version":0},"rules":[]})", "ok"},
        {R"({"_meta":{"pack":"p","version":1,"description":null,"scope_note":[1]},"rules":[]})", "ok"},
        {R"({"_meta":["p",1],"rules":[]})", "ok"},
        {R"([["p",1,"d"],[]])", "ok"},
        {R"({"_meta":{"pack":"p","version":-1},"rules":[]})",
         "invalid value: integer `-1`, expected u32 at line 1 column 33"},
        {R"({"rules":[]})", "missing field `_meta` at line 1 column 12"},
        {R"({"_meta":{"pack":"p","version":1}})", "missing field `rules` at line 1 column 34"},
        {R"({"_meta":{"pack":"p","version":1},"Rules":[]})", "missing field `rules` at line 1 column 45"},
        {R"({"_meta":{"version":1},"rules":[]})", "missing field `pack` at line 1 column 22"},
        {R"({"_meta":{},"rules":[]})", "missing field `pack` at line 1 column 11"},
        {R"({"_meta":{"pack":"p"},"rules":[]})", "missing field `version` at line 1 column 21"},
        {R"({"_meta":["p"],"rules":[]})",
         "invalid length 1, expected struct RulePackMeta with 3 elements at line 1 column 14"},
        {R"({"_meta":{"pack":"p","version":1},"rules":[],"rules":[]})",
         "duplicate field `rules` at line 1 column 52"},
        {R"({"_meta":{"pack":5,"version":1},"rules":[]})",
         "invalid type: integer `5`, expected a string at line 1 column 18"},
        {R"({"_meta":{"pack":"p","version":1},"rules":{}})",
         "invalid type: map, expected a sequence at line 1 column 42"},
        {R"({"_meta":{"pack":"p","version":1},"rules":[]} {})", "trailing characters at line 1 column 47"},
        {R"({"_meta":{"pack":"p","version":1},"rules":[]})"
         "\r\n \t",
         "ok"},
        {R"([])", "invalid length 0, expected struct RulePackFile with 2 elements at line 1 column 2"},
        {R"([{"pack":"p","version":1}])",
         "invalid length 1, expected struct RulePackFile with 2 elements at line 1 column 26"},
        {R"([{"pack":"p","version":1},[],3])", "trailing characters at line 1 column 30"},
        {"7", "invalid type: integer `7`, expected struct RulePackFile at line 1 column 1"},
        {R"({"_meta":{"pack":"p","version":1},"rules":[)" + rule.substr(0, rule.find("keyword")) + "kword" +
             rule.substr(rule.find("keyword") + 7) + "]}",
         "unknown variant `kword`, expected one of `keyword`, `regex`, `prompt`, `exit_code`, "
         "`stream_marker`, "
         "`progress_collapse`, `dedupe`, `threshold`, `sequence`, `anchor`, `custom` at line 1 column 79"},
    };
    // Streaming c.text into the assertion puts the offending input into any failure message.
    for (const Case& c : cases) EXPECT_EQ(pack_error(c.text), c.result) << c.text;
    // An absent description reads as an empty optional, not as an empty string.
    EXPECT_FALSE(
        read_rule_pack(R"({"_meta":{"pack":"p","version":1},"rules":[]})")->meta.description.has_value());
}

TEST(RulePack, NestingBudget) {
    // An unknown member's value spends the budget like a read one: the pack object and 126 more levels.
    const auto nested_key = [](std::size_t depth) {
        // The prefix before the brackets is 49 characters long. With 500 brackets the error lands
        // at column 176 = 49 + 127, so the 127th array bracket is the first that goes over the
        // budget.
        return R"({"_meta":{"pack":"p","version":1},"rules":[],"x":)" + std::string(depth, '[') +
               std::string(depth, ']') + "}";
    };
    EXPECT_EQ(pack_error(nested_key(126)), "ok");
    EXPECT_EQ(pack_error(nested_key(500)), "recursion limit exceeded at line 1 column 176");
    const std::string deep_in_meta = R"({"_meta":{"pack":"p","version":1,"x":)" + std::string(126, '[') +
                                     std::string(126, ']') + R"(},"rules":[]})";
    // The meta prefix is 37 characters long, and the error lands at column 163 = 37 + 126. Nesting
    // inside _meta costs one level more than nesting at the top, so the 126th bracket already
    // exceeds the budget.
    EXPECT_EQ(pack_error(deep_in_meta), "recursion limit exceeded at line 1 column 163");
}

}  // namespace
}  // namespace cw::core
