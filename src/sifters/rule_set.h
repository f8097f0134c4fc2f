#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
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
    /// Named groups in group-index order: (group index, name).
    std::vector<std::pair<int, std::string>> named_groups;
    int submatch_count = 1;  ///< groups to extract: the whole match plus up to the last named group
    core::RuleId rule_id;
};

/// The keyword automaton of one stream: built from the patterns of the keyword rules that apply to that
/// stream, so that a rule for another stream can never hide a keyword from one that applies.
struct KeywordScanner {
    KeywordAutomaton automaton;
    std::vector<std::uint32_t> pattern_rule;     ///< per automaton pattern: index in `keyword_rules`
    std::vector<std::uint32_t> pattern_keyword;  ///< per automaton pattern: index in that rule's `keywords`
};

class RegexSet;

/// A compiled rule list: immutable once built, shared through `std::shared_ptr<const CompiledRuleSet>`.
/// Keyword patterns are ordered as the keyword rules, each rule's sorted keywords contiguous.
struct CompiledRuleSet {
    std::vector<CompiledKeywordRule> keyword_rules;
    /// Per keyword pattern in that order: the index in `keyword_rules` of its rule.
    std::vector<std::uint32_t> keyword_pattern_rule;
    std::vector<CompiledRegexRule> regex_rules;
    /// Indexed by `core::Stream`; null when no keyword rule applies to the stream. Streams whose rule
    /// lists are equal share one scanner.
    std::array<std::shared_ptr<const KeywordScanner>, 5> keyword_scanners;
    /// Over the patterns of `regex_rules` (set index = rule index); null when there is no regex rule.
    std::shared_ptr<const RegexSet> regex_set;

    std::size_t rule_count() const noexcept { return keyword_rules.size() + regex_rules.size(); }
    const KeywordScanner* keyword_scanner(core::Stream stream) const noexcept;
};

/// The set limit for `regex_rule_count` rules: 65,536 per rule, at most 16,777,216, saturating.
std::int64_t regex_set_limit(std::size_t regex_rule_count) noexcept;

/// Compiles `rules` in order; the first failure is returned and nothing partial is kept.
std::expected<std::shared_ptr<const CompiledRuleSet>, SifterError> compile(
    std::span<const core::RuleDefinition> rules);

/// One probe's current rule set behind a reader-writer lock. Readers copy the pointer and match without
/// the lock; `rebind` compiles first and locks only for the swap. Thread-safe; share it by `shared_ptr`.
class SifterSlot {
  public:
    explicit SifterSlot(std::shared_ptr<const CompiledRuleSet> initial);

    std::shared_ptr<const CompiledRuleSet> current() const;

    /// Compiles `rules`; on success swaps the new set in and returns (rule count replaced, rule count
    /// new); on failure the slot keeps its set.
    std::expected<std::pair<std::size_t, std::size_t>, SifterError> rebind(
        std::span<const core::RuleDefinition> rules);

  private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<const CompiledRuleSet> set_;
};

}  // namespace cw::sifters
