// Perl classes in rule patterns take their Unicode meaning; \b stays ASCII.
#include <gtest/gtest.h>

#include <algorithm>

#include "rule_fixtures.h"
#include "sifters/matching.h"

namespace cw::sifters {
namespace {

using testing::frame;
using testing::regex_rule;

struct ClassCase {
    const char* pattern;
    const char* line;
    bool matches;
};

TEST(UnicodeClasses, PerlClassesInAndOutOfClassesOverAsciiAndOtherText) {
    const ClassCase cases[] = {
        {"^\\w+$", "caf\xc3\xa9", true},       // é is a letter
        {"^\\w+$", "snake_case42", true},      // ASCII words as before
        {"^\\w+$", "a-b", false},              // "-" is no word character
        {"^\\w+$", "x\xe2\x80\xbfy", true},    // U+203F undertie: connector punctuation
        {"^\\W$", "\xc3\xa9", false},          // é is no non-word character
        {"^\\W$", "\xe2\x80\x94", true},       // an em dash is
        {"^\\d+$", "\xd9\xa3\xd9\xa4", true},  // Arabic-Indic digits
        {"^\\d+$", "42", true},
        {"^\\D$", "\xd9\xa3", false},
        {"^\\D$", "x", true},
        {"a\\sb",
         "a\xc2\xa0"
         "b",
         true},  // a no-break space
        {"a\\sb", "a\tb", true},
        {"a\\Sb",
         "a\xc2\xa0"
         "b",
         false},
        {"a\\Sb",
         "a\xc3\xa9"
         "b",
         true},
        {"^[\\w.]+$", "na\xc3\xafve.txt", true},  // inside a class
        {"^[^\\w]+$", "\xc3\xa9", false},         // negated class
        {"^[\\W]$", "\xc3\xa9", false},           // negated form inside a class
        {"^[\\W]$", "!", true},
        {"^[\\Wx]+$", "x!", true},
        {"^[\\S]+$", "caf\xc3\xa9", true},
        {"^[\\S]+$",
         "a\xe3\x80\x80"
         "b",
         false},  // U+3000 ideographic space
        {"^[^\\s]+$", "a\xc2\xa0", false},
        {"^[\\d\\s]+$", "\xd9\xa3 4", true},
        {"\\bcaf", "x caf", true},        // \b as ASCII: between " " and "c"
        {"caf\\b", "caf\xc3\xa9", true},  // and between "f" and é, which ASCII does not know
        {"\\Q\\w\\E", "\\w", true},       // quoted text is not a class
        {"[[:alpha:]\\d]+", "\xd9\xa3", true},
    };
    for (const auto& c : cases) {
        auto compiled = compile(std::vector<core::RuleDefinition>{regex_rule("r", c.pattern)});
        ASSERT_TRUE(compiled.has_value()) << c.pattern << ": " << compiled.error().display();
        const auto events = match_line(**compiled, frame(c.line), core::BucketId::generate());
        EXPECT_EQ(!events.empty(), c.matches) << c.pattern << " on " << c.line;
    }
}

TEST(UnicodeClasses, TheStoredPatternKeepsItsText) {
    auto compiled =
        compile(std::vector<core::RuleDefinition>{regex_rule("r", "^(?P<w>\\w+)$", {"w"}, "${w}")});
    ASSERT_TRUE(compiled.has_value());
    EXPECT_EQ(*(*compiled)->regex_rules[0].rule.pattern, "^(?P<w>\\w+)$");
    const auto events = match_line(**compiled, frame("caf\xc3\xa9"), core::BucketId::generate());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].summary, "caf\xc3\xa9");
}

// Whether a pattern fits the limits is judged on the pattern as written, with the engine's own classes;
// the Unicode classes it runs with do not count against them.
TEST(UnicodeClasses, PatternsWithManyClassesCompileAsWrittenAndMatchAnyScript) {
    const std::string hundred(100, 'a');
    const ClassCase cases[] = {
        {"^(\\w+)\\s+(\\w+)\\s+(\\w+)\\s+(\\w+)\\s+(\\w+)",
         "caf\xc3\xa9 na\xc3\xafve \xc3\xbc"
         "ber stra\xc3\x9f"
         "e fa\xc3\xa7"
         "ade",
         true},
        {"^\\w+ \\w+ \\w+ \\w+ \\w+ \\w+ \\w+ \\w+$", "\xce\xb1 \xce\xb2 \xce\xb3 \xce\xb4 \xce\xb5 z y x",
         true},
        {"^\\w+ \\w+ \\w+ \\w+ \\w+ \\w+ \\w+ \\w+$", "a b c d e f g", false},
        {"(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\s(\\d+)\\s(\\d+)\\s(\\d+)\\s(\\d+)",
         "\xd9\xa3.1.2.3\xc2\xa0"
         "4 5 6 \xd9\xa4",
         true},
        {"^\\W\\w\\W\\w\\W\\w\\W\\w\\W\\w$",
         "\xe2\x80\x94\xc3\xa9\xe2\x80\x94"
         "a-b-c-d",
         true},
        {"^[\\w.]+@[\\w.]+ \\S+ \\S+ \\S+ \\S+ \\S+ \\S+ \\S+ \\S+$",
         "j\xc3\xb6rg@b\xc3\xbc"
         "ro.de 1 2 3 4 5 6 7 caf\xc3\xa9",
         true},
        {"^(?:\\w+\\s){20}\\w+$",
         "\xc3\xa9 \xc3\xa9 \xc3\xa9 \xc3\xa9 \xc3\xa9 \xc3\xa9 \xc3\xa9 \xc3\xa9 \xc3\xa9 \xc3\xa9 \xc3\xa9 "
         "\xc3\xa9 "
         "\xc3\xa9 \xc3\xa9 \xc3\xa9 \xc3\xa9 \xc3\xa9 \xc3\xa9 \xc3\xa9 \xc3\xa9 \xc3\xa9",
         true},
        // So many classes that their Unicode form would outgrow any fair budget: the pattern still compiles
        // (as it did before the classes took their Unicode meaning) and matches what it always did.
        {"^\\w{100}$", hundred.c_str(), true},
    };
    std::vector<core::RuleDefinition> all;
    for (const auto& c : cases) {
        auto compiled = compile(std::vector<core::RuleDefinition>{regex_rule("r", c.pattern)});
        ASSERT_TRUE(compiled.has_value()) << c.pattern << ": " << compiled.error().display();
        EXPECT_EQ(!match_line(**compiled, frame(c.line), core::BucketId::generate()).empty(), c.matches)
            << c.pattern << " on " << c.line;
        all.push_back(regex_rule("r" + std::to_string(all.size()), c.pattern));
    }
    // All of them in one set, and many of one kind: each still matches its own lines.
    for (int i = 0; i < 24; ++i) {
        all.push_back(
            regex_rule("m" + std::to_string(i),
                       "^m" + std::to_string(i) + " (\\w+)\\s+(\\w+)\\s+(\\w+)\\s+(\\w+)\\s+(\\w+)$"));
    }
    auto together = compile(all);
    ASSERT_TRUE(together.has_value()) << together.error().display();
    // Five words after "m17": the first row's five words match too.
    const auto events = match_line(**together, frame("m17 \xc3\xa9 \xc3\xa9 \xce\xb1 \xce\xb2 \xd9\xa3"),
                                   core::BucketId::generate());
    std::vector<std::string> kinds;
    for (const auto& event : events) kinds.push_back(event.kind);
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"re_m17", "re_r0"}));
    EXPECT_EQ(match_line(**together, frame(cases[0].line), core::BucketId::generate()).size(), 1u);
}

TEST(UnicodeClasses, APatternOverTheLimitAsWrittenIsRefusedWithTheSameText) {
    const std::string limit = "Compiled regex exceeds size limit of 65536 bytes.";
    // Fits the rule's own check with little room to spare: a set of its own holds it.
    std::string large = "q";
    for (int i = 0; i < 81; ++i) large += "[a-z]{100}";
    auto alone = compile(std::vector<core::RuleDefinition>{regex_rule("r", large)});
    ASSERT_TRUE(alone.has_value()) << alone.error().display();
    EXPECT_EQ(match_line(**alone, frame("q" + std::string(8100, 'z')), core::BucketId::generate()).size(),
              1u);
    // Too large on its own, in ASCII as in Unicode.
    std::string rule_sized = "q";
    for (int i = 0; i < 30; ++i) rule_sized += "\\w{100}";
    auto compiled = compile(std::vector<core::RuleDefinition>{regex_rule("r", rule_sized)});
    ASSERT_FALSE(compiled.has_value());
    EXPECT_TRUE(compiled.error().display().starts_with("rule 'r' validation failed: "))
        << compiled.error().display();
    EXPECT_TRUE(compiled.error().display().ends_with(limit)) << compiled.error().display();
    // Thirty rules that large do not fit one set: the set's limit for thirty rules is named.
    std::vector<core::RuleDefinition> many;
    for (int i = 0; i < 30; ++i)
        many.push_back(regex_rule("r" + std::to_string(i), std::to_string(i) + large));
    auto together = compile(many);
    ASSERT_FALSE(together.has_value());
    EXPECT_EQ(together.error().display(),
              "rule '<set>' regex failed to compile: Compiled regex exceeds size limit of 1966080 bytes.");
}

}  // namespace
}  // namespace cw::sifters
