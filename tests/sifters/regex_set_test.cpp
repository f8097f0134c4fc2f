#include "sifters/regex_set.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <random>

#include "core/regex.h"
#include "platform/utf8.h"
#include "support/regex_patterns.h"

namespace cw::sifters {
namespace {

const std::vector<std::string> pack_patterns = {
    R"(command not found: (?P<command>[A-Za-z0-9._/+-]+))",
    R"(^E: Unable to locate package (?P<package>[A-Za-z0-9._+-]+)$)",
    R"(^error\[(?P<code>E[0-9]{4})\]: (?P<message>.+)$)",
    R"(^warning: (?P<message>.+)$)",
    R"(thread '(?P<thread>[^']+)' panicked at (?P<location>.+)$)",
    R"(ERROR collecting (?P<test>[^\s]+)$)",
    R"(^=+ (?P<count>[0-9]+) failed)",
    R"(^make(?:\[[0-9]+\])?: \*\*\* \[(?P<target>[^]]+)\] Error (?P<code>[0-9]+))",
    R"((?P<fs>/dev/\S+|tmpfs|overlay|none)\s+(?P<size>\S+)\s+(?P<used>\S+)\s+(?P<avail>\S+)\s+(?P<pct>\d+%)\s+(?P<mount>/\S*))",
    R"(^(?P<size>[0-9.]+[KMGT]?)\s+(?P<path>\S.*)$)",
    R"(^(?P<type>Images|Containers|Local Volumes|Build Cache)\s+(?P<total>\d+))",
    R"((?:Total reclaimed space|freed|trimmed|Freed):?\s+(?P<amount>[0-9.]+\s*[KMGT]?i?B))",
};

const std::vector<std::string> lines = {
    "bash: command not found: frob",
    "E: Unable to locate package libx",
    "error[E0308]: mismatched types",
    "warning: unused",
    "WARNING: unused",
    "thread 'main' panicked at x.rs:1",
    "ERROR collecting tests/a.py",
    "=== 3 failed in 1s",
    "make[2]: *** [all] Error 2",
    "make[1]: Entering directory '/x'",
    "[ 42%] Building CXX object src/CMakeFiles/x.dir/a.cpp.o",
    "/dev/sda1 50G 20G 28G 42% /",
    "tmpfs 1G 0 1G 0% /run",
    "4.0K\t./target",
    ".5M x",
    "Images 3 1",
    "Total reclaimed space: 1.5GB",
    "freed 20 MB",
    "",
    "   ",
    "x",
    "0",
};

// Each pattern alone, in the form it runs in.
std::vector<std::unique_ptr<RE2>> each_alone(const std::vector<std::string>& patterns) {
    std::vector<std::unique_ptr<RE2>> out;
    for (const auto& pattern : patterns)
        out.push_back(core::running_regex(pattern, core::compile_regex(pattern).value()).regex);
    return out;
}

// Which of them match the line.
std::vector<int> reference(const std::vector<std::unique_ptr<RE2>>& alone, const std::string& line) {
    std::vector<int> out;
    for (std::size_t i = 0; i < alone.size(); ++i) {
        if (RE2::PartialMatch(line, *alone[i])) out.push_back(static_cast<int>(i));
    }
    return out;
}

TEST(RegexSet, PrefilterNeverHidesAMatch) {
    std::vector<std::string> corpus = lines;
    std::mt19937 random(99);
    for (int i = 0; i < 300; ++i) {  // splices of the lines above
        const auto& a = lines[random() % lines.size()];
        const auto& b = lines[random() % lines.size()];
        corpus.push_back(a.substr(0, random() % (a.size() + 1)) + b.substr(random() % (b.size() + 1)));
    }
    const std::vector<std::vector<std::string>> pattern_lists = {
        pack_patterns,
        {"(?i)warning", "^x*$"},  // case folding; an anchored pattern that matches the empty text
        {"^a|zz", "[A-Z]{3}"},    // not anchored as a whole; no literal at all
        {"caf\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        // Folding the engine applies to its atoms beyond ASCII: KELVIN SIGN is "k", LONG S is "s".
        {"(?i)kelvin", "\\x{212A}elvin warm", "(?i)stop"},
        // Empty matches at the start of the line, and anchors that may be left out.
        {"^\\bx?", "^?\\d", "^*\\d", "^{0}\\d", "error"},
    };
    for (const std::string line : {"\xe2\x84\xaa"
                                   "elvin",
                                   "\xe2\x84\xaa"
                                   "elvin warm",
                                   "\xc5\xbftop", "stop", "make: all", " 5", "x5"}) {
        corpus.push_back(line);
    }
    for (const auto& patterns : pattern_lists) {
        auto set = RegexSet::build(patterns, 1 << 20);
        ASSERT_TRUE(set.has_value()) << set.error();
        const auto alone = each_alone(patterns);
        for (const auto& line : corpus) {
            EXPECT_EQ(set->matching(line), reference(alone, line)) << patterns[0] << " / " << line;
        }
    }
}

TEST(RegexSet, PrefilterSparesOrdinaryLines) {
    auto set = RegexSet::build(pack_patterns, 1 << 20);
    ASSERT_TRUE(set.has_value());
    for (const std::string line : {"[ 42%] Building CXX object src/CMakeFiles/x.dir/a.cpp.o",
                                   "make[1]: Entering directory '/x'", "  CC       src/core/object.o"}) {
        EXPECT_FALSE(set->may_match(line)) << line;
    }
    EXPECT_TRUE(set->may_match("4.0K\t./target"));
}

// Generated sets against each of their patterns searched alone, over decoded lines of every kind.
TEST(RegexSet, GeneratedSetsReportWhatEachPatternMatches) {
    cw::testing::PatternGenerator generator(4'219);
    int sets = 0;
    int matches = 0;
    while (sets < 400) {
        std::vector<std::string> patterns;
        const int count = 1 + static_cast<int>(generator.line("").size() % 4);
        while (static_cast<int>(patterns.size()) < count) {
            const auto generated = generator.pattern();
            if (core::compile_regex(generated.written)) patterns.push_back(generated.written);
        }
        auto set = RegexSet::build(patterns, 1 << 20);
        ASSERT_TRUE(set.has_value()) << set.error();
        ++sets;
        const auto alone = each_alone(patterns);
        for (int i = 0; i < 24; ++i) {
            const std::string line = platform::to_utf8_lossy(generator.line(patterns[i % patterns.size()]));
            const auto expected = reference(alone, line);
            matches += static_cast<int>(expected.size());
            EXPECT_EQ(set->matching(line), expected) << patterns[0] << " on " << line;
        }
    }
    EXPECT_GT(matches, 3'000);
}

// The members of a set over `patterns`, as a rule set makes them.
std::vector<RegexSet::Member> members_of(const std::vector<std::string>& patterns) {
    std::vector<RegexSet::Member> members;
    for (const auto& pattern : patterns) {
        auto judged = core::compile_regex(pattern).value();
        RegexSet::Member member{judged->pattern(), {}, judged->ProgramSize(), 0};
        auto running = core::running_regex(pattern, std::move(judged));
        member.running = running.regex->pattern();
        member.added_size = running.added_size;
        members.push_back(std::move(member));
    }
    return members;
}

// Whether a set fits is judged on its patterns as written alone: `judge` answers as `build` does, on
// generated sets at several limits and on sets of wide patterns on both sides of the largest limit.
TEST(RegexSet, JudgeAnswersAsBuildDoes) {
    const auto agree = [](const std::vector<RegexSet::Member>& members, std::int64_t max_mem) {
        const auto built = RegexSet::build(members, max_mem);
        const auto judged = RegexSet::judge(members, max_mem);
        EXPECT_EQ(judged.has_value(), built.has_value()) << members[0].judged << " at " << max_mem;
        if (!built && !judged) {
            EXPECT_EQ(judged.error(), built.error());
        }
        return built.has_value();
    };
    cw::testing::PatternGenerator generator(7'303);
    for (int sets = 0; sets < 40; ++sets) {
        std::vector<std::string> patterns;
        const int count = 1 + static_cast<int>(generator.line("").size() % 6);
        while (static_cast<int>(patterns.size()) < count) {
            const auto generated = generator.pattern();
            if (core::compile_regex(generated.written)) patterns.push_back(generated.written);
        }
        const auto members = members_of(patterns);
        for (std::int64_t max_mem = 1 << 10; max_mem <= 1 << 20; max_mem *= 8) agree(members, max_mem);
    }
    // Wide patterns, too many for the largest limit; and fewer with Unicode classes, whose running
    // forms differ from the written ones.
    constexpr std::int64_t kLargest = 16'777'216;
    std::vector<std::string> wide;
    for (int i = 0; i < 420; ++i) wide.push_back("kq" + std::to_string(1000 + i) + "[a-z]{900}");
    EXPECT_FALSE(agree(members_of(wide), kLargest));
    std::vector<std::string> unicode;
    for (int i = 0; i < 20; ++i) unicode.push_back("kq" + std::to_string(1000 + i) + "\\w{900}");
    EXPECT_TRUE(agree(members_of(unicode), kLargest));
}

}  // namespace
}  // namespace cw::sifters
