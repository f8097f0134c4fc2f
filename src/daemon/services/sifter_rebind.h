#pragma once

// The rebind both runtimes share: after an activation change, recompile the rule set of every probe
// in the scope and swap it in; a probe whose new set does not compile keeps its old one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/activation_scope.h"
#include "core/ids.h"
#include "core/rule.h"
#include "daemon/services/active_rules.h"
#include "daemon/services/compiled_rule_cache.h"
#include "sifters/rule_set.h"

namespace cw::daemon {

/// The outcome of a rebind over one scope; each count saturates.
struct RebindReport {
    std::uint32_t matched = 0;
    std::uint32_t rebound = 0;
    std::uint32_t failed = 0;
    friend bool operator==(const RebindReport&, const RebindReport&) = default;
};

/// One probe selected for a rebind (a command job or a watch; the watch id is its job id).
struct RebindTarget {
    core::JobId job_id;
    core::BucketId bucket_id;
    core::ProbeId probe_id;
    std::shared_ptr<sifters::SifterSlot> slot;
    std::vector<core::RuleDefinition> inline_rules;
};

/// `scope` selects a probe with these ids: every one for `global`, else the one whose id of the
/// scope's kind is equal.
bool scope_selects(const core::ActivationScope& scope, const core::JobId& job_id,
                   const core::BucketId& bucket_id, const core::ProbeId& probe_id);

/// Writes one audit row: (subject, decision, reason, metadata).
using RebindAudit =
    std::function<void(std::string subject, std::string decision, std::optional<std::string> reason,
                       std::optional<std::string> metadata)>;

/// Recompiles each target's effective rule set in order and audits each: "info" with
/// {"old_rule_count":O,"new_rule_count":N,"scope":"K"}, or "error" with the compile error's text.
RebindReport rebind_targets(const std::vector<RebindTarget>& targets, const core::ActivationScope& scope,
                            const ActiveRuleCache& active_rules, CompiledRuleCache& compiled,
                            const RebindAudit& audit);

}  // namespace cw::daemon
