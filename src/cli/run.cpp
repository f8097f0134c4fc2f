#include "cli/run.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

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
            [](StatusCommand) { return not_built("status"); },
            [](RulesCommand rules) {
                return std::visit(Overloaded{[](RulesList) { return not_built("rules list"); },
                                             [](RulesShow) { return not_built("rules show"); }},
                                  std::move(rules));
            },
            [](BucketsCommand buckets) {
                return std::visit(Overloaded{[](BucketsList) { return not_built("buckets list"); },
                                             [](BucketsShow) { return not_built("buckets show"); }},
                                  std::move(buckets));
            },
            [](JobsCommand) { return not_built("jobs"); },
            [](ProbesCommand) { return not_built("probes"); },
            [](SubscriptionStream) { return not_built("subscription-stream"); },
            [](SubscriptionPull) { return not_built("subscription-pull"); },
            [](PolicyCommand) { return not_built("policy"); },
            [](AuditCommand) { return not_built("audit"); },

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
