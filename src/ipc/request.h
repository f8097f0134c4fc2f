#pragma once
// IpcRequest: one of the 38 methods with its parameter record. The daemon's dispatcher switches on
// `method()` and takes the record with `params<Method::...>()`.

#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "ipc/params_records.h"
#include "ipc/request_method.h"
#include "json/value.h"
#include "json/writer.h"

namespace cw::ipc {

namespace wire {
class TextIn;
struct Fault;
}  // namespace wire

/// The parameters of a method without a record.
struct NoParams {
    bool operator==(const NoParams&) const = default;
};

/// The record type of each method (NoParams for the seven unit methods).
template <Method M>
struct ParamsOf {
    using type = NoParams;
};
// clang-format off
template <> struct ParamsOf<Method::bucket_events_since> { using type = BucketEventsSinceParams; };
template <> struct ParamsOf<Method::bucket_wait> { using type = BucketWaitParams; };
template <> struct ParamsOf<Method::bucket_summary> { using type = BucketSummaryParams; };
template <> struct ParamsOf<Method::event_context> { using type = EventContextParams; };
template <> struct ParamsOf<Method::command_start_combed> { using type = CommandStartParams; };
template <> struct ParamsOf<Method::command_status> { using type = CommandStatusParams; };
template <> struct ParamsOf<Method::command_output_tail> { using type = CommandOutputTailParams; };
template <> struct ParamsOf<Method::registry_search> { using type = RegistrySearchParams; };
template <> struct ParamsOf<Method::registry_get> { using type = RegistryGetParams; };
template <> struct ParamsOf<Method::registry_upsert> { using type = RegistryUpsertParams; };
template <> struct ParamsOf<Method::registry_test> { using type = RegistryTestParams; };
template <> struct ParamsOf<Method::registry_activate> { using type = RegistryActivateParams; };
template <> struct ParamsOf<Method::registry_import_pack> { using type = RegistryImportPackParams; };
template <> struct ParamsOf<Method::registry_deactivate> { using type = RegistryDeactivateParams; };
template <> struct ParamsOf<Method::registry_list_active> { using type = ListLimitParams; };
template <> struct ParamsOf<Method::file_read_window> { using type = FileReadWindowParams; };
template <> struct ParamsOf<Method::file_search> { using type = FileSearchParams; };
template <> struct ParamsOf<Method::file_watch_start> { using type = FileWatchStartParams; };
template <> struct ParamsOf<Method::file_watch_stop> { using type = FileWatchStopParams; };
template <> struct ParamsOf<Method::pty_command_start> { using type = PtyCommandStartParams; };
template <> struct ParamsOf<Method::pty_command_write_stdin> { using type = PtyCommandWriteStdinParams; };
template <> struct ParamsOf<Method::pty_command_stop> { using type = PtyCommandStopParams; };
template <> struct ParamsOf<Method::runtime_state> { using type = ListLimitParams; };
template <> struct ParamsOf<Method::probe_list> { using type = ListLimitParams; };
template <> struct ParamsOf<Method::probe_status> { using type = ProbeStatusParams; };
template <> struct ParamsOf<Method::audit_since> { using type = AuditSinceParams; };
template <> struct ParamsOf<Method::subscription_open> { using type = SubscriptionOpenParams; };
template <> struct ParamsOf<Method::subscription_pull> { using type = SubscriptionPullParams; };
template <> struct ParamsOf<Method::subscription_list> { using type = SubscriptionListParams; };
template <> struct ParamsOf<Method::subscription_close> { using type = SubscriptionCloseParams; };
template <> struct ParamsOf<Method::subscription_seek> { using type = SubscriptionSeekParams; };
// clang-format on

template <Method M>
using params_t = typename ParamsOf<M>::type;

/// Every record type once; the alternative held always matches the method.
using RequestParams =
    std::variant<NoParams, ListLimitParams, BucketEventsSinceParams, BucketWaitParams, BucketSummaryParams,
                 EventContextParams, CommandStartParams, CommandStatusParams, CommandOutputTailParams,
                 RegistrySearchParams, RegistryGetParams, RegistryUpsertParams, RegistryTestParams,
                 RegistryActivateParams, RegistryImportPackParams, RegistryDeactivateParams,
                 FileReadWindowParams, FileSearchParams, FileWatchStartParams, FileWatchStopParams,
                 PtyCommandStartParams, PtyCommandWriteStdinParams, PtyCommandStopParams, ProbeStatusParams,
                 AuditSinceParams, SubscriptionOpenParams, SubscriptionPullParams, SubscriptionListParams,
                 SubscriptionCloseParams, SubscriptionSeekParams>;

/// One request: a method and the record it carries, which it owns. Built only through `make`, so the
/// record always belongs to the method. Default: `health`.
class IpcRequest {
  public:
    /// The 38 method names in index order.
    static constexpr const auto& variants = kMethodNames;

    IpcRequest() = default;

    template <Method M>
    static IpcRequest make(params_t<M> params = {}) {
        IpcRequest r;
        r.method_ = M;
        r.params_ = std::move(params);
        return r;
    }

    Method method() const { return method_; }
    std::size_t index() const { return static_cast<std::size_t>(method_); }
    std::string_view name() const { return method_name(method_); }

    template <Method M>
    const params_t<M>& params() const {
        return std::get<params_t<M>>(params_);
    }
    template <Method M>
    params_t<M>& params() {
        return std::get<params_t<M>>(params_);
    }
    const RequestParams& params_variant() const { return params_; }

    /// Reading (daemon side). The method name at the point: a string looked up in `variants`.
    static std::expected<Method, wire::Fault> method_ident(wire::TextIn& in);
    /// The parameters of a known method, from the payload text (the reader stands at the value)...
    static std::expected<IpcRequest, wire::Fault> read_params(Method method, wire::TextIn& in);
    /// ...or from the value buffered because the params came before the method.
    static std::expected<IpcRequest, wire::Fault> read_params_buffered(Method method,
                                                                       const json::Value& params);
    /// Writing (client side): the request object, "method" then "params" for a method with a record.
    void serialize(json::Writer& out) const;

    bool operator==(const IpcRequest&) const = default;

  private:
    Method method_ = Method::health;
    RequestParams params_{NoParams{}};
};

}  // namespace cw::ipc
