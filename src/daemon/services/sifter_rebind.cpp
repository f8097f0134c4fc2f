/*
 * Recompiles and swaps in the rule sets of probes chosen by an activation scope. scope_selects
 * tells whether a probe's ids fall inside a scope. rebind_targets then walks the targets in order.
 * For each, it merges the active rules for the target's bucket, job and probe with its inline
 * rules, asks the shared compiled-set cache for a compiled set, replaces the slot's set, and
 * audits the outcome per target.
 */
#include "daemon/services/sifter_rebind.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/saturating.h"

namespace cw::daemon {

// The alternatives are tested in order: bucket, then job, then probe. Any other alternative of the
// scope's variant, such as global, falls through and selects every probe.
bool scope_selects(const core::ActivationScope& scope, const core::JobId& job_id,
                   const core::BucketId& bucket_id, const core::ProbeId& probe_id) {
    using Scope = core::ActivationScope;
    if (const auto* bucket = std::get_if<Scope::Bucket>(&scope.value)) return bucket->bucket_id == bucket_id;
    if (const auto* job = std::get_if<Scope::Job>(&scope.value)) return job->job_id == job_id;
    if (const auto* probe = std::get_if<Scope::Probe>(&scope.value)) return probe->probe_id == probe_id;
    return true;
}

RebindReport rebind_targets(const std::vector<RebindTarget>& targets, const core::ActivationScope& scope,
                            const ActiveRuleCache& active_rules, CompiledRuleCache& compiled,
                            const RebindAudit& audit) {
    RebindReport report;
    // Counts the targets given, capped at UINT32_MAX rather than wrapped. Below saturation,
    // matched equals rebound plus failed.
    report.matched = static_cast<std::uint32_t>(std::min<std::size_t>(targets.size(), UINT32_MAX));
    for (const auto& target : targets) {
        const auto rules = rules::effective_rule_set(
            active_rules.rules_for_scope(target.bucket_id, target.job_id, target.probe_id),
            target.inline_rules);
        // On a compile error the target's slot is never touched, so the probe keeps its current
        // set.
        auto set = compiled.get(rules);
        if (!set) {
            report.failed = platform::saturating_add<std::uint32_t>(report.failed, 1);
            audit(target.job_id.to_string(), "error", set.error().display(), std::nullopt);
            continue;
        }
        // The new set is moved into the slot; the old and new rule counts returned go into the
        // audit metadata.
        const auto [old_count, new_count] = target.slot->replace(std::move(*set));
        report.rebound = platform::saturating_add<std::uint32_t>(report.rebound, 1);
        // The doubled braces are fmt escapes for literal braces. For example, old 3 and new 5 give
        // {"old_rule_count":3,"new_rule_count":5,"scope":"K"}, with K the scope's kind word.
        audit(target.job_id.to_string(), "info", std::nullopt,
              fmt::format(R"({{"old_rule_count":{},"new_rule_count":{},"scope":"{}"}})", old_count, new_count,
                          scope.kind_word()));
    }
    return report;
}

}  // namespace cw::daemon
