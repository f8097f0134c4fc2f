/*
 * Tests RuleDefinition::validate, the regex helpers rewrite_named_groups and compile_regex,
 * render_summary, the kind and status name conversions, and the debug form. keyword_rule builds
 * one valid rule. Each table row changes a fresh copy and compares the first error that validate
 * reports, so rows with several defects pin the order in which the checks run. regex_rule turns
 * the baseline into a Regex rule, so the pattern rows reach only the pattern checks.
 */
#include "core/rule.h"

#include <gtest/gtest.h>

#include "core/regex.h"

namespace cw::core {
namespace {

RuleDefinition keyword_rule() {
    RuleDefinition rule;
    rule.id = "r1";
    rule.version = 1;
    rule.kind = RuleKind::Keyword;
    rule.severity = Severity::High;
    rule.event_kind = "permission_denied";
    rule.keywords = std::vector<std::string>{"denied"};
    rule.summary_template = "denied: ${line}";
    return rule;
}

// Keywords are reset so that the rule is judged by its pattern alone.
RuleDefinition regex_rule(std::string pattern) {
    RuleDefinition rule = keyword_rule();
    rule.kind = RuleKind::Regex;
    rule.keywords.reset();
    rule.pattern = std::move(pattern);
    return rule;
}

// Same shape as pack_error: "ok" or the display text of the validation error.
std::string verdict(const RuleDefinition& rule) {
    auto result = rule.validate();
    return result ? "ok" : result.error().display();
}

// Each limit is tested at its edge and one above: 128-byte id, 512-byte template, 64-byte tag, 16
// tags, 16 examples, and 1024 context lines on each side.
TEST(RuleValidation, FirstFailureInOrderWithExactTexts) {
    struct Case {
        const char* name;
        std::function<void(RuleDefinition&)> change;
        std::string text;
    };
    const Case cases[] = {
        {"valid", [](RuleDefinition&) {}, "ok"},
        {"empty id first",
         [](RuleDefinition& r) {
             // Id, version and event kind are broken together, but only the id message is
             // expected, so the id is checked before the other two.
             r.id.clear();
             r.version = 0;
             r.event_kind.clear();
         },
         "rule id is empty"},
        {"128-byte id", [](RuleDefinition& r) { r.id = std::string(128, 'i'); }, "ok"},
        {"129-byte id", [](RuleDefinition& r) { r.id = std::string(129, 'i'); },
         "rule id '" + std::string(129, 'i') + "' exceeds the 128-byte limit"},
        {"version before event kind",
         [](RuleDefinition& r) {
             // This row shows that version is checked before event_kind.
             r.version = 0;
             r.event_kind.clear();
         },
         "rule version must be >= 1, got 0"},
        {"empty event kind", [](RuleDefinition& r) { r.event_kind.clear(); },
         "rule 'r1' has empty event_kind"},
        {"empty keyword",
         [](RuleDefinition& r) {
             // A list that holds one empty keyword fails exactly like a missing or empty list.
             r.keywords = std::vector<std::string>{"a", ""};
         },
         "rule 'r1' kind=Keyword requires a non-empty keywords list"},
        {"no keywords", [](RuleDefinition& r) { r.keywords.reset(); },
         "rule 'r1' kind=Keyword requires a non-empty keywords list"},
        {"empty keyword list", [](RuleDefinition& r) { r.keywords = std::vector<std::string>{}; },
         "rule 'r1' kind=Keyword requires a non-empty keywords list"},
        {"keyword ignores pattern", [](RuleDefinition& r) { r.pattern = "(?="; }, "ok"},
        {"regex without pattern", [](RuleDefinition& r) { r = regex_rule(""); },
         "rule 'r1' kind=Regex requires a non-empty pattern"},
        {"reserved kind active",
         [](RuleDefinition& r) {
             // Reserved kinds pass validation only as Draft. Both Active here and Tombstoned below
             // fail, and the message names the status that was found.
             r.kind = RuleKind::Prompt;
             r.status = RuleStatus::Active;
         },
         "rule 'r1' kind=Prompt is reserved-not-implemented at MVP; status must remain Draft, got Active"},
        {"reserved kind draft",
         [](RuleDefinition& r) {
             // With keywords reset, a Draft Prompt still passes, so the keyword requirement
             // applies only to the Keyword kind.
             r.kind = RuleKind::Prompt;
             r.keywords.reset();
         },
         "ok"},
        {"reserved kind tombstoned",
         [](RuleDefinition& r) {
             r.kind = RuleKind::ExitCode;
             r.status = RuleStatus::Tombstoned;
         },
         "rule 'r1' kind=ExitCode is reserved-not-implemented at MVP; status must remain Draft, got "
         "Tombstoned"},
        {"empty template", [](RuleDefinition& r) { r.summary_template.clear(); },
         "rule 'r1' has empty summary_template"},
        {"512-byte template", [](RuleDefinition& r) { r.summary_template = std::string(512, 't'); }, "ok"},
        {"513-byte template", [](RuleDefinition& r) { r.summary_template = std::string(513, 't'); },
         "rule 'r1' summary_template exceeds the 512-byte limit"},
        {"declared capture",
         [](RuleDefinition& r) {
             // Placeholder names must appear in captures, matched case-sensitively, as the "Code"
             // row shows. line, match and 0 are built in and need no declaration. An empty ${} is
             // checked like any other name.
             r.summary_template = "exit ${code}";
             r.captures = {"code"};
         },
         "ok"},
        {"capture case",
         [](RuleDefinition& r) {
             // "Code" does not match the declared "code", so placeholder names are compared with
             // exact case.
             r.summary_template = "exit ${Code}";
             r.captures = {"code"};
         },
         "rule 'r1' summary_template references capture 'Code' that is not in `captures` list"},
        {"built-in names", [](RuleDefinition& r) { r.summary_template = "${line} ${match} ${0}"; }, "ok"},
        {"empty placeholder", [](RuleDefinition& r) { r.summary_template = "x ${}"; },
         "rule 'r1' summary_template references capture '' that is not in `captures` list"},
        {"plain dollar", [](RuleDefinition& r) { r.summary_template = "cost $5"; }, "ok"},
        {"unclosed", [](RuleDefinition& r) { r.summary_template = "a ${b"; },
         "rule 'r1' has unbalanced template placeholder near offset 2"},
        {"name holding ${",
         [](RuleDefinition& r) {
             // A placeholder ends at the first '}', so "${a${b}" names "a${b"; the inner "${" does
             // not open a second placeholder. The unclosed row reports the offset of its "${",
             // which is 2 in "a ${b".
             r.summary_template = "${a${b}";
             r.captures = {"a${b"};
         },
         "ok"},
        {"16 tags", [](RuleDefinition& r) { r.tags = std::vector<std::string>(16, "t"); }, "ok"},
        {"17 tags", [](RuleDefinition& r) { r.tags = std::vector<std::string>(17, "t"); },
         "rule 'r1' carries more than 16 tags"},
        {"17 bad tags", [](RuleDefinition& r) { r.tags = std::vector<std::string>(17, "T"); },
         "rule 'r1' carries more than 16 tags"},
        {"upper tag",
         [](RuleDefinition& r) {
             // Tags are checked in order and the first bad one is named. In the "17 bad tags" row
             // the count message wins, so the tag count is checked before tag content.
             r.tags = {"ok", "Build"};
         },
         "rule 'r1' tag 'Build' is empty or exceeds 64 bytes or is not lowercase"},
        {"empty tag", [](RuleDefinition& r) { r.tags = {""}; },
         "rule 'r1' tag '' is empty or exceeds 64 bytes or is not lowercase"},
        {"64-byte tag", [](RuleDefinition& r) { r.tags = {std::string(64, 'a')}; }, "ok"},
        {"65-byte tag", [](RuleDefinition& r) { r.tags = {std::string(65, 'a')}; },
         "rule 'r1' tag '" + std::string(65, 'a') + "' is empty or exceeds 64 bytes or is not lowercase"},
        {"non-ASCII capital",
         [](RuleDefinition& r) {
             // "Lowercase" is judged on Unicode letters, not only ASCII: ß passes, while Ä and Σ
             // fail.
             r.tags = {"straße", "ÄRGER"};
         },
         "rule 'r1' tag 'ÄRGER' is empty or exceeds 64 bytes or is not lowercase"},
        {"Greek capital", [](RuleDefinition& r) { r.tags = {"Σ"}; },
         "rule 'r1' tag 'Σ' is empty or exceeds 64 bytes or is not lowercase"},
        {"caseless script",
         [](RuleDefinition& r) {
             // Letters without case, and digits and punctuation, count as lowercase.
             r.tags = {"日本", "ok-1.2"};
         },
         "ok"},
        {"17 examples", [](RuleDefinition& r) { r.examples.resize(17); },
         "rule 'r1' carries more than 16 examples"},
        {"16 examples", [](RuleDefinition& r) { r.examples.resize(16); }, "ok"},
        {"context hint",
         [](RuleDefinition& r) {
             // The cap applies to before and after separately, and the message names both values.
             r.context_hint = {1024, 1025};
         },
         "rule 'r1' context_hint exceeds the 1024-line cap (before=1024, after=1025)"},
        {"context hint at cap",
         [](RuleDefinition& r) {
             r.context_hint = {1024, 1024};
         },
         "ok"},
    };
    // Each row starts from a fresh baseline so changes never carry over, and SCOPED_TRACE adds the
    // row name to any failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuleDefinition rule = keyword_rule();
        c.change(rule);
        EXPECT_EQ(verdict(rule), c.text);
    }
}

TEST(RuleValidation, RegexPatterns) {
    // Lookaround and backreference constructs are found by scanning the text, even inside a
    // character class such as "[(?=]". For "(?!x)(?=y)" the named construct is '(?=', not the
    // leftmost one. An escaped backslash before 1, and \0, pass. The 4096-byte limit is checked
    // before compiling, so 4097 '(' reports length rather than a missing ')'. ".{1000}" parses but
    // exceeds the 65536-byte program limit.
    const std::pair<std::string, std::string> cases[] = {
        {"(?P<name>x)", "ok"},
        {"(?<name>x) ${name}", "ok"},
        {"a(?<=b)", "rule 'r1' pattern contains forbidden construct lookaround: pattern contains '(?<='"},
        {"a(?<!b)", "rule 'r1' pattern contains forbidden construct lookaround: pattern contains '(?<!'"},
        {"(?!x)(?=y)", "rule 'r1' pattern contains forbidden construct lookaround: pattern contains '(?='"},
        {"[(?=]", "rule 'r1' pattern contains forbidden construct lookaround: pattern contains '(?='"},
        {"(a)\\1", "rule 'r1' pattern contains forbidden construct backreference: pattern contains '\\1'"},
        {"\\\\1", "ok"},
        {"\\0", "ok"},
        {"abc\\", "rule 'r1' pattern failed to compile: trailing \\"},
        {"(abc", "rule 'r1' pattern failed to compile: missing ): (abc"},
        {std::string(4096, 'a'), "ok"},
        {std::string(4097, 'a'), "rule 'r1' pattern exceeds the 4096-byte limit"},
        {std::string(4097, '('), "rule 'r1' pattern exceeds the 4096-byte limit"},
        {".{1000}", "rule 'r1' pattern failed to compile: Compiled regex exceeds size limit of 65536 bytes."},
        {"(?i)error: (?P<file>[^:]+):(?P<line>\\d+)", "ok"},
    };
    for (const auto& [pattern, text] : cases) {
        SCOPED_TRACE(pattern.substr(0, 40));
        RuleDefinition rule = regex_rule(pattern);
        // This row replaces pattern, template and captures so that a (?<name>) group backs a
        // declared capture that the template uses.
        if (pattern.find("${name}") != std::string::npos) {
            rule.pattern = "(?<name>x)";
            rule.summary_template = "${name}";
            rule.captures = {"name"};
        }
        EXPECT_EQ(verdict(rule), text);
    }
}

TEST(RegexCompile, NamedGroupRewriteKeepsEscapesClassesAndLookbehind) {
    // The rewrite turns "(?<name>" into "(?P<name>" only outside escapes and character classes. It
    // leaves "(?<=", "(?<!" and an existing "(?P<" untouched. In "[]](?<x>a)" a ']' right after
    // '[' is a class member, so the class ends at the second ']'.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"(?<file>\\S+)", "(?P<file>\\S+)"}, {"\\(?<x>", "\\(?<x>"},           {"[(?<x>]", "[(?<x>]"},
        {"[]](?<x>a)", "[]](?P<x>a)"},       {"(?<=a)(?<!b)", "(?<=a)(?<!b)"}, {"(?P<a>x)", "(?P<a>x)"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(rewrite_named_groups(in), out) << in;
    // compile_regex applies the rewrite, so the group keeps the name "code" in the compiled RE2
    // object.
    auto regex = compile_regex("(?<code>\\d+)").value();
    int code = 0;
    // PartialMatch fills code from the first capture group, converting "42" to an int.
    EXPECT_TRUE(RE2::PartialMatch("exit 42", *regex, &code));
    EXPECT_EQ(code, 42);
    EXPECT_EQ(regex->NamedCapturingGroups().count("code"), 1u);
}

TEST(SummaryRender, FillsAndFails) {
    // render_summary replaces each ${name} from the map and leaves a '$' without '{', and any
    // non-ASCII byte, as written. A missing name is reported with offset 0 here. The unclosed case
    // reports offset 3, which is the index of "$" in "ab ${code".
    const CaptureMap captures{{"code", "2"}, {"file", "main.c"}};
    EXPECT_EQ(render_summary("exit ${code} in ${file}", captures).value(), "exit 2 in main.c");
    EXPECT_EQ(render_summary("cost $5 ünïcode", captures).value(), "cost $5 ünïcode");
    EXPECT_EQ(render_summary("x ${missing}", captures).error(),
              (SummaryRenderError{SummaryRenderError::Code::MissingCapture, "missing", 0}));
    EXPECT_EQ(render_summary("ab ${code", captures).error(),
              (SummaryRenderError{SummaryRenderError::Code::UnclosedPlaceholder, "", 3}));
}

TEST(RuleNames, WordsAndDisplayNames) {
    // from_name accepts only the lowercase snake_case words, so "Regex" is rejected, while the
    // display names are CamelCase.
    EXPECT_EQ(rule_kind_from_name("progress_collapse"), RuleKind::ProgressCollapse);
    EXPECT_FALSE(rule_kind_from_name("Regex"));
    EXPECT_EQ(rule_kind_display_name(RuleKind::StreamMarker), "StreamMarker");
    EXPECT_EQ(rule_status_from_name("tombstoned"), RuleStatus::Tombstoned);
    EXPECT_EQ(rule_status_display_name(RuleStatus::Deprecated), "Deprecated");
}

TEST(RuleDebugForm, FieldsByNameWithEscapedTexts) {
    RuleDefinition rule = keyword_rule();
    rule.description = "line one\nline \"two\"\t\x01";
    const std::string text = rule.debug_string();
    EXPECT_TRUE(text.starts_with(R"(RuleDefinition { id: "r1", version: 1, kind: Keyword, status: Draft, )"
                                 R"(severity: High, event_kind: "permission_denied", stream: None, )"))
        << text;
    // Control characters never reach a log line raw.
    EXPECT_NE(text.find(R"(description: Some("line one\nline \"two\"\t\u{1}"))"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(keywords: Some(["denied"]))"), std::string::npos) << text;
}

}  // namespace
}  // namespace cw::core
