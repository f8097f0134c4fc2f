#include "sifters/line_scanner.h"

#include <hs/hs.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <limits>

#include "core/regex_syntax.h"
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
    std::vector<ScanHit>* hits;
    std::size_t marked = SIZE_MAX;  // the last recorded position
    std::size_t marked_end = 0;     // the end of its line

    void at(std::size_t position) {
        if (position >= marked && position < marked_end) return;
        hits->push_back(ScanHit{static_cast<std::uint32_t>(position), ScanHit::ANY_RULE});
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

// The first stage of the pattern scan: every trigger found, with the expression that found it.
int on_trigger(unsigned id, unsigned long long, unsigned long long to, unsigned, void* context) {
    static_cast<std::vector<std::pair<std::uint32_t, std::uint32_t>>*>(context)->emplace_back(
        static_cast<std::uint32_t>(to - 1), id);
    return 0;
}

// The second stage: a check's matches in the gathered lines, each line's first reported as the start of
// the line it was gathered from.
struct CheckScan {
    const std::vector<std::uint32_t>* ends;   // where each gathered line's newline is in the gathered bytes
    const std::vector<std::uint32_t>* lines;  // the line each was gathered from
    const std::span<const std::uint32_t>* newlines;
    std::uint32_t rule;
    std::vector<ScanHit>* hits;
    std::size_t last = SIZE_MAX;  // the gathered line reported last
};

std::uint32_t line_start(std::span<const std::uint32_t> newlines, std::size_t line) {
    return line == 0 ? 0 : newlines[line - 1] + 1;
}

int on_check(unsigned, unsigned long long, unsigned long long to, unsigned, void* context) {
    auto* scan = static_cast<CheckScan*>(context);
    const auto position = static_cast<std::uint32_t>(to - 1);
    const auto gathered = static_cast<std::size_t>(
        std::lower_bound(scan->ends->begin(), scan->ends->end(), position) - scan->ends->begin());
    if (gathered == scan->last || gathered >= scan->ends->size()) return 0;
    scan->last = gathered;
    scan->hits->push_back(ScanHit{line_start(*scan->newlines, (*scan->lines)[gathered]), scan->rule});
    return 0;
}

std::uint64_t next_scanner_id() {
    static std::atomic<std::uint64_t> built{0};
    return ++built;
}

// The part of a required literal between the ASCII letters and digits at its ends, when at least three
// bytes are left; else the literal. Any part of a literal is in every line that holds the literal.
std::string_view trigger_part(std::string_view literal) {
    const auto word = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    std::size_t begin = 0;
    std::size_t end = literal.size();
    while (begin < end && !word(literal[begin])) ++begin;
    while (end > begin && !word(literal[end - 1])) --end;
    return end - begin >= 3 ? literal.substr(begin, end - begin) : literal;
}

bool knows_nothing(const ScanRule& rule) {
    return rule.every_line || rule.requirement.every_line();
}

// Whether a scan built for `engine` may take the literal finder.
bool finder_allowed(LineScanner::Engine engine) {
    if (engine == LineScanner::Engine::SimdUnchecked)
        return LiteralFinder::best_path() != LiteralFinder::Path::Scalar;
    return engine == LineScanner::Engine::Simd && simd_check().finder_sound();
}

// The finder of `literals` where it is allowed and worth it.
std::optional<LiteralFinder> worthwhile_finder(const std::vector<RequiredLiteral>& literals,
                                               LineScanner::Engine engine) {
    if (!finder_allowed(engine)) return std::nullopt;
    auto finder = LiteralFinder::build(literals);
    if (finder && !finder->worth_taking(LiteralFinder::best_path())) return std::nullopt;
    return finder;
}

// What the finder looks for in place of a trigger literal. The trigger's pattern takes a letter ignoring
// case with the character beyond ASCII it folds with (KELVIN SIGN for "k"), which the finder does not:
// a caseless literal holding such a letter is looked for by its longest part without one (any part of
// the literal is in every line that holds it). None when no part is left.
std::optional<RequiredLiteral> finder_literal(std::string_view text, bool caseless) {
    if (!caseless) return RequiredLiteral{std::string(text), false};
    std::string_view best;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && core::regex_syntax::fold_beyond_ascii(platform::ascii_lower(text[i])).empty())
            continue;
        if (i - from > best.size()) best = text.substr(from, i - from);
        from = i + 1;
    }
    if (best.empty()) return std::nullopt;
    return RequiredLiteral{std::string(best), true};
}

}  // namespace

void ScanScratch::release() noexcept {
    if (scratch_ != nullptr) hs_free_scratch(scratch_);
    scratch_ = nullptr;
    grown_for_ = 0;
    std::vector<std::uint32_t>().swap(newlines_);
    std::vector<std::pair<std::uint32_t, std::uint32_t>>().swap(found_);
    std::vector<ScanHit>().swap(hits_);
    std::vector<std::vector<std::uint32_t>>().swap(candidates_);
    std::string().swap(gathered_);
    std::vector<std::uint32_t>().swap(gathered_ends_);
}

hs_database* LineScanner::compile(const std::vector<std::string>& expressions, int* refused) {
    std::vector<const char*> texts;
    const std::vector<unsigned> flags(expressions.size(), HS_FLAG_MULTILINE | HS_FLAG_PREFILTER);
    std::vector<unsigned> ids;
    for (std::size_t i = 0; i < expressions.size(); ++i) {
        texts.push_back(expressions[i].c_str());
        ids.push_back(static_cast<unsigned>(i));
    }
    hs_database_t* database = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_compile_multi(texts.data(), flags.data(), ids.data(), static_cast<unsigned>(texts.size()),
                         HS_MODE_BLOCK, nullptr, &database, &error) != HS_SUCCESS) {
        if (refused != nullptr) *refused = error != nullptr ? error->expression : -1;
        hs_free_compile_error(error);
        return nullptr;
    }
    return database;
}

ScanRule ScanRule::of_keywords(const std::vector<std::string>& keywords) {
    ScanRule rule;
    rule.literals_exact = true;
    for (const auto& keyword : keywords) {
        auto literal = raw_scan_literal(keyword);
        rule.every_line = rule.every_line || !literal;
        if (literal) {
            rule.literals_exact = rule.literals_exact && literal->text == keyword;
            rule.requirement.literals.push_back(std::move(*literal));
        }
        if (!keyword.empty()) rule.patterns.push_back(literal_scan_pattern(keyword, false));
    }
    // A keyword that is empty is found in every line.
    if (rule.patterns.size() != keywords.size()) rule.patterns.clear();
    return rule;
}

ScanRule ScanRule::of_regex(LineRequirement requirement, const std::optional<std::string>& pattern) {
    ScanRule rule;
    rule.requirement = std::move(requirement);
    if (pattern) rule.patterns.push_back(*pattern);
    return rule;
}

std::shared_ptr<const LineScanner> LineScanner::build(const std::vector<ScanRule>& rules, Engine engine) {
    const bool patterns = engine == Engine::SimdUnchecked || engine == Engine::SimdLibrary ||
                          (engine == Engine::Simd && simd_check().patterns_sound());
    if (patterns && hs_valid_platform() == HS_SUCCESS) {
        if (auto scanner = build_patterns(rules, engine)) return scanner;
    }
    std::vector<RequiredLiteral> literals;
    FirstBytes first_bytes{};
    bool every_line = false;
    for (const ScanRule& rule : rules) {
        every_line = every_line || knows_nothing(rule);
        const auto& required = rule.requirement.literals;
        literals.insert(literals.end(), required.begin(), required.end());
        if (required.empty() && rule.requirement.anchored)
            add_first_bytes(first_bytes, rule.requirement.first_bytes);
    }
    return build(std::move(literals), first_bytes, every_line, engine);
}

// Null when the engine refuses the triggers.
std::shared_ptr<const LineScanner> LineScanner::build_patterns(const std::vector<ScanRule>& rules,
                                                               Engine engine) {
    std::shared_ptr<LineScanner> scanner(new LineScanner());
    scanner->engine_ = Engine::Simd;
    scanner->id_ = next_scanner_id();
    std::vector<std::string> triggers;
    // What the finder looks for in their place, while every trigger is a literal.
    std::vector<RequiredLiteral> trigger_literals;
    bool literals_alone = true;

    for (const ScanRule& rule : rules) {
        const auto& required = rule.requirement.literals;
        scanner->literals_.insert(scanner->literals_.end(), required.begin(), required.end());
        if (knows_nothing(rule)) {
            // Without a trigger the pattern is its own, and needs no check.
            hs_database* alone = rule.patterns.empty() ? nullptr : compile(rule.patterns);
            if (alone == nullptr) {
                scanner->every_line_ = true;
                continue;
            }
            hs_free_database(alone);
            for (const auto& pattern : rule.patterns) {
                triggers.push_back(pattern);
                scanner->triggers_.push_back(Trigger{-1, rule.id});
            }
            literals_alone = false;
            ++scanner->pattern_rules_;
            continue;
        }
        std::int32_t check = -1;
        if (!rule.patterns.empty() && !(rule.literals_exact && !required.empty())) {
            if (hs_database* database = compile(rule.patterns)) {
                check = static_cast<std::int32_t>(scanner->checks_.size());
                scanner->checks_.push_back(Check{database, rule.id});
            }
        }
        if (check >= 0 || rule.literals_exact) ++scanner->pattern_rules_;
        if (required.empty()) {
            // A rule anchored at the start without a literal: its pattern is checked on the lines whose
            // first byte it allows. (In the one scan of the read, a pattern without a literal would cost
            // that scan more than the check of those lines costs.)
            StartTrigger start{rule.requirement.first_bytes, Trigger{check, rule.id}, rule.requirement.start};
            add_first_bytes(scanner->any_start_, start.bytes);
            scanner->start_triggers_.push_back(start);
            continue;
        }
        for (const auto& literal : required) {
            // Where a check follows, the trigger can be any part of the literal: without the punctuation
            // and spaces at its ends (": ", "] ", which much output holds), the scan stops at fewer places.
            const std::string_view text =
                check >= 0 ? trigger_part(literal.text) : std::string_view(literal.text);
            triggers.push_back(literal_scan_pattern(text, literal.caseless));
            scanner->triggers_.push_back(Trigger{check, rule.id});
            if (auto sought = finder_literal(text, literal.caseless)) {
                trigger_literals.push_back(std::move(*sought));
            } else {
                literals_alone = false;
            }
        }
    }
    std::sort(scanner->literals_.begin(), scanner->literals_.end());
    scanner->literals_.erase(std::unique(scanner->literals_.begin(), scanner->literals_.end()),
                             scanner->literals_.end());
    scanner->by_patterns_ = true;
    if (scanner->every_line_ || triggers.empty()) return scanner;
    if (literals_alone) {
        scanner->finder_ = worthwhile_finder(trigger_literals, engine);
        if (scanner->finder_) return scanner;
    }
    scanner->database_ = compile(triggers);
    return scanner->database_ != nullptr ? scanner : nullptr;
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

    // The finder folds case as the engine's literal scan does, by ASCII alone.
    scanner->finder_ = worthwhile_finder(literals, engine);
    if (scanner->finder_) {
        scanner->id_ = next_scanner_id();
        scanner->engine_ = Engine::Simd;
        return scanner;
    }
    const bool simd = engine == Engine::SimdUnchecked || engine == Engine::SimdLibrary ||
                      (engine == Engine::Simd && simd_check().sound());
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
    for (const Check& check : checks_) hs_free_database(check.database);
}

// Grows the task's scratch for this scanner's databases. The library allocates even when the scratch
// already fits, so that is done once per scanner, not once per read.
bool LineScanner::grow(ScanScratch& scratch) const {
    if (scratch.grown_for_ == id_) return true;
    if (database_ != nullptr && hs_alloc_scratch(database_, &scratch.scratch_) != HS_SUCCESS) return false;
    for (const Check& check : checks_) {
        if (hs_alloc_scratch(check.database, &scratch.scratch_) != HS_SUCCESS) return false;
    }
    scratch.grown_for_ = id_;
    return true;
}

bool LineScanner::scan(std::string_view text, ScanScratch& scratch, std::vector<std::uint32_t>& hits) const {
    scratch.newlines_.clear();
    if (by_patterns_) {
        for (std::size_t at = 0;;) {
            const void* newline = std::memchr(text.data() + at, '\n', text.size() - at);
            if (newline == nullptr) break;
            at = static_cast<std::size_t>(static_cast<const char*>(newline) - text.data());
            scratch.newlines_.push_back(static_cast<std::uint32_t>(at++));
        }
    }
    scratch.hits_.clear();
    if (!scan(text, scratch.newlines_, scratch, scratch.hits_)) return false;
    for (const ScanHit& hit : scratch.hits_) {
        if (hits.empty() || hits.back() != hit.position) hits.push_back(hit.position);
    }
    return true;
}

std::size_t LineScanner::start_hits(const char* line, std::size_t size, std::uint32_t position,
                                    std::vector<Hit>& hits) const {
    if (size == 0) return 0;
    const auto first = static_cast<unsigned char>(line[0]);
    std::size_t found = 0;
    for (const StartTrigger& trigger : start_triggers_) {
        if (trigger.bytes[first] && (!trigger.start || trigger.start->may_match(line, size))) {
            hits.push_back(ScanHit{position, trigger.trigger.rule});
            ++found;
        }
    }
    return found;
}

bool LineScanner::find_triggers(std::string_view text, ScanScratch& scratch,
                                std::vector<std::pair<std::uint32_t, std::uint32_t>>& found) const {
    found.clear();
    if (finder_) {
        finder_->find(text, found);
        return true;
    }
    if (database_ == nullptr || text.empty()) return true;
    if (!grow(scratch)) return false;
    return hs_scan(database_, text.data(), static_cast<unsigned>(text.size()), 0, scratch.scratch_,
                   on_trigger, &found) == HS_SUCCESS;
}

bool LineScanner::scan_patterns(std::string_view text, std::span<const std::uint32_t> newlines,
                                ScanScratch& scratch, std::vector<ScanHit>& hits, Starts starts) const {
    if (!grow(scratch)) return false;
    auto& found = scratch.found_;
    auto& candidates = scratch.candidates_;
    found.clear();
    candidates.resize(checks_.size());
    for (auto& lines : candidates) lines.clear();
    const std::size_t first = hits.size();
    const auto add = [&](const Trigger& trigger, std::size_t line) {
        if (trigger.check < 0) {
            hits.push_back(ScanHit{line_start(newlines, line), trigger.rule});
        } else {
            candidates[static_cast<std::size_t>(trigger.check)].push_back(static_cast<std::uint32_t>(line));
        }
    };
    if (!find_triggers(text, scratch, found)) return false;
    for (const auto& [position, expression] : found) {
        // The line a trigger is in: the first newline at or after it; none for the line under way.
        const auto line = static_cast<std::size_t>(
            std::lower_bound(newlines.begin(), newlines.end(), position) - newlines.begin());
        if (line < newlines.size()) add(triggers_[expression], line);
    }
    if (!start_triggers_.empty() && starts == Starts::Scanned) {
        std::size_t start = 0;
        for (std::size_t line = 0; line < newlines.size(); start = newlines[line++] + 1) {
            if (start == newlines[line] || !any_start_[static_cast<unsigned char>(text[start])]) continue;
            for (const StartTrigger& trigger : start_triggers_) {
                if (trigger.bytes[static_cast<unsigned char>(text[start])] &&
                    (!trigger.start || trigger.start->may_match(text.data() + start, newlines[line] - start)))
                    add(trigger.trigger, line);
            }
        }
    }
    // Each check over the lines its triggers found, gathered one after another with their newlines.
    auto& gathered = scratch.gathered_;
    auto& ends = scratch.gathered_ends_;
    for (std::size_t check = 0; check < checks_.size(); ++check) {
        auto& lines = candidates[check];
        if (lines.empty()) continue;
        if (!std::is_sorted(lines.begin(), lines.end())) std::sort(lines.begin(), lines.end());
        lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
        gathered.clear();
        ends.clear();
        for (const std::uint32_t line : lines) {
            const std::size_t from = line_start(newlines, line);
            gathered.append(text.data() + from, newlines[line] + 1 - from);
            ends.push_back(static_cast<std::uint32_t>(gathered.size() - 1));
        }
        CheckScan scan{&ends, &lines, &newlines, checks_[check].rule, &hits};
        if (hs_scan(checks_[check].database, gathered.data(), static_cast<unsigned>(gathered.size()), 0,
                    scratch.scratch_, on_check, &scan) != HS_SUCCESS)
            return false;
    }
    if (hits.size() - first > 1) {
        const auto begin = hits.begin() + static_cast<std::ptrdiff_t>(first);
        if (!std::is_sorted(begin, hits.end())) std::sort(begin, hits.end());
        hits.erase(std::unique(begin, hits.end()), hits.end());
    }
    return true;
}

bool LineScanner::scan(std::string_view text, std::span<const std::uint32_t> newlines, ScanScratch& scratch,
                       std::vector<ScanHit>& hits, Starts starts) const {
    assert(text.size() <= std::numeric_limits<std::uint32_t>::max());
    if (every_line_) return false;
    if (text.empty()) return true;
    if (by_patterns_) {
        const std::size_t first = hits.size();
        if (scan_patterns(text, newlines, scratch, hits, starts)) return true;
        hits.resize(first);
        return false;
    }
    if (engine_ == Engine::Simd ? database_ == nullptr && !finder_ : literals_.empty()) return true;
    const std::size_t first = hits.size();
    Collector collector{text.data(), text.size(), &hits};
    if (finder_) {
        scratch.found_.clear();
        finder_->find(text, scratch.found_);
        for (const auto& occurrence : scratch.found_) collector.at(occurrence.first);
    } else if (engine_ == Engine::Simd) {
        if (!grow(scratch)) return false;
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
