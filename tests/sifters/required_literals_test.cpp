#include "sifters/required_literals.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/regex.h"
#include "platform/utf8.h"
#include "support/regex_patterns.h"

namespace cw::sifters {
namespace {

// The literals as text: "word" case-sensitive, "word/i" ignoring case; "^" for an anchored rule with no
// literal, "*" for every line.
std::string describe(std::string_view pattern) {
    const auto requirement = line_requirement(core::engine_pattern(pattern));
    if (requirement.every_line()) return "*";
    if (requirement.literals.empty()) return "^";
    std::string out;
    for (const auto& literal : requirement.literals) {
        if (!out.empty()) out += ' ';
        out += literal.text + (literal.caseless ? "/i" : "");
    }
    return out;
}

TEST(LineRequirement, TheLiteralsARuleCannotMatchWithout) {
    const std::pair<const char*, const char*> cases[] = {
        {"ERROR", "ERROR"},
        {"error: (?P<message>.+)$", "error: "},
        {"^make(?:\\[[0-9]+\\])?: \\*\\*\\* \\[(?P<target>[^]]+)\\] Error (?P<code>[0-9]+)", "] Error "},
        {"thread '(?P<thread>[^']+)' panicked at (?P<location>.+)$", "' panicked at "},
        {"(?P<fs>/dev/\\S+|tmpfs|overlay|none)\\s+(?P<size>\\S+)", "/dev/ none overlay tmpfs"},
        {"(?:Total reclaimed space|freed|trimmed|Freed):?\\s+(?P<amount>[0-9.]+)",
         "Freed Total reclaimed space freed trimmed"},
        {"[Ee]rror", "Error error"},
        {"(?i)error", "error/i"},
        {"(?i:fatal) error", "fatal error/i"},
        {"warn(?i)ING", "warning/i"},
        {"colou?r", "color colour"},
        {"a{2}b+c", "a"},
        {"x{,3}yz", "x{,3}yz"},
        {"\\Qa.b*c\\E", "a.b*c"},
        {"\\x41\\x{42}C", "ABC"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"(?i)caf\xc3\xa9", "caf/i"},
        {"\\d+ errors?", " error  errors"},
        {"a|b.*", "a b"},
        {".*", "*"},
        {"^", "*"},
        {"(?P<n>\\d+)%", "%"},
        {"^(?P<size>[0-9.]+[KMGT]?)\\s+(?P<path>\\S.*)$", "^"},
        {"(?i)^\\d+", "^"},
        {"a\\nb", "*"},
        {"\\1", "*"},
        {"(?=x)", "*"},
        // Quoted text is text; it opens no group and hides no alternation.
        {"\\Q(?<n>x)\\E", "(?<n>x)"},
        {"^\\Q(\\E|[0-9]", "*"},
        {"^\\Q[\\E|\\d", "*"},
        {"\\Qa\\\\E|b", "a\\ b"},
        // Repeated anchors that may be left out, and empty matches at the start.
        {"^?\\d", "*"},
        {"^*\\d", "*"},
        {"^{0}\\d", "*"},
        {"ab{0}c", "ac"},
        {"^+\\d", "^"},
        {"^\\bx?", "*"},
        {"^\\b(?P<level>ERROR|WARN)?", "*"},
        {"(?m)^\\d", "*"},
        // Case folding that reaches beyond ASCII stays caseless; U+FFFD is no text of the raw read.
        {"(?i)kelvin", "kelvin/i"},
        {"\\x{212A}elvin",
         "\xe2\x84\xaa"
         "elvin"},
        {"(?i)\\x{212A}elvin", "elvin/i"},
        {"\\x{FFFD}", "*"},
        {"a\\x{FFFD}bc", "bc"},
        {"[\\x{FFFD}x]yz", "yz"},
        {"\xef\xbf\xbd", "*"},
    };
    for (const auto& [pattern, expected] : cases) EXPECT_EQ(describe(pattern), expected) << pattern;
}

TEST(LineRequirement, AnAnchoredRuleWithoutLiteralsTestsTheFirstByte) {
    const auto requirement = line_requirement("^(?P<size>[0-9.]+[KMGT]?)\\s+");
    ASSERT_TRUE(requirement.anchored);
    EXPECT_TRUE(requirement.first_bytes['.']);
    EXPECT_TRUE(requirement.first_bytes['0']);
    EXPECT_TRUE(requirement.first_bytes['9']);
    EXPECT_FALSE(requirement.first_bytes['a']);
    EXPECT_FALSE(requirement.first_bytes[' ']);
    // A range reaching past ASCII stands for every byte above 0x7F (a decoded line may start with U+FFFD).
    const auto wide = line_requirement("^[a-\\x{10FFFF}]\\d");
    ASSERT_TRUE(wide.anchored);
    EXPECT_TRUE(wide.first_bytes[0x80]);
    EXPECT_TRUE(wide.first_bytes[0xFF]);
}

TEST(LineRequirement, AKeywordIsLookedForInTheRawReadWithoutU_FFFD) {
    EXPECT_EQ(raw_scan_literal("error")->text, "error");
    EXPECT_EQ(raw_scan_literal("a\xef\xbf\xbd"
                               "bc")
                  ->text,
              "bc");
    EXPECT_EQ(raw_scan_literal("\xef\xbf\xbd"
                               "ab\xef\xbf\xbd")
                  ->text,
              "ab");
    EXPECT_FALSE(raw_scan_literal("\xef\xbf\xbd"));
    EXPECT_FALSE(raw_scan_literal("\xef\xbf\xbd\xef\xbf\xbd"));
}

TEST(LineRequirement, AnAnchoredRuleWithoutLiteralsTestsTheLineStartByItsPattern) {
    struct Case {
        std::string_view pattern;
        std::string_view line;
        bool passes;
    };
    const Case cases[] = {
        // The disk-usage form: digits, perhaps a unit, then blanks; a timestamp goes on with "-" or ":".
        {"^(?P<size>[0-9.]+[KMGT]?)\\s+(?P<path>\\S.*)$", "12K\tsrc/core", true},
        {"^(?P<size>[0-9.]+[KMGT]?)\\s+(?P<path>\\S.*)$", "4.0M ./build", true},
        {"^(?P<size>[0-9.]+[KMGT]?)\\s+(?P<path>\\S.*)$", "2026-12-17T09:46:00Z info started", false},
        {"^(?P<size>[0-9.]+[KMGT]?)\\s+(?P<path>\\S.*)$", "12:31:16.985 worker 3 ready", false},
        {"^(?P<size>[0-9.]+[KMGT]?)\\s+(?P<path>\\S.*)$", "123", false},
        // Past ASCII nothing is ruled out (KELVIN SIGN folds to "k"; decoding changes bytes).
        {"(?i)^[k-m]\\d", "K1", true},
        {"(?i)^[k-m]\\d",
         "\xe2\x84\xaa"
         "1",
         true},
        {"(?i)^[k-m]\\d", "x1", false},
        {"(?i)^[\\x{212A}]\\d", "k1", true},
        {"^[^a][b-d]", "ab", false},
        {"^[^a][b-d]", "cb", true},
        {"^(?:[a-b][a-b]|[c-d][c-d])+[e-f]", "ababcde", true},
        {"^(?:[a-b][a-b]|[c-d][c-d])+[e-f]", "abce", false},
        {"^\\w+[:-@]\\d", "key_1=5", true},
        {"^\\w+[:-@]\\d", "key-1=5", false},
        // Counted repetitions are taken without their bounds: more lines get through, never fewer.
        {"^[a-b]{2,3}[c-d]", "aaaac", true},
        // The test decides within its first bytes.
        {"^[a-b]+[c-d]",
         std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), true},
    };
    for (const auto& [pattern, line, expected] : cases) {
        const auto requirement = line_requirement(core::engine_pattern(pattern));
        ASSERT_TRUE(requirement.anchored && requirement.start) << pattern;
        EXPECT_EQ(requirement.start->may_match(line.data(), line.size()), expected)
            << pattern << " on " << line;
    }
    // No test where a match may be empty or need not start the line.
    EXPECT_FALSE(StartAutomaton::of("^a*"));
    EXPECT_FALSE(StartAutomaton::of("a+b"));
}

// Whether a raw line gets past the scan the requirement stands for (as the line scanner decides it).
bool passes(const LineRequirement& requirement, std::string_view raw) {
    if (requirement.every_line()) return true;
    if (requirement.anchored && !raw.empty() && requirement.first_bytes[static_cast<unsigned char>(raw[0])] &&
        (!requirement.start || requirement.start->may_match(raw.data(), raw.size())))
        return true;
    const bool ascii =
        std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    for (const auto& literal : requirement.literals) {
        if (literal.caseless && !ascii) return true;
        const auto found = std::search(
            raw.begin(), raw.end(), literal.text.begin(), literal.text.end(), [&](char a, char b) {
                return literal.caseless ? std::tolower(static_cast<unsigned char>(a)) ==
                                              std::tolower(static_cast<unsigned char>(b))
                                        : a == b;
            });
        if (found != raw.end()) return true;
    }
    return false;
}

// Generated patterns against the engine: a line the running form matches on its decoded text always gets
// past what is derived from the pattern.
TEST(LineRequirement, NeverExcludesALineTheEngineMatches) {
    cw::testing::PatternGenerator generator(7'331);
    int matched = 0;
    int spared = 0;
    int spared_by_start = 0;  // by the test of the line's start, past its first byte
    for (int round = 0; round < 4000; ++round) {
        const auto generated = generator.pattern();
        const RE2 regex(core::engine_pattern(generated.written), core::engine_options());
        if (!regex.ok()) continue;
        const auto requirement = line_requirement(regex.pattern());
        for (int i = 0; i < 16; ++i) {
            const std::string raw = generator.line(generated.engine);
            const bool passed = passes(requirement, raw);
            if (!RE2::PartialMatch(platform::to_utf8_lossy(raw), regex)) {
                spared += passed ? 0 : 1;
                spared_by_start += !passed && requirement.start && !raw.empty() &&
                                           requirement.first_bytes[static_cast<unsigned char>(raw[0])]
                                       ? 1
                                       : 0;
                continue;
            }
            ++matched;
            EXPECT_TRUE(passed) << generated.engine << " on " << raw;
        }
    }
    // Matches of many kinds, and lines the scan does spare.
    EXPECT_GT(matched, 10'000);
    EXPECT_GT(spared, 5'000);
    EXPECT_GT(spared_by_start, 30);
}

// The line-start test walks a table of its sets of positions where they are few: the same answer as the
// walk over the positions themselves, on generated patterns and lines, short and past the limit.
TEST(LineRequirement, TheLineStartTableAgreesWithTheWalkOverPositions) {
    cw::testing::PatternGenerator generator(90'210);
    int tabled = 0;
    int lines = 0;
    for (int round = 0; round < 20'000; ++round) {
        const auto generated = generator.pattern();
        const RE2 regex(core::engine_pattern(generated.written), core::engine_options());
        if (!regex.ok()) continue;
        const auto start = StartAutomaton::of(regex.pattern());
        if (!start) continue;
        tabled += start->tabled() ? 1 : 0;
        for (int i = 0; i < 16; ++i) {
            std::string line = generator.line(generated.engine);
            if (i % 4 == 3) line = line + line + line + line + line + line + line + line;
            ++lines;
            ASSERT_EQ(start->may_match(line.data(), line.size()),
                      start->may_match_by_positions(line.data(), line.size()))
                << regex.pattern() << " on " << line;
        }
    }
    EXPECT_GT(tabled, 100);
    EXPECT_GT(lines, 5'000);
    // The disk-usage form, which the build logs' timestamp lines meet, is one of them.
    EXPECT_TRUE(
        StartAutomaton::of(core::engine_pattern("^(?P<size>[0-9.]+[KMGT]?)\\s+(?P<path>\\S.*)$"))->tabled());
}

}  // namespace
}  // namespace cw::sifters
