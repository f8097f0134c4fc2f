#include "sifters/scan_pattern.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>
#include <vector>

#include "core/regex.h"
#include "platform/utf8.h"
#include "sifters/line_scanner.h"
#include "sifters/rule_fixtures.h"
#include "sifters/rule_set.h"

namespace cw::sifters {
namespace {

using Engine = LineScanner::Engine;

// The lines of `text` (each ended by a newline) that the rule set's scan for stdout picks.
std::vector<bool> picked(const CompiledRuleSet& set, const std::string& text) {
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && i + 1 < text.size()) starts.push_back(i + 1);
    }
    std::vector<bool> out(starts.size(), false);
    const LineScanner* scanner = set.line_scanner(core::Stream::Stdout);
    ScanScratch scratch;
    std::vector<std::uint32_t> hits;
    if (scanner == nullptr) return out;
    if (!scanner->scan(text, scratch, hits)) return std::vector<bool>(starts.size(), true);
    for (std::size_t line = 0; line < starts.size(); ++line) {
        const std::size_t end = text.find('\n', starts[line]);
        out[line] = scanner->line_starts()[static_cast<unsigned char>(text[starts[line]])] ||
                    std::any_of(hits.begin(), hits.end(),
                                [&](std::uint32_t hit) { return hit >= starts[line] && hit < end; });
    }
    return out;
}

std::shared_ptr<const CompiledRuleSet> compiled(const std::vector<core::RuleDefinition>& rules) {
    auto set = compile(rules, Engine::SimdUnchecked);
    EXPECT_TRUE(set.has_value()) << (set ? "" : set.error().display());
    return set ? *set : nullptr;
}

// The matcher's view of a raw line: decoded, its carriage returns at the end gone.
std::string decoded(std::string_view raw) {
    std::string text;
    platform::append_utf8_lossy(text, raw);
    while (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

struct Covered {
    std::string pattern;
    std::vector<std::string> lines;  // raw, each matched by the pattern once decoded
};

// Each construct the scan patterns are made for, with lines whose raw bytes differ from the text the
// rule sees: bytes that are not UTF-8, characters beyond ASCII, folds beyond ASCII, carriage returns.
TEST(ScanPattern, TakesTheRuleAndPicksEveryLineItMatches) {
    const std::vector<Covered> cases = {
        {"^make(?:\\[[0-9]+\\])?: \\*\\*\\* \\[(?P<target>[^]]+)\\] Error (?P<code>[0-9]+)",
         {"make[2]: *** [all] Error 2", "make: *** [caf\xC3\xA9] Error 1"}},
        {"thread '(?P<thread>[^']+)' panicked at (?P<location>.+)$", {"thread 'm\xFF' panicked at x\r"}},
        {"^(?P<size>[0-9.]+[KMGT]?)\\s+(?P<path>\\S.*)$",
         {"12K\t/x",
          "4.0M\xC2\xA0"
          "caf\xC3\xA9\r\r"}},
        {"(?i)kelvin",
         {"\xE2\x84\xAA"
          "elvin",
          "KELVIN"}},
        {"(?i)s\\w+p", {"\xC5\xBFt\xC3\xA9p"}},
        {"\\bcaf\\b", {"caf\xC3\xA9"}},
        {"\\d{2,}%", {"\xD9\xA3\xD9\xA4%"}},
        {"a.b",
         {"a\xFF"
          "b",
          "a\xE2\x82"
          "b",
          "a\xE6\x97\xA5"
          "b"}},
        {"x\\x{FFFD}{2}y", {"x\xFF\xFEy", "x\xEF\xBF\xBD\xC0y"}},
        {"(?:done|failed)$", {"build failed\r", "done"}},
        {"\\p{Greek}+[[:digit:]]",
         {"\xCE\xBB"
          "1"}},
        {"(?i)\\x{e9}t\\x{e9}", {"\xC3\x89T\xC3\x89"}},
        {"[^\\x00-\\x7F]{3}", {"\xC3\xA9\xC3\xA9\xC3\xA9", "\xFF\xFF\xFF"}},
        {"(?m)^err$", {"err\r"}},
        {"a{40}", {std::string(40, 'a')}},
        {"(?:ab|)c", {"c", "abc"}},
        {"(?s).x\\W", {" x-", "\xC3\xA9x\xE2\x82\xAC"}},
        {"^?k+$", {"k", "kk\r"}},
        {"\\Qa.b\\E(?:\\b|x)+", {"a.b", "a.bxx"}},
    };
    for (const Covered& c : cases) {
        const auto rule = testing::regex_rule("r", c.pattern);
        const auto set = compiled({rule});
        ASSERT_NE(set, nullptr) << c.pattern;
        ASSERT_TRUE(set->regex_rules[0].scan_pattern.has_value()) << c.pattern;
        const LineScanner* scanner = set->line_scanner(core::Stream::Stdout);
        ASSERT_NE(scanner, nullptr);
        EXPECT_EQ(scanner->pattern_rules(), 1u) << c.pattern << " as " << *set->regex_rules[0].scan_pattern;
        std::string text;
        for (const auto& line : c.lines) {
            ASSERT_TRUE(RE2::PartialMatch(decoded(line), *set->regex_rules[0].regex))
                << c.pattern << " on " << line;
            text += line + "\n";
        }
        const auto lines = picked(*set, text);
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(lines[i]) << c.pattern << " as " << *set->regex_rules[0].scan_pattern << ": line "
                                  << i;
    }
}

// What a rule pattern cannot be shown to cover keeps the literal scan: one byte of a character, and
// patterns that match the empty text (which every line holds).
TEST(ScanPattern, RefusesWhatItCannotCover) {
    for (const std::string_view pattern : {"a\\Cb", "a*", "\\b", "x|", "(?:)", "^", "$", "(?:\\b|a?)"})
        EXPECT_EQ(scan_pattern(core::engine_pattern(pattern)), std::nullopt) << pattern;
    EXPECT_EQ(literal_scan_pattern("", false), "");
}

// The lines of ordinary build output that carry what the literal scan looks for (the word "make", a
// leading digit) but that no rule of the packs matches are not picked.
TEST(ScanPattern, OrdinaryBuildOutputIsNotPicked) {
    const auto set = compiled({
        testing::regex_rule(
            "make", "^make(?:\\[[0-9]+\\])?: \\*\\*\\* \\[(?P<target>[^]]+)\\] Error (?P<code>[0-9]+)"),
        testing::regex_rule("du", "^(?P<size>[0-9.]+[KMGT]?)\\s+(?P<path>\\S.*)$"),
        testing::regex_rule("warn", "^warning: (?P<message>.+)$"),
        testing::keyword_rule("npm", {"npm ERR!", "npm error"}),
    });
    ASSERT_NE(set, nullptr);
    const std::string text =
        "make[2]: Leaving directory '/home/ci/project/build'\n"
        "make[1]: Entering directory '/home/ci/project/build'\n"
        "2024-05-01T13:35:29.584Z INFO  [api-3] request completed id=9d956d44 took=41ms\n"
        "12:31:16.985 cache: flushed batch (2444)\n"
        "[ 42%] Building CXX object src/core/CMakeFiles/core.dir/x.cpp.o\n"
        "warning: unused variable\n"
        "make[2]: *** [all] Error 2\n"
        "12K\tsrc\n"
        "npm ERR! code 1\n";
    EXPECT_EQ(picked(*set, text),
              (std::vector<bool>{false, false, false, false, false, true, true, true, true}));
}

}  // namespace
}  // namespace cw::sifters
