#include "cli/commands.h"

#include <unistd.h>

#include <algorithm>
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

/// One request and its reply of the variant `M`; a failure is reported under `label` and answered with
/// its exit status.
template <Method M>
asio::awaitable<std::expected<cw::ipc::response_t<M>, int>> checked_reply(
    std::string_view label, std::shared_ptr<const IpcRequest> request, std::uint64_t correlation) {
    auto reply = co_await ipc::request_async(std::move(request), ipc::kRequestDeadline, correlation);
    if (!reply) {
        report_daemon_error(reply.error(), label);
        co_return std::unexpected(reply.error().exit_status());
    }
    constexpr auto index = static_cast<std::size_t>(M);
    if (reply->index() != index) {
        report_daemon_error(unexpected_variant(cw::ipc::method_name(M)), label);
        co_return std::unexpected(kExitFailure);
    }
    co_return std::get<index>(std::move(*reply));
}

/// One request, its reply of the variant `M` handed to `print`, and the exit status of the outcome.
template <Method M, class Print>
int daemon_command(std::string_view label, IpcRequest request, Print print) {
    auto shared = std::make_shared<const IpcRequest>(std::move(request));
    return run_single_threaded([label, shared, print]() -> asio::awaitable<int> {
        auto reply = co_await checked_reply<M>(label, shared, 1);
        if (!reply) co_return reply.error();
        co_return print_result(print(*reply));
    });
}

IpcRequest audit_page(std::uint64_t cursor, std::uint64_t limit) {
    return IpcRequest::make<Method::audit_since>({cursor, std::nullopt, std::nullopt, limit});
}

/// Whether the log holds rows after a page. The request for the page left its own row behind it (the
/// daemon stores a request's row before it answers), so that one, known by this process as its
/// subject, does not count.
bool rows_follow(const cw::ipc::AuditSinceResponse& after) {
    const std::string own = fmt::format("uid={}:pid={}", ::geteuid(), ::getpid());
    const std::string_view action = cw::ipc::method_row(Method::audit_since).audit_action;
    return std::ranges::any_of(after.rows, [&](const cw::ipc::AuditRowWire& row) {
        return row.action != action || row.subject != own;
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
    auto first = std::make_shared<const IpcRequest>(audit_page(0, limit));
    return run_single_threaded([first]() -> asio::awaitable<int> {
        auto page = co_await checked_reply<Method::audit_since>("audit", first, 1);
        if (!page) co_return page.error();
        if (const int printed = print_result(render_audit(*page)); printed != kExitOk) co_return printed;
        // The page is the log's first rows and need not be all of them (its limit, the daemon's cap,
        // one frame): say so when more follow, and where the next page starts.
        const std::uint64_t last = page->next_cursor;
        auto next = std::make_shared<const IpcRequest>(audit_page(last, 2));
        auto reply = co_await ipc::request_async(next, ipc::kRequestDeadline, 2);
        const auto* after =
            reply ? std::get_if<static_cast<std::size_t>(Method::audit_since)>(&*reply) : nullptr;
        if (after == nullptr) {
            (void)write_all(stderr, fmt::format("cinderwick: audit: could not tell whether more rows follow "
                                                "audit id {}\n",
                                                last));
        } else if (rows_follow(*after)) {
            (void)write_all(stderr,
                            fmt::format("cinderwick: audit: more rows follow audit id {} (this command "
                                        "shows the log from its first row; the daemon's audit_since "
                                        "request with cursor {} reads the next page)\n",
                                        last, last));
        }
        co_return kExitOk;
    });
}

}  // namespace cw::cli
