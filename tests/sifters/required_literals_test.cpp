#include "sifters/required_literals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/regex.h"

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

}  // namespace
}  // namespace cw::sifters
