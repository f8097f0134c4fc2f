#include "sifters/line_scanner.h"

#include <hs/hs.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <limits>

#include "platform/ascii.h"
#include "sifters/scan_pattern.h"
#include "sifters/simd_check.h"

namespace cw::sifters {
namespace {

// Remembers where the last reported position's line ends, so that further matches in the same line cost
// one comparison. Works whatever order the engine reports in: a match skipped here lies between a
// recorded position and the end of that position's line, so the line is already marked.
struct Collector {
    const char* text;
    std::size_t size;
    std::vector<std::uint32_t>* hits;
    std::size_t marked = SIZE_MAX;  // the last recorded position
    std::size_t marked_end = 0;     // the end of its line

    void at(std::size_t position) {
        if (position >= marked && position < marked_end) return;
        hits->push_back(static_cast<std::uint32_t>(position));
        marked = position;
        const void* newline = std::memchr(text + position, '\n', size - position);
        marked_end = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - text) : size;
    }
};

int on_simd_match(unsigned, unsigned long long, unsigned long long to, unsigned, void* context) {
    // `to` is one past the match; its last byte lies in the match's line.
    static_cast<Collector*>(context)->at(static_cast<std::size_t>(to - 1));
    return 0;
}

}  // namespace

void ScanScratch::release() noexcept {
    if (scratch_ != nullptr) hs_free_scratch(scratch_);
    scratch_ = nullptr;
    grown_for_ = 0;
}

namespace {

// A refused expression takes its rule off the pattern scan and the rest are compiled again, this many
// times at most; then the literal scan takes over.
constexpr int MAX_PATTERN_ATTEMPTS = 8;

// Every rule's requirement of the literal scan, gathered.
struct LiteralPlan {
    std::vector<RequiredLiteral> literals;
    FirstBytes first_bytes{};
    bool every_line = false;
};

std::uint64_t next_scanner_id() {
    static std::atomic<std::uint64_t> built{0};
    return ++built;
}

bool knows_nothing(const ScanRule& rule) {
    return rule.every_line || rule.requirement.every_line();
}

}  // namespace

std::shared_ptr<const LineScanner> LineScanner::build(const std::vector<ScanRule>& rules, Engine engine) {
    LiteralPlan plan;
    for (const ScanRule& rule : rules) {
        plan.every_line = plan.every_line || knows_nothing(rule);
        const auto& literals = rule.requirement.literals;
        plan.literals.insert(plan.literals.end(), literals.begin(), literals.end());
        if (literals.empty() && rule.requirement.anchored)
            add_first_bytes(plan.first_bytes, rule.requirement.first_bytes);
    }
    const bool patterns =
        engine == Engine::SimdUnchecked || (engine == Engine::Simd && simd_check().patterns_sound());
    if (patterns && hs_valid_platform() == HS_SUCCESS) {
        std::vector<bool> by_pattern(rules.size());
        for (std::size_t i = 0; i < rules.size(); ++i) by_pattern[i] = !rules[i].patterns.empty();
        for (int attempt = 0; attempt < MAX_PATTERN_ATTEMPTS; ++attempt) {
            std::shared_ptr<LineScanner> scanner(new LineScanner());
            std::vector<std::size_t> owners;  // per expression, the rule it stands for
            for (std::size_t i = 0; i < rules.size(); ++i) {
                const ScanRule& rule = rules[i];
                if (by_pattern[i]) {
                    ++scanner->pattern_rules_;
                    for (const auto& pattern : rule.patterns) {
                        scanner->expressions_.push_back(pattern);
                        owners.push_back(i);
                    }
                } else if (knows_nothing(rule)) {
                    scanner->every_line_ = true;
                } else if (!rule.requirement.literals.empty()) {
                    for (const auto& literal : rule.requirement.literals) {
                        scanner->expressions_.push_back(literal_scan_pattern(literal.text, literal.caseless));
                        owners.push_back(i);
                    }
                } else {
                    add_first_bytes(scanner->first_bytes_, rule.requirement.first_bytes);
                }
            }
            std::sort(plan.literals.begin(), plan.literals.end());
            plan.literals.erase(std::unique(plan.literals.begin(), plan.literals.end()), plan.literals.end());
            scanner->literals_ = plan.literals;
            scanner->engine_ = Engine::Simd;
            if (scanner->every_line_ || scanner->expressions_.empty()) return scanner;
            int refused = -1;
            if (scanner->build_simd(scanner->expressions_, HS_FLAG_MULTILINE | HS_FLAG_PREFILTER, &refused))
                return scanner;
            // An expression that is not some rule's own pattern cannot be taken off alone.
            if (refused < 0 || static_cast<std::size_t>(refused) >= owners.size() || !by_pattern[owners[refused]])
                break;
            by_pattern[owners[refused]] = false;
        }
    }
    return build(std::move(plan.literals), plan.first_bytes, plan.every_line, engine);
}

bool LineScanner::build_simd(const std::vector<std::string>& expressions, unsigned flags, int* refused) {
    std::vector<const char*> texts;
    std::vector<unsigned> all_flags(expressions.size(), flags);
    std::vector<unsigned> ids;
    for (std::size_t i = 0; i < expressions.size(); ++i) {
        texts.push_back(expressions[i].c_str());
        ids.push_back(static_cast<unsigned>(i));
    }
    hs_database_t* database = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_compile_multi(texts.data(), all_flags.data(), ids.data(), static_cast<unsigned>(texts.size()),
                         HS_MODE_BLOCK, nullptr, &database, &error) != HS_SUCCESS) {
        if (refused != nullptr) *refused = error != nullptr ? error->expression : -1;
        hs_free_compile_error(error);
        return false;
    }
    id_ = next_scanner_id();
    database_ = database;
    return true;
}

std::shared_ptr<const LineScanner> LineScanner::build(std::vector<RequiredLiteral> literals,
                                                      const std::array<bool, 256>& first_bytes,
                                                      bool every_line, Engine engine) {
    std::shared_ptr<LineScanner> scanner(new LineScanner());
    scanner->every_line_ = every_line;
    scanner->first_bytes_ = first_bytes;
    std::sort(literals.begin(), literals.end());
    literals.erase(std::unique(literals.begin(), literals.end()), literals.end());
    std::erase_if(literals, [](const RequiredLiteral& literal) { return literal.text.empty(); });
    for (const auto& literal : literals) scanner->caseless_ = scanner->caseless_ || literal.caseless;
    scanner->literals_ = literals;
    if (every_line || literals.empty()) return scanner;

    const bool simd = engine == Engine::SimdUnchecked || (engine == Engine::Simd && simd_check().sound());
    if (simd && hs_valid_platform() == HS_SUCCESS) {
        std::vector<const char*> expressions;
        std::vector<unsigned> flags;
        std::vector<unsigned> ids;
        std::vector<std::size_t> lengths;
        for (std::size_t i = 0; i < literals.size(); ++i) {
            expressions.push_back(literals[i].text.data());
            flags.push_back(literals[i].caseless ? HS_FLAG_CASELESS : 0);
            ids.push_back(static_cast<unsigned>(i));
            lengths.push_back(literals[i].text.size());
        }
        hs_database_t* database = nullptr;
        hs_compile_error_t* error = nullptr;
        if (hs_compile_lit_multi(expressions.data(), flags.data(), ids.data(), lengths.data(),
                                 static_cast<unsigned>(literals.size()), HS_MODE_BLOCK, nullptr, &database,
                                 &error) == HS_SUCCESS) {
            scanner->id_ = next_scanner_id();
            scanner->database_ = database;
            scanner->engine_ = Engine::Simd;
            return scanner;
        }
        // A literal set the engine refuses is scanned by the automaton instead.
        hs_free_compile_error(error);
    }
    // One automaton for both case senses: with a caseless literal every literal is matched ignoring
    // ASCII case, which only lets more lines through.
    std::vector<std::string> patterns;
    for (const auto& literal : literals) {
        std::string text = literal.text;
        if (scanner->caseless_) platform::lower_ascii_in_place(text);
        patterns.push_back(std::move(text));
    }
    scanner->automaton_ = KeywordAutomaton::build(patterns, scanner->caseless_);
    scanner->engine_ = Engine::Automaton;
    return scanner;
}

LineScanner::~LineScanner() {
    if (database_ != nullptr) hs_free_database(database_);
}

bool LineScanner::scan(std::string_view text, ScanScratch& scratch, std::vector<std::uint32_t>& hits) const {
    assert(text.size() <= std::numeric_limits<std::uint32_t>::max());
    if (every_line_) return false;
    if (text.empty() || (engine_ == Engine::Simd ? database_ == nullptr : literals_.empty())) return true;
    const std::size_t first = hits.size();
    Collector collector{text.data(), text.size(), &hits};
    if (engine_ == Engine::Simd) {
        // Grows the task's scratch for this database. The library allocates even when the scratch
        // already fits, so that is done once per scanner, not once per read.
        if (scratch.grown_for_ != id_) {
            if (hs_alloc_scratch(database_, &scratch.scratch_) != HS_SUCCESS) return false;
            scratch.grown_for_ = id_;
        }
        if (hs_scan(database_, text.data(), static_cast<unsigned>(text.size()), 0, scratch.scratch_,
                    on_simd_match, &collector) != HS_SUCCESS) {
            return false;
        }
    } else {
        // Each line needs one occurrence: after one, the scan goes on at the next line.
        std::size_t from = 0;
        while (from < text.size()) {
            std::size_t found = SIZE_MAX;
            automaton_.scan_overlapping(text.substr(from), [&](const KeywordAutomaton::Match& match) {
                found = from + match.end - 1;
                return false;
            });
            if (found == SIZE_MAX) break;
            collector.at(found);
            from = collector.marked_end + 1;
        }
    }
    if (!std::is_sorted(hits.begin() + static_cast<std::ptrdiff_t>(first), hits.end()))
        std::sort(hits.begin() + static_cast<std::ptrdiff_t>(first), hits.end());
    return true;
}

}  // namespace cw::sifters
