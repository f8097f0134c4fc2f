#include "daemon/services/compiled_rule_cache.h"

#include <iterator>
#include <utility>

#include "core/rule_json.h"

namespace cw::daemon {

namespace {

// Compact JSON holds no raw newline, so one per rule keeps the key unambiguous.
std::string content_key(std::span<const core::RuleDefinition> rules) {
    std::string key;
    for (const auto& rule : rules) {
        key += core::rule_to_json(rule);
        key.push_back('\n');
    }
    return key;
}

}  // namespace

std::expected<CompiledRuleCache::SetPtr, sifters::SifterError> CompiledRuleCache::get(
    std::span<const core::RuleDefinition> rules) {
    std::string key = content_key(rules);
    SetPtr dropped;  // the set held as the last one before, let go after the lock
    {
        std::lock_guard lock(mutex_);
        const auto found = sets_.find(key);
        if (found != sets_.end()) {
            if (auto set = found->second.lock()) {
                dropped = std::exchange(last_, set);
                return set;
            }
        }
    }
    // Compiled without the lock; two starts racing on a new list may both compile, and the first
    // stored set wins.
    auto compiled = sifters::compile(rules);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    std::lock_guard lock(mutex_);
    auto& slot = sets_[std::move(key)];
    if (auto stored = slot.lock()) {
        dropped = std::exchange(last_, stored);
        return stored;
    }
    slot = *compiled;
    dropped = std::exchange(last_, *compiled);
    if (sets_.size() >= purge_at_) {
        std::erase_if(sets_, [](const auto& entry) { return entry.second.expired(); });
        purge_at_ = std::max<std::size_t>(64, sets_.size() * 2);
    }
    return *compiled;
}

std::size_t CompiledRuleCache::size() const {
    std::lock_guard lock(mutex_);
    std::size_t held = 0;
    for (const auto& [key, set] : sets_) held += set.expired() ? 0 : 1;
    return held;
}

namespace rules {

namespace {

/// A failure of a set of `rule` alone, named after the rule.
sifters::SifterError named_after(const core::RuleDefinition& rule, sifters::SifterError error) {
    if (error.rule == "<set>" || error.rule == "<aho>") error.rule = rule.id;
    return error;
}

core::RuleDefinition as_active(const core::RuleDefinition& rule) {
    core::RuleDefinition runtime = rule;
    runtime.status = core::RuleStatus::Active;
    return runtime;
}

}  // namespace

std::expected<CompiledRuleCache::SetPtr, sifters::SifterError> compile_alone(
    const core::RuleDefinition& rule) {
    const core::RuleDefinition runtime = as_active(rule);
    auto compiled = sifters::compile(std::span<const core::RuleDefinition>(&runtime, 1));
    if (compiled) return std::move(*compiled);
    return std::unexpected(named_after(rule, std::move(compiled.error())));
}

std::expected<void, sifters::SifterError> check_alone(const core::RuleDefinition& rule) {
    const core::RuleDefinition runtime = as_active(rule);
    auto checked = sifters::SetCheck(std::span<const core::RuleDefinition>(&runtime, 1)).check();
    if (checked) return {};
    return std::unexpected(named_after(rule, std::move(checked.error())));
}

std::string set_failure_text(const sifters::SifterError& error) {
    const bool whole_set = error.rule == "<set>" || error.rule == "<aho>";
    return whole_set && !error.detail.empty() ? error.detail : error.display();
}

std::expected<CompiledRuleCache::SetPtr, sifters::SifterError> compile_effective(
    CompiledRuleCache& cache, std::span<const core::RuleDefinition> effective,
    std::span<const core::RuleDefinition> inline_rules) {
    auto compiled = cache.get(effective);
    if (compiled) return compiled;
    // Only on failure: name the inline rule that cannot be in any set rather than the set.
    for (const auto& rule : inline_rules) {
        if (rule.status != core::RuleStatus::Active) continue;
        if (auto alone = check_alone(rule); !alone) return std::unexpected(std::move(alone.error()));
    }
    return compiled;
}

}  // namespace rules

}  // namespace cw::daemon
