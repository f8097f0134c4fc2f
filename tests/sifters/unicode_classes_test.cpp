// Perl classes in rule patterns take their Unicode meaning; \b stays ASCII.
#include <gtest/gtest.h>

#include <algorithm>

#include <re2/re2.h>

#include "core/regex.h"
#include "rule_fixtures.h"
#include "sifters/matching.h"
#include "support/regex_patterns.h"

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

// Where the byte-wise form could part from the running one: White_Space holds \v and not the separators
// below space; what may name a character past ASCII keeps the running form alone.
TEST(UnicodeClasses, TheByteWiseFormKeepsTheRunningMeaningOfTheClasses) {
    struct Case {
        const char* pattern;
        std::string_view line;
    };
    const Case cases[] = {
        {"^a\\sb$", "a\vb"},
        {"^a\\Sb$", "a\vb"},
        {"^a[\\S]b$", "a\vb"},
        {"^a[^\\s]b$",
         "a\x1c"
         "b"},
        {"^a\\s+b$", "a \t\r\fb"},
        {"(?i)^\\w+$", "Kelvin_5"},
        {"^\\W\\D$", "-x"},
        {"^[\\W\\d]+$", "-5-"},
        {"(?i)^[^\\W]s$", "KS"},
    };
    for (const auto& [pattern, line] : cases) {
        auto judged = core::compile_regex(pattern);
        ASSERT_TRUE(judged) << pattern;
        const auto running = core::running_regex(pattern, std::move(*judged));
        const auto ascii = core::ascii_regex(pattern, *running.regex, running.unicode());
        ASSERT_TRUE(ascii) << pattern;
        EXPECT_EQ(RE2::PartialMatch(line, *ascii), RE2::PartialMatch(line, *running.regex)) << pattern;
    }
    for (const char* pattern : {"(?i)\\x{212A}", "\\pL", "\\Qa\\E", "caf\xc3\xa9", "\\C", "[\\x41]"}) {
        auto judged = core::compile_regex(pattern);
        ASSERT_TRUE(judged) << pattern;
        const auto running = core::running_regex(pattern, std::move(*judged));
        EXPECT_FALSE(core::ascii_regex(pattern, *running.regex, running.unicode())) << pattern;
    }
}

// The byte-wise form an ASCII line is matched with, against the form the rule runs in (Unicode classes,
// or the engine's own when it runs as judged): generated patterns, the same match and every group on
// every ASCII line.
TEST(UnicodeClasses, AnAsciiLineGetsTheSameMatchAndGroupsFromTheByteWiseForm) {
    cw::testing::PatternGenerator generator(4'711);
    int forms = 0;
    int refused = 0;
    int matched = 0;
    int lines = 0;
    for (int round = 0; round < 4000; ++round) {
        const auto generated = generator.pattern();
        auto judged = core::compile_regex(generated.written);
        if (!judged) continue;
        const RE2 as_judged((*judged)->pattern(), (*judged)->options());
        const auto running = core::running_regex(generated.written, std::move(*judged));
        for (const auto& [regex, unicode] :
             {std::pair<const RE2*, bool>{running.regex.get(), running.unicode()},
              std::pair<const RE2*, bool>{&as_judged, false}}) {
            const auto ascii = core::ascii_regex(generated.written, *regex, unicode);
            if (!ascii) {
                ++refused;
                continue;
            }
            ++forms;
            const int groups = regex->NumberOfCapturingGroups() + 1;
            std::vector<re2::StringPiece> want(static_cast<std::size_t>(groups));
            std::vector<re2::StringPiece> got(static_cast<std::size_t>(groups));
            for (int i = 0; i < 24; ++i) {
                const std::string line = generator.line(generated.engine);
                if (!std::all_of(line.begin(), line.end(), [](char c) { return (c & 0x80) == 0; })) continue;
                ++lines;
                const re2::StringPiece input(line);
                const bool expected =
                    regex->Match(input, 0, input.size(), RE2::UNANCHORED, want.data(), groups);
                ASSERT_EQ(ascii->Match(input, 0, input.size(), RE2::UNANCHORED, got.data(), groups), expected)
                    << regex->pattern() << " / " << ascii->pattern() << " on " << line;
                if (!expected) continue;
                ++matched;
                for (int g = 0; g < groups; ++g) {
                    const auto& a = want[static_cast<std::size_t>(g)];
                    const auto& b = got[static_cast<std::size_t>(g)];
                    ASSERT_EQ(a.data() == nullptr, b.data() == nullptr) << regex->pattern() << " on " << line;
                    if (a.data() == nullptr) continue;
                    EXPECT_EQ(a.data() - line.data(), b.data() - line.data())
                        << regex->pattern() << " group " << g << " on " << line;
                    EXPECT_EQ(a.size(), b.size()) << regex->pattern() << " group " << g << " on " << line;
                }
            }
        }
    }
    // Most patterns have the form; those naming code points, properties or quoted text do not.
    EXPECT_GT(forms, 2000);
    EXPECT_GT(refused, 500);
    EXPECT_GT(lines, 20'000);
    EXPECT_GT(matched, 5'000);
}

}  // namespace
}  // namespace cw::sifters
