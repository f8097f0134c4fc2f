#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "core/rule.h"
#include "core/stream.h"
#include "sifters/error.h"
#include "sifters/keyword_automaton.h"
#include "sifters/line_scanner.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace cw::sifters {

/// A keyword rule ready to match: a full copy of its definition and its keywords sorted by bytes.
struct CompiledKeywordRule {
    core::RuleDefinition rule;
    std::vector<std::string> keywords;
    core::RuleId rule_id;  ///< derived once from `rule.id`
};

/// A regex rule ready to match: a full copy of its definition and its own compiled pattern.
struct CompiledRegexRule {
    core::RuleDefinition rule;
    std::shared_ptr<const re2::RE2> regex;
    /// The same for lines of ASCII text alone, read byte by byte (`core::ascii_regex`): the same matches
    /// and captures there, with a smaller program; null when the pattern has no such form.
    std::shared_ptr<const re2::RE2> ascii_regex;
    /// Named groups in group-index order: (group index, name).
    std::vector<std::pair<int, std::string>> named_groups;
    int submatch_count = 1;  ///< groups to extract: the whole match plus up to the last named group
    core::RuleId rule_id;
    LineRequirement requirement;  ///< what a line must show before this rule can match it
    /// What the SIMD scan of a read looks for to find the lines this rule can match (`scan_pattern`);
    /// none when it cannot be shown to cover the rule.
    std::optional<std::string> scan_pattern;
};

/// The one scan of a line on one stream: an automaton over the distinct ASCII-lower-cased texts of the
/// keywords of the keyword rules that apply to that stream (so a rule for another stream can never hide
/// a keyword from one that applies) and of the regex set's prefilter atoms, matched ignoring ASCII case
/// and reporting overlapping occurrences. Each keyword hit is confirmed against the exact keyword.
struct KeywordScanner {
    struct Keyword {
        std::uint32_t rule;     ///< index in `keyword_rules`
        std::uint32_t keyword;  ///< index in that rule's `keywords`
    };
    KeywordAutomaton automaton;
    std::vector<std::vector<Keyword>> keywords_of;  ///< per automaton pattern, in keyword pattern order
    std::vector<std::vector<int>> atoms_of;         ///< per automaton pattern: the regex set's atom ids
    bool covers_atoms = false;                      ///< the set's atoms are part of this scan
};

class RegexSet;

/// A compiled rule list: immutable once built, shared through `std::shared_ptr<const CompiledRuleSet>`.
/// Keyword patterns are ordered as the keyword rules, each rule's sorted keywords contiguous.
struct CompiledRuleSet {
    std::vector<CompiledKeywordRule> keyword_rules;
    /// Per keyword pattern in that order: the index in `keyword_rules` of its rule.
    std::vector<std::uint32_t> keyword_pattern_rule;
    std::vector<CompiledRegexRule> regex_rules;
    /// Indexed by `core::Stream`; null when there is nothing to scan for on the stream. Streams whose
    /// keyword rule lists are equal share one scanner.
    std::array<std::shared_ptr<const KeywordScanner>, 5> keyword_scanners;
    /// Over the patterns of `regex_rules` (set index = rule index); null when there is no regex rule.
    std::shared_ptr<const RegexSet> regex_set;
    /// Indexed by `core::Stream`: the scan that picks a read's lines worth matching; null when no rule
    /// applies to the stream. Streams with equal rule lists share one scanner.
    std::array<std::shared_ptr<const LineScanner>, 5> line_scanners;

    std::size_t rule_count() const noexcept { return keyword_rules.size() + regex_rules.size(); }
    const KeywordScanner* keyword_scanner(core::Stream stream) const noexcept;
    const LineScanner* line_scanner(core::Stream stream) const noexcept;
};

/// The set limit for `regex_rule_count` rules: 65,536 per rule, at most 16,777,216, saturating.
std::int64_t regex_set_limit(std::size_t regex_rule_count) noexcept;

/// Compiles `rules` in order; the first failure is returned (its text the engine's own for a pattern
/// that does not compile) and nothing partial is kept. `engine` picks how the line scanners scan.
std::expected<std::shared_ptr<const CompiledRuleSet>, SifterError> compile(
    std::span<const core::RuleDefinition> rules, LineScanner::Engine engine = LineScanner::Engine::Simd);

/// What `compile` answers for rule sets drawn from one list of rules, without building what cannot fail
/// (the rules as they run, the matchers, the scanners): each rule is judged once, when the check is made,
/// and a set by the one regex set that decides whether its patterns fit together. For searching a long
/// list for the sets that compile.
class SetCheck {
  public:
    explicit SetCheck(std::span<const core::RuleDefinition> rules);

    /// What `compile` answers for the rules at `indices` of the list, in that order: nothing, or the
    /// same error.
    std::expected<void, SifterError> check(std::span<const std::size_t> indices) const;
    /// The same for the whole list.
    std::expected<void, SifterError> check() const;

  private:
    /// A regex rule's pattern as written, and its program size compiled alone.
    struct Pattern {
        std::string judged;
        std::int64_t size = 0;
    };
    /// Per rule: why it cannot be in a set, or its pattern (none for a keyword rule).
    std::vector<std::expected<std::optional<Pattern>, SifterError>> judged_;
};

/// One probe's current rule set behind a reader-writer lock. Readers copy the pointer and match without
/// the lock; `rebind` compiles first and locks only for the swap. Thread-safe; share it by `shared_ptr`.
class SifterSlot {
  public:
    explicit SifterSlot(std::shared_ptr<const CompiledRuleSet> initial);

    std::shared_ptr<const CompiledRuleSet> current() const;
    /// Counts the swaps; raised while the write lock is held.
    std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

    /// Compiles `rules`; on success swaps the new set in and returns (rule count replaced, rule count
    /// new); on failure the slot keeps its set.
    std::expected<std::pair<std::size_t, std::size_t>, SifterError> rebind(
        std::span<const core::RuleDefinition> rules);
    /// Swaps in a set compiled elsewhere (one shared by several probes); returns the rule counts of
    /// the replaced and the new set.
    std::pair<std::size_t, std::size_t> replace(std::shared_ptr<const CompiledRuleSet> set);
    /// For a probe that has ended: the slot lets go of its set and keeps only its rule count. From then on
    /// `current` is null, and a rebind or replace still reports the rule counts but keeps no set.
    void retire();

  private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<const CompiledRuleSet> set_;
    bool retired_ = false;
    std::size_t retired_rule_count_ = 0;  ///< once retired: the rule count of the set it would hold
    std::atomic<std::uint64_t> generation_{0};
};

/// One probe task's reader of its slot: it copies the slot's pointer again (under the read lock) only
/// after a rebind, so an unchanged slot costs a line one atomic load. Not thread-safe: one per task.
class SlotReader {
  public:
    explicit SlotReader(const SifterSlot& slot) : slot_(&slot) {}

    /// The set for the next line; valid until the next call. Null only for a slot holding none.
    const CompiledRuleSet* current();

  private:
    const SifterSlot* slot_;
    std::shared_ptr<const CompiledRuleSet> set_;
    std::uint64_t generation_ = UINT64_MAX;
};

}  // namespace cw::sifters
