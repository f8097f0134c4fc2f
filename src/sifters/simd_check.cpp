#include "sifters/simd_check.h"

#include <hs/hs.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "core/regex.h"
#include "platform/ascii.h"
#include "platform/utf8.h"
#include "sifters/line_scanner.h"
#include "sifters/literal_finder.h"
#include "sifters/required_literals.h"
#include "sifters/scan_pattern.h"

namespace cw::sifters {
namespace {

struct Literal {
    std::string_view text;  // as the scanner gets it (lower case when caseless)
    bool caseless = false;
    std::string_view placed;  // as it is written into the buffer
};

struct LiteralSet {
    std::vector<Literal> literals;
    std::vector<std::size_t> placed;  // which literals are placed in the grid
};

// Sets the library compiles into different engines (two or three short literals, many of mixed
// lengths), in both case senses.
std::vector<LiteralSet> check_sets() {
    std::vector<LiteralSet> sets;
    sets.push_back({{{"error", false, "error"}, {"warning", false, "warning"}}, {0, 1}});
    sets.push_back({{{"FAIL", false, "FAIL"}, {"PASS", false, "PASS"}}, {0, 1}});
    sets.push_back({{{"ERROR", false, "ERROR"}, {"WARN", false, "WARN"}}, {0, 1}});
    sets.push_back({{{"error", true, "ERROR"}, {"Warning", false, "Warning"}}, {0, 1}});
    sets.push_back(
        {{{"error", false, "error"}, {"fatal", true, "FaTaL"}, {"panic", false, "panic"}}, {1, 2}});
    sets.push_back({{{"E:", false, "E:"},
                     {"FAILED", false, "FAILED"},
                     {"Traceback", false, "Traceback"},
                     {"abort", true, "ABORT"},
                     {"assert", false, "assert"},
                     {"denied", false, "denied"},
                     {"error", false, "error"},
                     {"fatal", false, "fatal"},
                     {"not found", false, "not found"},
                     {"npm ERR!", false, "npm ERR!"},
                     {"panic", false, "panic"},
                     {"segmentation fault", true, "Segmentation fault"},
                     {"timeout", false, "timeout"},
                     {"undefined reference", false, "undefined reference"},
                     {"warning", false, "warning"}},
                    {0, 3, 11}});
    return sets;
}

constexpr std::size_t kMaxBefore = 300;
constexpr std::size_t kMaxAfter = 40;
constexpr std::size_t kAlign = 64;

struct PatternRule {
    bool keyword = false;
    std::string_view text;  // a regex rule's pattern as written, or a keyword
};

struct PatternSet {
    std::vector<PatternRule> rules;
    std::vector<std::string_view> lines;  // raw lines, each matched by some rule of the set
};

// Rule patterns of the kinds the scan patterns are made for: anchors at both ends, negated and Unicode
// classes, case folding beyond ASCII, word boundaries, alternation, counted repetition, keywords; and
// lines with carriage returns before their end, characters beyond ASCII and bytes that are not UTF-8.
std::vector<PatternSet> pattern_sets() {
    std::vector<PatternSet> sets;
    sets.push_back(
        {{{false, "^make(?:\\[[0-9]+\\])?: \\*\\*\\* \\[(?P<target>[^]]+)\\] Error (?P<code>[0-9]+)"},
          {false, "thread '(?P<thread>[^']+)' panicked at (?P<location>.+)$"},
          {false, "^(?P<size>[0-9.]+[KMGT]?)\\s+(?P<path>\\S.*)$"},
          {true, "npm ERR!"},
          {true, "Permission denied"}},
         {"make[2]: *** [all] Error 2", "thread 'main' panicked at src/lib.rs:4:5", "12K\tsrc/caf\xC3\xA9\r",
          "npm ERR! code 1", "sh: Permission denied",
          // Lines that several rules match, each of which the scan must name.
          "npm ERR! sh: Permission denied", "4.0K\tthread 'main' panicked at x"}});
    sets.push_back({{{false, "(?i)kelvin\\s+scale"},
                     {false, "\\bwarn(?:ing)?\\b:"},
                     {false, "\\p{Greek}+\\d{2,}"},
                     {false, "caf\\x{e9}|na\\x{ef}ve"},
                     {true, "x\xEF\xBF\xBDy"}},
                    {"\xE2\x84\xAA"
                     "ELVIN\xC2\xA0scale",
                     "warning: x", "\xCE\xBB\xCE\xBB\xD9\xA3\xD9\xA4", "caf\xC3\xA9", "x\xFFy"}});
    sets.push_back({{{false, "^\\s*(?:ERROR|FATAL)\\b"},
                     {false, "(?:done|failed)$"},
                     {false, "^=+ [0-9]+ failed"},
                     {false, "(?i)\\bsegmentation\\s+fault\\b"}},
                    {"  ERROR: x", "build failed\r\r", "=== 3 failed", "Segmentation FAULT"}});
    return sets;
}

// The scan of a check set as a rule set makes it; null when the library takes some rule of it otherwise
// than by its scan pattern.
std::shared_ptr<const LineScanner> pattern_scanner(const PatternSet& set) {
    std::vector<ScanRule> rules;
    for (const PatternRule& rule : set.rules) {
        if (rule.keyword) {
            rules.push_back(ScanRule::of_keywords({std::string(rule.text)}));
        } else {
            const std::string engine = core::engine_pattern(rule.text);
            rules.push_back(ScanRule::of_regex(line_requirement(engine), scan_pattern(engine)));
        }
        // The scan names each line's rules by their place in the set.
        rules.back().id = static_cast<std::uint32_t>(rules.size() - 1);
    }
    // The engine's own scan: the literal finder has a grid of its own.
    auto scanner = LineScanner::build(rules, LineScanner::Engine::SimdLibrary);
    return scanner->pattern_rules() == rules.size() && !scanner->every_line() ? scanner : nullptr;
}

// The rules of `set` that match the raw line `line` as the matcher sees it, by their place in the set.
std::vector<std::uint32_t> rules_matching(const PatternSet& set,
                                          const std::vector<std::unique_ptr<RE2>>& regexes,
                                          std::string_view line) {
    std::string text;
    platform::append_utf8_lossy(text, line);
    while (!text.empty() && text.back() == '\r') text.pop_back();
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < set.rules.size(); ++i) {
        if (set.rules[i].keyword ? text.find(set.rules[i].text) != std::string::npos
                                 : RE2::PartialMatch(text, *regexes[i]))
            out.push_back(static_cast<std::uint32_t>(i));
    }
    return out;
}

void run_pattern_grid(SimdCheck& check) {
    constexpr std::string_view filler = "ab:c d-e/f g.h_i j=k";
    std::vector<char> storage(kAlign + kMaxBefore + kMaxAfter + 256);
    char* const base = reinterpret_cast<char*>(
        (reinterpret_cast<std::uintptr_t>(storage.data()) + kAlign - 1) & ~std::uintptr_t{kAlign - 1});
    std::vector<ScanHit> hits;
    std::vector<std::uint32_t> newlines;
    ScanScratch scratch;
    std::uint64_t turn = 0;
    for (const PatternSet& set : pattern_sets()) {
        const auto scanner = pattern_scanner(set);
        if (!scanner) continue;
        std::vector<std::unique_ptr<RE2>> regexes;
        for (const PatternRule& rule : set.rules) {
            regexes.push_back(rule.keyword ? nullptr
                                           : std::make_unique<RE2>(core::engine_pattern(rule.text),
                                                                   core::engine_options()));
        }
        for (const std::string_view sample : set.lines) {
            // The line alone, and with text of the same line before and after it where it still matches.
            for (const std::size_t prefix : {std::size_t{0}, std::size_t{9}}) {
                for (const std::size_t suffix : {std::size_t{0}, std::size_t{3}}) {
                    std::string line(filler.substr(0, prefix));
                    line += sample;
                    line += filler.substr(0, suffix);
                    const std::vector<std::uint32_t> matching = rules_matching(set, regexes, line);
                    if (matching.empty()) continue;
                    for (std::size_t before = 0; before <= kMaxBefore; before += before < 160 ? 5 : 20) {
                        for (std::size_t after = 0; after <= kMaxAfter; after += 4) {
                            // Whole lines before it (the last of them ending right before it), bytes of a
                            // line left open after it.
                            char* text = base + (turn++ * 37) % kAlign;
                            for (std::size_t i = 0; i < before; ++i) text[i] = i % 61 == 60 ? '\n' : 'x';
                            if (before > 0) text[before - 1] = '\n';
                            std::memcpy(text + before, line.data(), line.size());
                            const std::size_t newline = before + line.size();
                            text[newline] = '\n';
                            std::memset(text + newline + 1, 'y', after);
                            const std::string_view read(text, newline + 1 + after);
                            newlines.clear();
                            for (std::size_t i = 0; i < read.size(); ++i) {
                                if (read[i] == '\n') newlines.push_back(static_cast<std::uint32_t>(i));
                            }
                            hits.clear();
                            ++check.pattern_probes;
                            const bool ran = scanner->scan(read, newlines, scratch, hits);
                            // Each rule that matches the line must be named for it.
                            const bool found =
                                std::all_of(matching.begin(), matching.end(), [&](std::uint32_t rule) {
                                    return std::any_of(hits.begin(), hits.end(), [&](const ScanHit& hit) {
                                        return hit.position >= before && hit.position < newline &&
                                               hit.rule == rule;
                                    });
                                });
                            if (!ran || !found) ++check.pattern_misses;
                        }
                    }
                }
            }
        }
    }
}

// The literals of a check set, as a scan is built of them.
std::vector<RequiredLiteral> literals_of(const LiteralSet& set) {
    std::vector<RequiredLiteral> literals;
    for (const Literal& literal : set.literals)
        literals.push_back(RequiredLiteral{std::string(literal.text), literal.caseless});
    return literals;
}

// Every placement of `placed` in a one-line text of 'x's, ended by its newline: dense where misses were
// seen (the last bytes of a buffer past its first 64), the offset turning with each placement (`turn`
// counts them) so that every address offset is met. `probe(text, last)`: the text and where the placed
// literal's last byte lies in it.
template <class Probe>
void for_each_placement(std::string_view placed, std::uint64_t& turn, Probe&& probe) {
    alignas(kAlign) std::array<char, kAlign + kMaxBefore + kMaxAfter + 64> buffer;
    for (std::size_t before = 0; before <= kMaxBefore; before += before < 160 ? 3 : 16) {
        for (std::size_t after = 0; after <= kMaxAfter; after += 2) {
            char* text = buffer.data() + (turn++ * 37) % kAlign;
            std::memset(text, 'x', before);
            std::memcpy(text + before, placed.data(), placed.size());
            std::memset(text + before + placed.size(), 'x', after);
            const std::size_t size = before + placed.size() + after + 1;
            text[size - 1] = '\n';
            probe(std::string_view(text, size), static_cast<std::uint32_t>(before + placed.size() - 1));
        }
    }
}

// Whether `found` holds, for the text `text` where the literal `index` of `literals` was placed to end at
// `last`, that one and only occurrences of the literals.
bool found_exactly(const std::vector<RequiredLiteral>& literals, const LiteralFinder::Found& found,
                   std::string_view text, std::uint32_t last, std::uint32_t index) {
    bool placed = false;
    for (const auto& [end, id] : found) {
        const RequiredLiteral& literal = literals[id];
        if (end >= text.size() || end + 1 < literal.text.size()) return false;
        const std::string_view there = text.substr(end + 1 - literal.text.size(), literal.text.size());
        if (literal.caseless ? !platform::equals_ignoring_ascii_case(there, literal.text)
                             : there != literal.text)
            return false;
        placed = placed || (end == last && id == index);
    }
    return placed;
}

// The literal grid through the literal finder, on the code this CPU runs.
void run_finder_grid(SimdCheck& check) {
    const LiteralFinder::Path path = LiteralFinder::best_path();
    check.finder_runs = path != LiteralFinder::Path::Scalar;
    if (!check.finder_runs) return;
    LiteralFinder::Found found;
    std::uint64_t turn = 0;
    for (const LiteralSet& set : check_sets()) {
        const std::vector<RequiredLiteral> literals = literals_of(set);
        const auto finder = LiteralFinder::build(literals);
        if (!finder) {
            ++check.finder_misses;
            continue;
        }
        for (const std::size_t index : set.placed) {
            for_each_placement(
                set.literals[index].placed, turn, [&](std::string_view read, std::uint32_t last) {
                    found.clear();
                    ++check.finder_probes;
                    finder->find(read, found, path);
                    if (!found_exactly(literals, found, read, last, static_cast<std::uint32_t>(index)))
                        ++check.finder_misses;
                });
        }
    }
}

}  // namespace

SimdCheck run_simd_check() {
    const auto start = std::chrono::steady_clock::now();
    SimdCheck check;
    run_finder_grid(check);
    check.runs = hs_valid_platform() == HS_SUCCESS;
    if (!check.runs) {
        check.took =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        return check;
    }

    std::vector<std::uint32_t> hits;
    ScanScratch scratch;
    std::uint64_t turn = 0;
    for (const LiteralSet& set : check_sets()) {
        const auto scanner =
            LineScanner::build(literals_of(set), {}, false, LineScanner::Engine::SimdLibrary);
        if (scanner->engine() != LineScanner::Engine::Simd) {
            // A set the library refuses is scanned by the automaton anyway.
            continue;
        }
        for (const std::size_t index : set.placed) {
            for_each_placement(set.literals[index].placed, turn, [&](std::string_view text, std::uint32_t) {
                hits.clear();
                ++check.probes;
                // One line: any position reported is in it.
                if (!scanner->scan(text, scratch, hits) || hits.empty()) ++check.misses;
            });
        }
    }
    run_pattern_grid(check);
    check.took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    return check;
}

namespace {

std::mutex override_mutex;
std::optional<SimdCheck> overridden;

}  // namespace

SimdCheck simd_check() {
    {
        std::lock_guard lock(override_mutex);
        if (overridden) return *overridden;
    }
    static const SimdCheck measured = run_simd_check();
    return measured;
}

void override_simd_check(std::optional<SimdCheck> answer) {
    std::lock_guard lock(override_mutex);
    overridden = answer;
}

}  // namespace cw::sifters
