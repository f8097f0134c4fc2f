/*
 * Rebuilds the rule sets of the command jobs that an activation scope selects, running or ended,
 * from each job's slot and inline rules.
 */
#include "daemon/services/command_runtime.h"

namespace cw::daemon {

RebindReport CommandRuntime::sifter_rebind(const core::ActivationScope& scope) {
    std::vector<RebindTarget> targets;
    live_->for_each([&](const core::JobId& job_id, const LiveCommandJob& job) {
        if (scope_selects(scope, job_id, job.bucket_id, job.probe_id)) {
            targets.push_back({job_id, job.bucket_id, job.probe_id, job.slot, job.inline_rules});
        }
    });
    // rebind_targets reports through this callback, which hands each row to the store under action
    // command_sifter_rebind without waiting.
    return rebind_targets(targets, scope, *members_.active_rules, *members_.compiled,
                          [this](std::string subject, std::string decision, std::optional<std::string> reason,
                                 std::optional<std::string> metadata) {
                              audit("command_sifter_rebind", std::move(subject), std::move(decision),
                                    std::move(reason), std::move(metadata));
                          });
}

}  // namespace cw::daemon
