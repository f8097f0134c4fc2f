#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "core/rule.h"
#include "sifters/error.h"
#include "sifters/rule_set.h"

namespace cw::daemon {

/// Compiled rule sets shared between probes whose effective rule lists are equal, keyed by the lists'
/// content, so memory grows with the distinct rule sets in use and not with the jobs, and a rebind
/// compiles each distinct list once. A set lives as long as some slot holds it, and the set asked for last
/// lives on until another is (ended probes let go of their sets, and commands started one after another with
/// the same rules would otherwise compile them anew each time). Thread-safe.
class CompiledRuleCache {
  public:
    using SetPtr = std::shared_ptr<const sifters::CompiledRuleSet>;

    /// The set compiled from `rules`, shared when an equal list was compiled before and is still held.
    std::expected<SetPtr, sifters::SifterError> get(std::span<const core::RuleDefinition> rules);

    /// Distinct lists with a set still held.
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<const sifters::CompiledRuleSet>> sets_;
    SetPtr last_;  // the set asked for last, held
    std::size_t purge_at_ = 64;
};

namespace rules {

/// Compiles `rule` as a rule set of its own, under that set's limits, whatever the rule's status: the
/// check a rule passes wherever it enters (upsert, test, activation, inline rules), since a rule that
/// passes its own validation may still not fit a set. A failure of the set as a whole is named after
/// the rule.
std::expected<CompiledRuleCache::SetPtr, sifters::SifterError> compile_alone(
    const core::RuleDefinition& rule);

/// What `compile_alone` answers for `rule`, without building the set.
std::expected<void, sifters::SifterError> check_alone(const core::RuleDefinition& rule);

/// What a failure of a rule set says: the engine's own text when the set as a whole failed (its size
/// limit, say), else the failing rule's.
std::string set_failure_text(const sifters::SifterError& error);

/// One probe's set: `effective` (`effective_rule_set` over the cached and the inline rules) through
/// `cache`. When it does not compile and an inline rule does not compile alone, that rule is the
/// error; the cached rules are known to compile alone (see `drop_uncompilable`).
std::expected<CompiledRuleCache::SetPtr, sifters::SifterError> compile_effective(
    CompiledRuleCache& cache, std::span<const core::RuleDefinition> effective,
    std::span<const core::RuleDefinition> inline_rules);

}  // namespace rules

}  // namespace cw::daemon
