#include "cli/commands.h"

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "cli/daemon_call_error.h"
#include "cli/ipc.h"
#include "cli/output.h"
#include "cli/printers.h"
#include "cli/run.h"
#include "cli/runtime.h"

namespace cw::cli {
namespace asio = boost::asio;
using cw::ipc::IpcRequest;
using cw::ipc::Method;

namespace {

/// One request, its reply of the variant `M` handed to `print`, and the exit status of the outcome.
template <Method M, class Print>
int daemon_command(std::string_view label, IpcRequest request, Print print) {
    auto shared = std::make_shared<const IpcRequest>(std::move(request));
    return run_single_threaded([label, shared, print]() -> asio::awaitable<int> {
        auto reply = co_await ipc::request_async(shared, ipc::kRequestDeadline, 1);
        if (!reply) {
            report_daemon_error(reply.error(), label);
            co_return reply.error().exit_status();
        }
        constexpr auto index = static_cast<std::size_t>(M);
        if (reply->index() != index) {
            report_daemon_error(unexpected_variant(cw::ipc::method_name(M)), label);
            co_return kExitFailure;
        }
        co_return print_result(print(std::get<index>(*reply)));
    });
}

}  // namespace

int cmd_rules_list() {
    return daemon_command<Method::registry_list_active>(
        "rules list", IpcRequest::make<Method::registry_list_active>(),
        [](const auto& reply) { return render_rules_list(reply); });
}

int cmd_rules_show(std::string rule_id) {
    return daemon_command<Method::registry_get>(
        "rules show", IpcRequest::make<Method::registry_get>({std::move(rule_id), std::nullopt}),
        [](const auto& reply) { return render_rule(reply.definition); });
}

int cmd_buckets_list() {
    return daemon_command<Method::runtime_state>(
        "buckets list", IpcRequest::make<Method::runtime_state>(),
        [](const auto& reply) { return render_bucket_table(reply.buckets); });
}

int cmd_buckets_show(std::string bucket_id) {
    auto parsed = core::BucketId::parse(bucket_id);
    if (!parsed) {
        (void)write_all(stderr, fmt::format("cinderwick: buckets show: invalid bucket id {}: {}\n", bucket_id,
                                            parsed.error().display()));
        return kExitUsage;
    }
    return daemon_command<Method::bucket_summary>(
        "buckets show", IpcRequest::make<Method::bucket_summary>({*parsed}),
        [](const auto& reply) { return render_bucket_summary(reply); });
}

int cmd_jobs() {
    return daemon_command<Method::runtime_state>("jobs", IpcRequest::make<Method::runtime_state>(),
                                                 [](const auto& reply) { return render_jobs(reply); });
}

int cmd_probes() {
    return daemon_command<Method::probe_list>(
        "probes", IpcRequest::make<Method::probe_list>(),
        [](const auto& reply) { return render_probe_table(reply.probes); });
}

int cmd_policy() {
    return daemon_command<Method::policy_status>("policy", IpcRequest::make<Method::policy_status>(),
                                                 [](const auto& reply) { return render_policy(reply); });
}

int cmd_audit(std::uint64_t limit) {
    return daemon_command<Method::audit_since>(
        "audit", IpcRequest::make<Method::audit_since>({0, std::nullopt, std::nullopt, limit}),
        [](const auto& reply) { return render_audit(reply); });
}

}  // namespace cw::cli
