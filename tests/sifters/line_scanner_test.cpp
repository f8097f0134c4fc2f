#include "sifters/line_scanner.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sifters/rule_fixtures.h"
#include "sifters/rule_set.h"
#include "sifters/simd_check.h"

namespace cw::sifters {
namespace {

using Engine = LineScanner::Engine;

struct LiteralSet {
    std::string name;
    std::vector<RequiredLiteral> literals;
    /// Texts written into the buffers: each literal as a line may show it.
    std::vector<std::string> placed;
};

std::vector<LiteralSet> literal_sets() {
    return {
        {"two", {{"error", false}, {"warning", false}}, {"error", "warning"}},
        {"two upper", {{"FAIL", false}, {"PASS", false}}, {"FAIL", "PASS"}},
        {"two upper long", {{"ERROR", false}, {"WARN", false}}, {"ERROR", "WARN"}},
        {"three", {{"error", false}, {"fatal", false}, {"warning", false}}, {"fatal"}},
        {"many",
         {{"E:", false},
          {"FAILED", false},
          {"Traceback", false},
          {"abort", false},
          {"assert", false},
          {"denied", false},
          {"error", false},
          {"fatal", false},
          {"not found", false},
          {"npm ERR!", false},
          {"panic", false},
          {"segmentation fault", false},
          {"timeout", false},
          {"undefined reference", false},
          {"warning", false}},
         {"E:", "undefined reference"}},
        {"mixed case sense", {{"error", true}, {"Warning", false}}, {"eRrOr", "Warning"}},
        {"caseless", {{"fatal", true}, {"panic", true}, {"segfault", true}}, {"Panic"}},
    };
}

char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = fold(c);
    return out;
}

/// What a plain byte search says of each line of a text: whether it holds a literal in the literal's own
/// case sense (the scan must report it), and whether it holds one ignoring case (the scan may report
/// it: a scanner with a caseless literal may fold every literal).
struct Reference {
    explicit Reference(const LineScanner& scanner) : scanner(scanner) {
        for (const auto& literal : scanner.literals()) folded_literals.push_back(folded(literal.text));
    }

    void of(std::string_view text) {
        starts.clear();
        must.clear();
        may.clear();
        // Only a scanner with a caseless literal needs the text folded.
        if (scanner.caseless()) folded_text = folded(text);
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t newline = text.find('\n', start);
            const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
            const std::string_view line = text.substr(start, end - start);
            bool held = false;
            bool folded_held = false;
            for (std::size_t i = 0; i < folded_literals.size(); ++i) {
                const auto& literal = scanner.literals()[i];
                const bool as_is = !literal.caseless && line.find(literal.text) != std::string_view::npos;
                const bool either_case =
                    scanner.caseless() &&
                    std::string_view(folded_text).substr(start, end - start).find(folded_literals[i]) !=
                        std::string_view::npos;
                held = held || as_is || (literal.caseless && either_case);
                folded_held = folded_held || as_is || either_case;
            }
            starts.push_back(start);
            must.push_back(held);
            may.push_back(folded_held);
            start = end + 1;
        }
    }

    std::size_t line_of(std::uint32_t position) const {
        return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), position) -
                                        starts.begin()) -
               1;
    }

    const LineScanner& scanner;
    std::vector<std::string> folded_literals;
    std::string folded_text;
    std::vector<std::size_t> starts;  // each line's first byte
    std::vector<bool> must;
    std::vector<bool> may;
};

/// Scans texts copied to an address offset past a 64-byte boundary and compares the lines the reported
/// positions fall in with the reference of the text, counting the scans that differ.
struct Grid {
    explicit Grid(const LineScanner& scanner) : scanner(scanner), reference(scanner) {}

    /// `describe()` names the text in a failure.
    template <class Describe>
    void scan_at(std::string_view text, std::size_t offset, Describe&& describe) {
        char* at = buffer.data() + offset;
        std::memcpy(at, text.data(), text.size());
        hits.clear();
        ++scans;
        marked.assign(reference.starts.size(), 0);
        if (!scanner.scan(std::string_view(at, text.size()), scratch, hits)) marked.assign(marked.size(), 1);
        for (const std::uint32_t hit : hits) {
            if (hit >= text.size()) {
                ++extra;
                note(describe(), offset, "a position past the text");
                return;
            }
            marked[reference.line_of(hit)] = 1;
        }
        for (std::size_t line = 0; line < marked.size(); ++line) {
            if (reference.must[line] && marked[line] == 0) {
                ++missed;
                note(describe(), offset,
                     "line " + std::to_string(line) + " holds a literal and was not reported");
                return;
            }
            if (marked[line] != 0 && !reference.may[line]) {
                ++extra;
                note(describe(), offset,
                     "line " + std::to_string(line) + " holds no literal and was reported");
                return;
            }
        }
    }

    void note(const std::string& what, std::size_t offset, const std::string& why) {
        if (first_failures.size() < 5)
            first_failures.push_back(what + " at offset " + std::to_string(offset) + ": " + why);
    }

    std::string summary() const {
        std::string out = std::to_string(missed) + " missed, " + std::to_string(extra) + " wrong, of " +
                          std::to_string(scans) + " scans";
        for (const auto& failure : first_failures) out += "\n  " + failure;
        return out;
    }

    const LineScanner& scanner;
    Reference reference;
    ScanScratch scratch;
    std::vector<std::uint32_t> hits;
    std::vector<unsigned char> marked;
    alignas(64) std::array<char, 4096> buffer{};
    std::uint64_t scans = 0;
    std::uint64_t missed = 0;
    std::uint64_t extra = 0;
    std::vector<std::string> first_failures;
};

/// An engine and how many address offsets each placement is scanned at: the SIMD engine's code depends
/// on the buffer's address, the automaton's does not.
struct EngineGrid {
    Engine engine;
    std::size_t offsets_at_boundaries;  // where the literal meets a 64-byte block boundary
    std::size_t offsets_elsewhere;
};

class LiteralScan : public ::testing::TestWithParam<EngineGrid> {};

// Each literal alone on a line, after `before` and ahead of `after` filler bytes, for every `before` up
// to 300 and every `after` up to 40 (the last bytes of a buffer, where a SIMD engine's tail handling
// lives). Where the literal starts near the end of a 64-byte block it is scanned at every address
// offset within a block; elsewhere at offsets that turn with the placement, so every offset is met.
TEST_P(LiteralScan, FindsEachLiteralAtEveryPositionAndAddress) {
    const EngineGrid grid_of = GetParam();
    const auto at_boundary = [](std::size_t before) {
        return before == 0 || before == 31 || before == 62 || before == 63 || before == 64 || before == 127 ||
               before == 128 || before == 255;
    };
    std::size_t turn = 0;
    for (const LiteralSet& set : literal_sets()) {
        const auto scanner = LineScanner::build(set.literals, {}, false, grid_of.engine);
        ASSERT_EQ(scanner->engine(), grid_of.engine == Engine::Automaton ? Engine::Automaton : Engine::Simd)
            << set.name;
        Grid grid(*scanner);
        std::string text;
        for (const std::string& placed : set.placed) {
            for (std::size_t before = 0; before <= 300; ++before) {
                const std::size_t offsets =
                    at_boundary(before) ? grid_of.offsets_at_boundaries : grid_of.offsets_elsewhere;
                for (std::size_t after = 0; after <= 40; ++after) {
                    text.assign(before, 'x');
                    text += placed;
                    text.append(after, 'x');
                    text += '\n';
                    grid.reference.of(text);
                    const auto describe = [&] {
                        return "'" + placed + "' after " + std::to_string(before) + " bytes, before " +
                               std::to_string(after);
                    };
                    for (std::size_t i = 0; i < offsets; ++i)
                        grid.scan_at(text, (turn + i * (64 / offsets)) % 64, describe);
                    turn += 37;
                }
            }
        }
        EXPECT_EQ(grid.missed + grid.extra, 0u) << set.name << ": " << grid.summary();
    }
}

// Reads of several lines: literals in the case they are given and in others, several on a line, cut by
// a line end, at the very start and end of the read, with and without a final line end.
TEST_P(LiteralScan, MarksExactlyTheLinesHoldingALiteral) {
    std::mt19937 random(20240611);
    const std::string filler = "xxxxxxxx.:-= /0123456789abcdefghijklmnopqrstuvwyz";
    for (const LiteralSet& set : literal_sets()) {
        const auto scanner = LineScanner::build(set.literals, {}, false, GetParam().engine);
        Grid grid(*scanner);
        for (int round = 0; round < 100; ++round) {
            std::string text;
            const int lines = 1 + static_cast<int>(random() % 8);
            for (int line = 0; line < lines; ++line) {
                const std::size_t length = random() % 90;
                for (std::size_t i = 0; i < length; ++i) {
                    if (random() % 23 == 0) {
                        std::string literal = set.literals[random() % set.literals.size()].text;
                        switch (random() % 4) {
                            case 0:
                                for (char& c : literal)
                                    c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
                                break;
                            case 1:
                                literal[0] = literal[0] >= 'a' && literal[0] <= 'z'
                                                 ? static_cast<char>(literal[0] - 32)
                                                 : fold(literal[0]);
                                break;
                            case 2:
                                // Cut by a line end: neither half holds it.
                                literal.insert(literal.size() / 2, "\n");
                                break;
                            default:
                                break;
                        }
                        text += literal;
                    } else {
                        text += filler[random() % filler.size()];
                    }
                }
                if (line + 1 < lines || random() % 2 == 0) text += '\n';
            }
            if (text.empty()) continue;
            grid.reference.of(text);
            const std::size_t step = 64 / GetParam().offsets_at_boundaries;
            for (std::size_t offset = 0; offset < 64; offset += step)
                grid.scan_at(text, offset, [&] { return text; });
        }
        EXPECT_EQ(grid.missed + grid.extra, 0u) << set.name << ": " << grid.summary();
    }
}

// `Simd` takes the literal finder for the sets of enough literals where this CPU runs it, the library
// for the others; `SimdLibrary` the library for all of them.
INSTANTIATE_TEST_SUITE_P(Engines, LiteralScan,
                         ::testing::Values(EngineGrid{Engine::SimdUnchecked, 64, 2},
                                           EngineGrid{Engine::SimdLibrary, 64, 2},
                                           EngineGrid{Engine::Automaton, 8, 1}),
                         [](const ::testing::TestParamInfo<EngineGrid>& info) {
                             switch (info.param.engine) {
                                 case Engine::Automaton:
                                     return std::string("Automaton");
                                 case Engine::SimdLibrary:
                                     return std::string("SimdLibrary");
                                 default:
                                     return std::string("Simd");
                             }
                         });

// Rules whose triggers are all literals, of both case senses, with letters that fold beyond ASCII.
std::vector<core::RuleDefinition> literal_trigger_rules() {
    return {testing::keyword_rule("kw", {"npm ERR!", "Permission denied", "No such file or directory"}),
            testing::regex_rule("make",
                                "^make(?:\\[[0-9]+\\])?: \\*\\*\\* \\[(?P<t>[^]]+)\\] Error (?P<c>[0-9]+)"),
            testing::regex_rule("panic", "thread '(?P<th>[^']+)' panicked at (?P<at>.+)$"),
            testing::regex_rule("kelvin", "(?i)kelvin\\s+scale"),
            testing::regex_rule("stop", "(?i)\\bstop(ped)?\\b"),
            testing::regex_rule("ask", "(?i)ask"),
            testing::regex_rule("warn", "\\bwarn(?:ing)?\\b:"),
            testing::regex_rule("size", "^(?P<size>[0-9.]+[KMGT]?)\\s+(?P<path>\\S.*)$")};
}

// Where every trigger is a literal, the first stage runs on the literal finder (where this CPU runs it)
// and picks what the library's scan picks: the same lines for the same rules, also where a caseless
// literal is written with KELVIN SIGN or LONG S for "k" or "s". A rule that knows nothing of its lines
// gives a trigger that is a pattern, which leaves the whole scan to the library.
TEST(PatternScan, TheLiteralFinderPicksWhatTheLibraryPicks) {
    const auto rules = literal_trigger_rules();
    auto by_finder = compile(rules, Engine::SimdUnchecked);
    auto by_library = compile(rules, Engine::SimdLibrary);
    ASSERT_TRUE(by_finder.has_value());
    ASSERT_TRUE(by_library.has_value());
    const LineScanner* finder_scan = (*by_finder)->line_scanner(core::Stream::Stdout);
    const LineScanner* library_scan = (*by_library)->line_scanner(core::Stream::Stdout);
    ASSERT_NE(finder_scan, nullptr);
    ASSERT_NE(library_scan, nullptr);
    EXPECT_EQ(finder_scan->pattern_rules(), rules.size());
    EXPECT_EQ(library_scan->literal_finder(), nullptr);
    const bool vector_code = LiteralFinder::best_path() != LiteralFinder::Path::Scalar;
    EXPECT_EQ(finder_scan->literal_finder() != nullptr, vector_code);

    const std::vector<std::string> lines = {"npm ERR! code 1",
                                            "sh: Permission denied",
                                            "cat: x: No such file or directory",
                                            "make[2]: *** [all] Error 2",
                                            "make: *** [x] Error 1",
                                            "thread 'main' panicked at src/a.rs:1:2",
                                            "\xE2\x84\xAA"
                                            "ELVIN scale",
                                            "kelvin  SCALE",
                                            "Stopped",
                                            "\xC5\xBFtop here",
                                            "ta\xC5\xBFk",
                                            "ASK",
                                            "warning: x",
                                            "warn:",
                                            "12K\tsrc",
                                            "4.0M  build/x",
                                            "nothing here",
                                            "make: ok",
                                            "panicked at",
                                            "Kelvin",
                                            "st op",
                                            "warnings: none",
                                            "npm ERR",
                                            "permission denied"};
    std::mt19937 random(7);
    ScanScratch scratch;
    for (int round = 0; round < 300; ++round) {
        std::string text;
        std::vector<std::uint32_t> newlines;
        const int count = 1 + static_cast<int>(random() % 30);
        for (int i = 0; i < count; ++i) {
            if (random() % 3 == 0) text += std::string(random() % 70, 'x');
            text += lines[random() % lines.size()];
            if (random() % 4 == 0) text += " trailing words";
            newlines.push_back(static_cast<std::uint32_t>(text.size()));
            text += '\n';
        }
        if (random() % 2 == 0) text += lines[random() % lines.size()];  // a line under way
        std::vector<ScanHit> found;
        std::vector<ScanHit> expected;
        ASSERT_TRUE(finder_scan->scan(text, newlines, scratch, found));
        ASSERT_TRUE(library_scan->scan(text, newlines, scratch, expected));
        ASSERT_EQ(found, expected) << text;
    }

    // A rule without a literal or an anchor: its pattern is a trigger of the one scan.
    auto with_pattern = rules;
    with_pattern.push_back(testing::regex_rule("digits", "[0-9]{4}"));
    auto mixed = compile(with_pattern, Engine::SimdUnchecked);
    ASSERT_TRUE(mixed.has_value());
    EXPECT_EQ((*mixed)->line_scanner(core::Stream::Stdout)->literal_finder(), nullptr);
}

// Puts the measured answer back whatever the test does.
struct OverriddenCheck {
    explicit OverriddenCheck(SimdCheck answer) { override_simd_check(answer); }
    ~OverriddenCheck() { override_simd_check(std::nullopt); }
};

TEST(SimdCheck, FindsNoMissOnThisMachine) {
    const SimdCheck check = run_simd_check();
    ASSERT_TRUE(check.runs);
    EXPECT_GT(check.probes, 10'000u);
    EXPECT_EQ(check.misses, 0u) << "of " << check.probes << " placements";
    EXPECT_GT(check.pattern_probes, 10'000u);
    EXPECT_EQ(check.pattern_misses, 0u) << "of " << check.pattern_probes << " placements";
    EXPECT_TRUE(simd_check().sound());
    EXPECT_TRUE(simd_check().patterns_sound());
    EXPECT_EQ(check.finder_runs, LiteralFinder::best_path() != LiteralFinder::Path::Scalar);
    if (check.finder_runs) {
        EXPECT_GT(check.finder_probes, 10'000u);
        EXPECT_EQ(check.finder_misses, 0u) << "of " << check.finder_probes << " placements";
        EXPECT_TRUE(simd_check().finder_sound());
    }
}

// The literal finder takes a scan only where its own grid passed; where it missed, the library scans.
TEST(SimdCheck, ALiteralFinderThatMissesIsNotUsed) {
    if (LiteralFinder::best_path() == LiteralFinder::Path::Scalar) GTEST_SKIP() << "no vector code here";
    const std::vector<RequiredLiteral> literals = {{"error", false}, {"warning", false},  {"fatal", true},
                                                   {"panic", false}, {"denied", false},   {"timeout", false},
                                                   {"abort", true},  {"not found", false}};
    const std::vector<core::RuleDefinition> rules = {testing::keyword_rule(
        "kw", {"error", "warning", "panic", "denied", "timeout", "not found", "E:", "FAIL"})};
    const auto scanners = [&](const SimdCheck& answer) {
        OverriddenCheck check(answer);
        auto set = compile(rules);
        EXPECT_TRUE(set.has_value());
        return std::pair{LineScanner::build(literals, {}, false), set ? (*set)->line_scanners[0] : nullptr};
    };
    const auto [literal_scan, pattern_scan] = scanners(SimdCheck{true, 1000, 0, {}, 1000, 0, true, 1000, 0});
    EXPECT_NE(literal_scan->literal_finder(), nullptr);
    ASSERT_NE(pattern_scan, nullptr);
    EXPECT_NE(pattern_scan->literal_finder(), nullptr);
    const auto [missed_literal, missed_pattern] =
        scanners(SimdCheck{true, 1000, 0, {}, 1000, 0, true, 1000, 2});
    EXPECT_EQ(missed_literal->literal_finder(), nullptr);
    EXPECT_EQ(missed_literal->engine(), Engine::Simd);
    ASSERT_NE(missed_pattern, nullptr);
    EXPECT_EQ(missed_pattern->literal_finder(), nullptr);
    EXPECT_EQ(missed_pattern->pattern_rules(), 1u);
    // Too few literals for the finder to beat the library.
    OverriddenCheck sound(SimdCheck{true, 1000, 0, {}, 1000, 0, true, 1000, 0});
    EXPECT_EQ(LineScanner::build({{"error", false}, {"warning", false}}, {}, false)->literal_finder(),
              nullptr);
}

TEST(SimdCheck, AnEngineThatMissesIsNotUsed) {
    const std::vector<RequiredLiteral> literals = {{"error", false}, {"warning", false}};
    const std::vector<core::RuleDefinition> rules = {testing::keyword_rule("kw", {"error", "warning"})};
    const std::string text = std::string(100, 'x') + "warning" + std::string(5, 'x') + "\n";
    {
        OverriddenCheck unsound(SimdCheck{true, 1000, 3, {}});
        const auto scanner = LineScanner::build(literals, {}, false);
        EXPECT_EQ(scanner->engine(), Engine::Automaton);
        auto set = compile(rules);
        ASSERT_TRUE(set.has_value());
        const LineScanner* compiled = (*set)->line_scanner(core::Stream::Stdout);
        ASSERT_NE(compiled, nullptr);
        EXPECT_EQ(compiled->engine(), Engine::Automaton);
        ScanScratch scratch;
        std::vector<std::uint32_t> hits;
        ASSERT_TRUE(compiled->scan(text, scratch, hits));
        EXPECT_EQ(hits, std::vector<std::uint32_t>{106});
        // Asked for by name, the engine is still there for tests and the check itself.
        EXPECT_EQ(LineScanner::build(literals, {}, false, Engine::SimdUnchecked)->engine(), Engine::Simd);
    }
    {
        OverriddenCheck sound(SimdCheck{true, 1000, 0, {}});
        EXPECT_EQ(LineScanner::build(literals, {}, false)->engine(), Engine::Simd);
    }
    {
        OverriddenCheck absent(SimdCheck{false, 0, 0, {}});
        EXPECT_EQ(LineScanner::build(literals, {}, false)->engine(), Engine::Automaton);
    }
}

// A pattern scan that missed a line of its grid leaves the rules to the literal scan, on the SIMD engine
// when its literal grid passed.
TEST(SimdCheck, APatternScanThatMissesIsNotUsed) {
    const std::vector<core::RuleDefinition> rules = {testing::regex_rule("re", "^make: \\*\\*\\* (?P<t>.+)$"),
                                                     testing::keyword_rule("kw", {"error"})};
    const auto scanner_of = [&](const SimdCheck& answer) {
        OverriddenCheck check(answer);
        auto set = compile(rules);
        EXPECT_TRUE(set.has_value());
        return set ? (*set)->line_scanners[0] : nullptr;
    };
    const auto sound = scanner_of(SimdCheck{true, 1000, 0, {}, 1000, 0});
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(sound->pattern_rules(), 2u);
    const auto missed = scanner_of(SimdCheck{true, 1000, 0, {}, 1000, 4});
    ASSERT_NE(missed, nullptr);
    EXPECT_EQ(missed->engine(), Engine::Simd);
    EXPECT_EQ(missed->pattern_rules(), 0u);
    EXPECT_EQ(missed->literals(), (std::vector<RequiredLiteral>{{"error", false}, {"make: *** ", false}}));
    // Without a pattern grid run there is no pattern scan either.
    EXPECT_EQ(scanner_of(SimdCheck{true, 1000, 0, {}})->pattern_rules(), 0u);
}

}  // namespace
}  // namespace cw::sifters
