#include "cli/run.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "cli/commands.h"
#include "cli/status.h"
#include "cli/subscription.h"

namespace cw::cli {

namespace {

template <class... Arms>
struct Overloaded : Arms... {
    using Arms::operator()...;
};
template <class... Arms>
Overloaded(Arms...) -> Overloaded<Arms...>;

int not_built(std::string_view command) {
    const std::string line = "cinderwick: " + std::string(command) + ": not available in this build\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return kExitFailure;
}

}  // namespace

int run(CliCommand command) {
    return std::visit(
        Overloaded{
            [](StatusCommand) { return cmd_status(); },
            [](RulesCommand rules) {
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
            [](DoctorCommand) { return not_built("doctor"); },
            [](SessionCommand session) {
                return std::visit(Overloaded{[](SessionList) { return not_built("session list"); },
                                             [](SessionReap) { return not_built("session reap"); }},
                                  std::move(session));
            },
            [](UpdateLocks) { return not_built("update-locks"); },
        },
        std::move(command));
}

}  // namespace cw::cli
