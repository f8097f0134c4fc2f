#pragma once

// The open rule activations held in memory, so starting, rebinding and listing probes never wait on
// the store. Filled once at start-up from the store and kept in step by the registry handlers.

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/activation_scope.h"
#include "core/ids.h"
#include "core/rule.h"
#include "sifters/error.h"
#include "store/activations.h"

namespace cw::daemon {

/// Rule versions active per scope: one map behind one reader-writer lock, keyed by (rule id,
/// version, scope); every stored definition has status `active`. No operation fails or waits on
/// anything while it holds the lock. Thread-safe; shared by `std::shared_ptr`.
class ActiveRuleCache {
  public:
    ActiveRuleCache() = default;
    ActiveRuleCache(const ActiveRuleCache&) = delete;
    ActiveRuleCache& operator=(const ActiveRuleCache&) = delete;

    /// A new cache of the rows in order; a later row with an equal key replaces the earlier one, a
    /// row that is not `active` is dropped.
    static std::shared_ptr<ActiveRuleCache> load(std::vector<store::ActiveRuleDef> rows);

    /// Stores or replaces the entry; a definition that is not `active` is dropped.
    void insert(core::RuleDefinition definition, const core::ActivationScope& scope);
    bool remove(std::string_view rule_id, std::uint32_t version, const core::ActivationScope& scope);
    bool contains(std::string_view rule_id, std::uint32_t version, const core::ActivationScope& scope) const;
    /// Every entry, sorted by rule id, version, scope kind word, then scope id text.
    std::vector<store::ActiveRuleDef> list() const;
    /// The definitions active globally or for this bucket, job or probe, each (rule id, version)
    /// once, sorted by rule id then version.
    std::vector<core::RuleDefinition> rules_for_scope(const core::BucketId& bucket_id,
                                                      const core::JobId& job_id,
                                                      const core::ProbeId& probe_id) const;
    std::size_t size() const;

  private:
    struct Key {
        std::string rule_id;
        std::uint32_t version = 0;
        core::ActivationScope scope;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    void insert_locked(core::RuleDefinition definition, const core::ActivationScope& scope);

    mutable std::shared_mutex mutex_;
    std::unordered_map<Key, core::RuleDefinition, KeyHash> entries_;
};

namespace rules {

/// Removes from `rows` (the store's open activations) the active rule versions that do not compile
/// alone (`check_alone`), which a database written before rules were checked that way may hold: such
/// a rule could only make every rule set that holds it fail. `left_out` is called once per rule
/// version, with the compile error, whatever the number of its rows.
void drop_uncompilable(
    std::vector<store::ActiveRuleDef>& rows,
    const std::function<void(const core::RuleDefinition&, const sifters::SifterError&)>& left_out);

/// Removes from `rows` (the store's open activations, in the order they were activated) the global
/// activations of the rule versions activated last without which the rule set of a probe that only the
/// global activations reach would not compile, as an activation checks it now: the longest run of rule
/// versions from the first activated on whose set compiles is kept. A database written before
/// activations were checked that way may hold such a set, and it would make every command and watch
/// fail. `left_out` is called once per rule version left out, in activation order, with the compile
/// error of the set it would have joined.
void drop_unfitting(
    std::vector<store::ActiveRuleDef>& rows,
    const std::function<void(const core::RuleDefinition&, const sifters::SifterError&)>& left_out);

/// One probe's rule list: the active cached definitions not displaced by an inline one of the same
/// (rule id, version), in their order, then the active inline definitions in request order.
std::vector<core::RuleDefinition> effective_rule_set(const std::vector<core::RuleDefinition>& active,
                                                     const std::vector<core::RuleDefinition>& inline_rules);

}  // namespace rules

}  // namespace cw::daemon
