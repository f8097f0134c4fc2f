/*
 * Checks the keyword automaton's two scans against naive scanners written straight from the
 * matching rules. find_all reports non-overlapping matches, and scan_overlapping reports every
 * occurrence through a callback that can stop the scan. Hand-picked cases pin the tie-breaking
 * rules. Seeded random rounds compare whole match lists, including start and end, with the naive
 * scanners, with and without ASCII case folding.
 */
#include "sifters/keyword_automaton.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace cw::sifters {
namespace {

using Match = KeywordAutomaton::Match;

// Written from the matching rule in words: scanning end positions left to right, report the longest
// pattern ending there that starts at or after the resume point (the earliest-added among identical
// ones), then resume at its end.
std::vector<Match> naive_scan(const std::vector<std::string>& patterns, std::string_view text) {
    // Worked example, {"aa"} over "aaa": at end 2, "aa" matches [0,2) and resume becomes 2. At end
    // 3 the only candidate would start at 1, before resume, so it is skipped and one match is
    // reported.
    std::vector<Match> matches;
    std::size_t resume = 0;
    for (std::size_t end = 1; end <= text.size(); ++end) {
        std::optional<std::uint32_t> best;
        for (std::uint32_t index = 0; index < patterns.size(); ++index) {
            const auto& pattern = patterns[index];
            // Empty patterns never match, so {"", "x"} over "xx" reports only pattern 1.
            if (pattern.empty() || pattern.size() > end || end - pattern.size() < resume) continue;
            if (text.substr(end - pattern.size(), pattern.size()) != pattern) continue;
            // The strict comparison keeps the lowest index among equal lengths, so the
            // earliest-added of identical patterns wins.
            if (!best || pattern.size() > patterns[*best].size()) best = index;
        }
        if (best) {
            matches.push_back({*best, end - patterns[*best].size(), end});
            resume = end;
        }
    }
    return matches;
}

bool same(const std::vector<Match>& a, const std::vector<Match>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Compares field by field, so a wrong start or end fails even when the pattern index
        // agrees.
        if (a[i].pattern != b[i].pattern || a[i].start != b[i].start || a[i].end != b[i].end) return false;
    }
    return true;
}

TEST(KeywordAutomaton, ReportsWhatTheMatchingRuleSays) {
    struct Case {
        std::vector<std::string> patterns;
        std::string text;
        std::vector<std::uint32_t> reported;
    };
    const std::vector<Case> cases = {
        {{"error", "fail"}, "fail then error", {1, 0}},
        {{"error", "error:"}, "error: x", {0}},  // the overlapping longer keyword is never reported
        {{"abcd", "bc"}, "abcd", {1}},  // the earlier-ending keyword wins and the scan resumes after it
        {{"error", "error"}, "error error", {0, 0}},
        {{"error"}, "ERROR", {}},
        {{"b", "ab"}, "ab", {1}},  // longest ending at the same position
        {{"aa"}, "aaaa", {0, 0}},
        {{"aa"}, "aaa", {0}},
        {{"", "x"}, "xx", {1, 1}},
        {{"\xff\x00z"}, std::string("a\xff\x00z", 4), {0}},
    };
    for (const auto& c : cases) {
        // A fresh automaton for each case, so earlier pattern lists cannot leak into later cases.
        const auto automaton = KeywordAutomaton::build(c.patterns);
        std::vector<std::uint32_t> reported;
        for (const auto& match : automaton.find_all(c.text)) reported.push_back(match.pattern);
        EXPECT_EQ(reported, c.reported) << c.text;
        // The listed indices alone could agree while offsets differ; the naive comparison also
        // pins start and end.
        EXPECT_TRUE(same(automaton.find_all(c.text), naive_scan(c.patterns, c.text))) << c.text;
    }
}

TEST(KeywordAutomaton, AgreesWithNaiveScannerOnRandomInput) {
    // A fixed seed makes any failing round reproducible from the round number printed below.
    std::mt19937 random(12345);
    // The byte above 0x7F is negative where plain char is signed, so the scan must handle such
    // bytes as well as plain letters.
    const std::string alphabet = "abc\xc3";
    auto random_text = [&](std::size_t max_length) {
        // Lengths run from 0 to max_length inclusive, so empty patterns and empty lines both
        // occur.
        std::string text(random() % (max_length + 1), ' ');
        for (auto& byte : text) byte = alphabet[random() % alphabet.size()];
        return text;
    };
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> patterns(1 + random() % 8);
        for (auto& pattern : patterns) pattern = random_text(5);
        const auto automaton = KeywordAutomaton::build(patterns);
        for (int line = 0; line < 5; ++line) {
            const std::string text = random_text(40);
            // ASSERT stops the test at the first disagreement rather than flooding the output over
            // 15000 lines.
            ASSERT_TRUE(same(automaton.find_all(text), naive_scan(patterns, text)))
                << "round " << round << " text " << text;
        }
    }
}

// Every occurrence of every pattern, by end, longest first (the first-added among identical ones).
std::vector<Match> naive_all(const std::vector<std::string>& patterns, std::string_view text) {
    std::vector<Match> matches;
    for (std::size_t end = 1; end <= text.size(); ++end) {
        std::vector<Match> here;
        for (std::uint32_t index = 0; index < patterns.size(); ++index) {
            const auto& pattern = patterns[index];
            if (pattern.empty() || pattern.size() > end) continue;
            if (text.substr(end - pattern.size(), pattern.size()) != pattern) continue;
            bool duplicate = false;
            // Only the first-added of identical patterns is kept at each end position.
            for (const auto& m : here) duplicate = duplicate || patterns[m.pattern] == pattern;
            if (!duplicate) here.push_back({index, end - pattern.size(), end});
        }
        // At a fixed end, a smaller start means a longer pattern. The stable sort therefore orders
        // longest first, and only identical patterns could tie, and those were already dropped.
        std::stable_sort(here.begin(), here.end(),
                         [](const Match& a, const Match& b) { return a.start < b.start; });
        matches.insert(matches.end(), here.begin(), here.end());
    }
    return matches;
}

TEST(KeywordAutomaton, OverlappingScanAgreesWithNaiveScanner) {
    std::mt19937 random(777);
    const std::string alphabet = "abc";
    auto random_text = [&](std::size_t max_length) {
        std::string text(random() % (max_length + 1), ' ');
        for (auto& byte : text) byte = alphabet[random() % alphabet.size()];
        return text;
    };
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> patterns(1 + random() % 6);
        for (auto& pattern : patterns) pattern = random_text(4);
        const auto automaton = KeywordAutomaton::build(patterns);
        const std::string text = random_text(30);
        std::vector<Match> found;
        // Returning true from the callback lets the scan run to the end of the text.
        automaton.scan_overlapping(text, [&](const Match& m) {
            found.push_back(m);
            return true;
        });
        ASSERT_TRUE(same(found, naive_all(patterns, text))) << "round " << round << " text " << text;
    }
}

// Long lines with planted occurrences and patterns of every minimum length from 2 up (single-byte patterns
// are covered above): the scans skip stretches that no pattern can start in, and must still report exactly
// what the naive scanners do, with and without case folding. The alphabet holds bytes that differ only in
// bit 5 ("a"/"A", "["/"{", "@"/"`") and a non-ASCII byte.
TEST(KeywordAutomaton, SkippingAheadLosesNoMatch) {
    std::mt19937 random(4242);
    const std::string alphabet = "abAB[{@` \xc3";
    auto random_bytes = [&](std::size_t length) {
        std::string text(length, ' ');
        for (auto& byte : text) byte = alphabet[random() % alphabet.size()];
        return text;
    };
    auto lower = [](std::string text) {
        for (auto& byte : text) {
            if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte + 32);
        }
        return text;
    };
    for (int round = 0; round < 1500; ++round) {
        const bool folded = round % 2 == 1;
        // The shortest pattern has 2 to 5 bytes and the others up to 17 more, so no single-byte
        // pattern occurs here.
        const std::size_t shortest = 2 + random() % 4;
        std::vector<std::string> patterns(1 + random() % 6);
        for (auto& pattern : patterns) {
            pattern = random_bytes(shortest + random() % 18);
            // With folding the automaton is built from lowered patterns, and the naive scanners
            // compare against lowered text.
            if (folded) pattern = lower(pattern);
        }
        const auto automaton = KeywordAutomaton::build(patterns, folded);
        for (int line = 0; line < 4; ++line) {
            // Up to 299 random bytes, then 0 to 3 pattern copies inserted at random positions, so
            // lines usually hold matches.
            std::string text = random_bytes(random() % 300);
            for (int plant = random() % 4; plant > 0; --plant) {
                std::string copy = patterns[random() % patterns.size()];
                if (folded) {
                    for (auto& byte : copy) {
                        // Each letter of a planted copy is uppercased with probability one half,
                        // so folding must find it in mixed case.
                        if (byte >= 'a' && byte <= 'z' && random() % 2 == 0)
                            byte = static_cast<char>(byte - 32);
                    }
                }
                text.insert(random() % (text.size() + 1), copy);
            }
            // Folding changes bytes one for one, so positions in the lowered text equal positions
            // in the original, and the naive results compare directly.
            const std::string seen_as = folded ? lower(text) : text;
            ASSERT_TRUE(same(automaton.find_all(text), naive_scan(patterns, seen_as)))
                << "round " << round << " text " << text;
            std::vector<Match> found;
            automaton.scan_overlapping(text, [&](const Match& m) {
                found.push_back(m);
                return true;
            });
            ASSERT_TRUE(same(found, naive_all(patterns, seen_as))) << "round " << round << " text " << text;
        }
    }
}

TEST(KeywordAutomaton, CaseInsensitiveOptionFoldsAsciiLetters) {
    const std::vector<std::string> patterns = {"make", "error["};
    const auto folded = KeywordAutomaton::build(patterns, true);
    // "Make" in "CMakeFiles" folds to "make" and "ERROR[" to "error[", giving 2 matches. Without
    // folding, "MAKE" matches nothing.
    EXPECT_EQ(folded.find_all("CMakeFiles ERROR[x").size(), 2u);
    EXPECT_TRUE(KeywordAutomaton::build(patterns).find_all("MAKE").empty());
    int seen = 0;
    // The callback returns false on its first call, since ++seen < 1 fails when seen becomes 1,
    // which must end the scan.
    folded.scan_overlapping("make make", [&](const Match&) { return ++seen < 1; });
    EXPECT_EQ(seen, 1);  // stopped at the first
}

TEST(KeywordAutomaton, EmptyPatternListMatchesNothing) {
    // With no patterns, build must still give an automaton whose scan returns no matches.
    const auto automaton = KeywordAutomaton::build({});
    EXPECT_TRUE(automaton.find_all("anything").empty());
}

}  // namespace
}  // namespace cw::sifters
