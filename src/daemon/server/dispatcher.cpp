#include "daemon/server/dispatcher.h"

#include <fmt/format.h>

#include "daemon/server/handler_conventions.h"
#include "platform/utf8.h"

namespace cw::daemon {

namespace asio = boost::asio;
using cw::ipc::IpcError;
using cw::ipc::IpcErrorCode;
using cw::ipc::IpcResult;
using cw::ipc::Method;

namespace handlers {

IpcResult system_discover(const ServerState& state) {
    cw::ipc::DiscoverResponse response;
    response.version = kDaemonVersion;
    response.mcp_spec = kMcpSpecRevision;
    response.policy_profile = state.policy_profile_name;
    response.methods.assign(cw::ipc::kMethodNames.begin(), cw::ipc::kMethodNames.end());
    return response;
}

IpcResult policy_status(const ServerState& state) {
    return cw::ipc::PolicyStatusResponse{state.policy_profile_name, kCommandsDenyCount,
                                         kDefaultDenyPathSuffixCount, state.file_window_bytes,
                                         state.bucket_read_limit};
}

IpcResult self_check(const ServerState& state) {
    std::string report = fmt::format("data_dir: {}\npolicy_profile: {}\naudit: persistent (CW35)\n",
                                     platform::path_to_utf8_lossy(state.data_dir), state.policy_profile_name);
    auto count = state.audit_count ? state.audit_count()
                                   : std::expected<std::uint64_t, store::StoreError>(
                                         std::unexpected(store::StoreError::unavailable("no store")));
    if (count) {
        report += fmt::format("audit_count: {}", *count);
    } else {
        report += fmt::format("audit_count: error: {}", count.error().display());
    }
    return cw::ipc::SelfCheckResponse{std::move(report), 0};
}

std::uint64_t health(const ServerState& state) {
    return state.activity.idle_secs();
}

}  // namespace handlers

namespace {

std::uint64_t whole_seconds_since(ServerStart start) {
    const auto now = std::chrono::steady_clock::now();
    if (start >= now) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

asio::awaitable<IpcResult> run_arm(const ServerState& state, const cw::ipc::IpcRequest& request,
                                   ServerStart server_start) {
    switch (request.method()) {
        case Method::system_discover:
            co_return handlers::system_discover(state);
        case Method::health:
            co_return cw::ipc::HealthResponse{whole_seconds_since(server_start), handlers::health(state)};
        case Method::policy_status:
            co_return handlers::policy_status(state);
        case Method::self_check:
            co_return handlers::self_check(state);
        case Method::shutdown:
            if (state.trigger_shutdown) state.trigger_shutdown();
            co_return cw::ipc::ShutdownAck{true};
        case Method::pty_command_write_stdin:
            co_return std::unexpected(
                IpcError{IpcErrorCode::UnsupportedPlatform, std::string(kPtyUnavailableMessage)});
        default:
            break;
    }
    const auto& arm = state.handlers[request.index()];
    if (!arm) {
        co_return std::unexpected(IpcError{
            IpcErrorCode::Internal, fmt::format("method '{}' is not served by this daemon", request.name())});
    }
    co_return co_await arm(request);
}

}  // namespace

asio::awaitable<cw::ipc::ResponseEnvelope> dispatch(std::shared_ptr<ServerState> state,
                                                    cw::ipc::RequestEnvelope envelope, PeerIdentity peer,
                                                    ServerStart server_start) {
    const bool is_health = envelope.request.method() == Method::health;
    if (!is_health) state->activity.touch();
    const std::string_view method_name = envelope.request.name();

    IpcResult result = co_await run_arm(*state, envelope.request, server_start);

    if (!is_health && state->audit) {
        handlers::record_request_audit(*state->audit, method_name, handlers::audit_actor(peer),
                                       result ? "info" : "error", std::nullopt, peer);
    }
    co_return cw::ipc::ResponseEnvelope{envelope.correlation_id, std::move(result)};
}

}  // namespace cw::daemon
