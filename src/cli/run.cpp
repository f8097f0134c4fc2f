/*
 * Dispatches the parsed command to its entry point by visiting the CliCommand variant with an
 * Overloaded set of lambdas, one arm per alternative. Each arm returns that entry point's exit
 * status unchanged. The rules, buckets and session alternatives are variants themselves, so their
 * arms visit a second time to reach the subcommand. Payloads such as ids and streams are moved out
 * of the variant, so the command is consumed by the call.
 */
#include "cli/run.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "cli/commands.h"
#include "cli/doctor.h"
#include "cli/session_list.h"
#include "cli/session_reap.h"
#include "cli/status.h"
#include "cli/subscription.h"
#include "cli/update_locks.h"
#include "core/overloaded.h"

namespace cw::cli {

using core::Overloaded;

int run(CliCommand command) {
    // std::visit does not compile when no arm accepts an alternative, so a new command needs its
    // arm here.
    return std::visit(
        Overloaded{
            [](StatusCommand) { return cmd_status(); },
            [](RulesCommand rules) {
                // The nested visit picks the subcommand; the moved rule_id goes straight to
                // cmd_rules_show.
                return std::visit(
                    Overloaded{[](RulesList) { return cmd_rules_list(); },
                               [](RulesShow show) { return cmd_rules_show(std::move(show.rule_id)); }},
                    std::move(rules));
            },
            [](BucketsCommand buckets) {
                return std::visit(
                    Overloaded{[](BucketsList) { return cmd_buckets_list(); },
                               [](BucketsShow show) { return cmd_buckets_show(std::move(show.bucket_id)); }},
                    std::move(buckets));
            },
            [](JobsCommand) { return cmd_jobs(); },
            [](ProbesCommand) { return cmd_probes(); },
            [](SubscriptionStream stream) { return cmd_subscription_stream(std::move(stream)); },
            [](SubscriptionPull pull) { return cmd_subscription_pull(std::move(pull)); },
            [](PolicyCommand) { return cmd_policy(); },
            [](AuditCommand audit) { return cmd_audit(audit.limit); },

            // Local and session commands: each arm calls its command's entry point.
            [](DoctorCommand) { return cmd_doctor(); },
            [](SessionCommand session) {
                return std::visit(Overloaded{[](SessionList) { return cmd_session_list(); },
                                             [](SessionReap reap) { return cmd_session_reap(reap); }},
                                  std::move(session));
            },
            [](UpdateLocks locks) { return update_locks::preflight(locks.scope_dir); },
        },
        std::move(command));
}

}  // namespace cw::cli
