#pragma once
// IpcRequest: one of the 38 methods with its parameter record, adjacently tagged on the wire
// ({"method": name, "params": record}). Alternative I of the variant is method I. The daemon's
// dispatcher switches on `method()` and takes the record with `params<Method::...>()`.

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "ipc/params_records.h"
#include "ipc/request_method.h"
#include "json/record.h"

namespace cw::ipc {

/// The parameters of a method without a record.
struct NoParams {
    bool operator==(const NoParams&) const = default;
};

using RequestAlternatives =
    std::variant<NoParams, NoParams, NoParams, NoParams, BucketEventsSinceParams, BucketWaitParams,
                 BucketSummaryParams, EventContextParams, CommandStartParams, CommandStatusParams,
                 CommandOutputTailParams, RegistrySearchParams, RegistryGetParams, RegistryUpsertParams,
                 RegistryTestParams, RegistryActivateParams, RegistryImportPackParams,
                 RegistryDeactivateParams, ListLimitParams, FileReadWindowParams, FileSearchParams,
                 FileWatchStartParams, FileWatchStopParams, NoParams, PtyCommandStartParams,
                 PtyCommandWriteStdinParams, PtyCommandStopParams, NoParams, ListLimitParams, ListLimitParams,
                 ProbeStatusParams, AuditSinceParams, SubscriptionOpenParams, SubscriptionPullParams,
                 SubscriptionListParams, SubscriptionCloseParams, SubscriptionSeekParams, NoParams>;
static_assert(std::variant_size_v<RequestAlternatives> == kMethodCount);

/// The record type of each method (NoParams for the seven unit methods).
template <Method M>
using params_t = std::variant_alternative_t<static_cast<std::size_t>(M), RequestAlternatives>;

/// One request: a method and the record it carries, which it owns. Default: `health`.
struct IpcRequest : RequestAlternatives {
    using RequestAlternatives::RequestAlternatives;
    IpcRequest() : RequestAlternatives(std::in_place_index<static_cast<std::size_t>(Method::health)>) {}

    /// The 38 method names in index order.
    static constexpr const auto& variants = kMethodNames;

    template <Method M>
    static IpcRequest make(params_t<M> params = {}) {
        return IpcRequest(std::in_place_index<static_cast<std::size_t>(M)>, std::move(params));
    }

    Method method() const { return static_cast<Method>(index()); }
    std::string_view name() const { return method_name(method()); }

    template <Method M>
    const params_t<M>& params() const {
        return std::get<static_cast<std::size_t>(M)>(*this);
    }
    template <Method M>
    params_t<M>& params() {
        return std::get<static_cast<std::size_t>(M)>(*this);
    }

    bool operator==(const IpcRequest&) const = default;
};

constexpr auto json_adjacent(std::type_identity<IpcRequest>) {
    return json::adjacent<IpcRequest>(
        "IpcRequest", "method", "params", json::unit_method("system_discover", "SystemDiscover"),
        json::unit_method("health", "Health"), json::unit_method("policy_status", "PolicyStatus"),
        json::unit_method("self_check", "SelfCheck"), json::record_method("bucket_events_since"),
        json::record_method("bucket_wait"), json::record_method("bucket_summary"),
        json::record_method("event_context"), json::record_method("command_start_combed"),
        json::record_method("command_status"), json::record_method("command_output_tail"),
        json::record_method("registry_search"), json::record_method("registry_get"),
        json::record_method("registry_upsert"), json::record_method("registry_test"),
        json::record_method("registry_activate"), json::record_method("registry_import_pack"),
        json::record_method("registry_deactivate"), json::record_method("registry_list_active"),
        json::record_method("file_read_window"), json::record_method("file_search"),
        json::record_method("file_watch_start"), json::record_method("file_watch_stop"),
        json::unit_method("file_watch_list", "FileWatchList"), json::record_method("pty_command_start"),
        json::record_method("pty_command_write_stdin"), json::record_method("pty_command_stop"),
        json::unit_method("pty_command_list", "PtyCommandList"), json::record_method("runtime_state"),
        json::record_method("probe_list"), json::record_method("probe_status"),
        json::record_method("audit_since"), json::record_method("subscription_open"),
        json::record_method("subscription_pull"), json::record_method("subscription_list"),
        json::record_method("subscription_close"), json::record_method("subscription_seek"),
        json::unit_method("shutdown", "Shutdown"));
}

}  // namespace cw::ipc
