/*
 * Builds the dispatcher's own replies from `ServerState` and routes every request through the
 * state's method table. `register_server_handlers` binds six methods. Five go through `state_arm`,
 * which wraps a plain `ServerState` function as a coroutine arm. `self_check` first awaits the
 * audit row count from the store. `dispatch` looks up the arm and keeps an Internal error when
 * none is set. For audited methods it then waits on the audit row, and it returns the result under
 * the request's correlation id.
 */
#include "daemon/server/dispatcher.h"

#include <fmt/format.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/server/request_audit.h"
#include "platform/utf8.h"

namespace cw::daemon {

namespace asio = boost::asio;
using cw::ipc::IpcError;
using cw::ipc::IpcErrorCode;
using cw::ipc::IpcResult;
using cw::ipc::Method;

// The method list is copied from the IPC's fixed name table, not from the arms set in `methods`.
IpcResult system_discover(const ServerState& state) {
    cw::ipc::DiscoverResponse response;
    response.version = kDaemonVersion;
    response.mcp_spec = kMcpSpecRevision;
    response.policy_profile = state.policy_profile_name;
    response.methods.assign(cw::ipc::kMethodNames.begin(), cw::ipc::kMethodNames.end());
    return response;
}

// Positional aggregate: the profile name, the two fixed deny counts, then the file window and
// bucket read limit from the state.
IpcResult policy_status(const ServerState& state) {
    return cw::ipc::PolicyStatusResponse{state.policy_profile_name, kCommandsDenyCount,
                                         kDefaultDenyPathSuffixCount, state.file_window_bytes,
                                         state.bucket_read_limit};
}

// A count error still yields a full report, with the error's display text in place of the number;
// the response's second field is always 0.
IpcResult self_check(const ServerState& state, const std::expected<std::uint64_t, store::StoreError>& count) {
    std::string report = fmt::format("data_dir: {}\npolicy_profile: {}\naudit: persistent (CW35)\n",
                                     platform::path_to_utf8_lossy(state.data_dir), state.policy_profile_name);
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

namespace {

// Returns 0 when `start` is not before now, and truncates, so 1.9 s gives 1.
std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point start) {
    const auto now = std::chrono::steady_clock::now();
    if (start >= now) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

/// An arm that answers from the server state alone, without waiting.
template <IpcResult (*Answer)(const ServerState&)>
asio::awaitable<IpcResult> state_arm(const cw::ipc::IpcRequest&, const RequestContext& context) {
    // The answer is computed when the coroutine first runs; `context.server` must not be null.
    co_return Answer(*context.server);
}

using AuditCount = std::expected<std::uint64_t, store::StoreError>;

/// The store answers on its actor's thread; the coroutine resumes on its own executor.
asio::awaitable<AuditCount> count_audit_rows(const ServerState& state) {
    // Without an `audit_count` function the result is an unavailable error, which `self_check`
    // still reports in its text.
    if (!state.audit_count) co_return std::unexpected(store::StoreError::unavailable("no store"));
    // The initiation lambda runs at once, while `state` is in scope. The store's callback posts
    // the handler to its associated executor, so the coroutine resumes there and not on the
    // store's thread.
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(AuditCount)>(
        [&state](auto handler) {
            state.audit_count([handler = std::move(handler)](AuditCount count) mutable {
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, [handler = std::move(handler), count = std::move(count)]() mutable {
                    std::move(handler)(std::move(count));
                });
            });
        },
        asio::use_awaitable);
}

asio::awaitable<IpcResult> self_check_arm(const cw::ipc::IpcRequest&, const RequestContext& context) {
    const ServerState& state = *context.server;
    AuditCount count = co_await count_audit_rows(state);
    co_return self_check(state, count);
}

IpcResult health_reply(const ServerState& state) {
    return cw::ipc::HealthResponse{whole_seconds_since(state.started), health(state)};
}

IpcResult shutdown_reply(const ServerState& state) {
    // Acknowledges true whether or not a trigger is set.
    if (state.trigger_shutdown) state.trigger_shutdown();
    return cw::ipc::ShutdownAck{true};
}

// Always an UnsupportedPlatform error, whatever the request carries.
IpcResult pty_write_stdin_reply(const ServerState&) {
    return std::unexpected(IpcError{IpcErrorCode::UnsupportedPlatform, std::string(kPtyUnavailableMessage)});
}

}  // namespace

void register_server_handlers(MethodTable& table) {
    table.set(Method::system_discover, state_arm<system_discover>);
    table.set(Method::health, state_arm<health_reply>);
    table.set(Method::policy_status, state_arm<policy_status>);
    table.set(Method::self_check, self_check_arm);
    table.set(Method::shutdown, state_arm<shutdown_reply>);
    table.set(Method::pty_command_write_stdin, state_arm<pty_write_stdin_reply>);
}

ServerState::ServerState() {
    register_server_handlers(methods);
}

// The store client is moved into the returned function. Each call issues one AuditCount and passes
// either the store's error or the count to `done`, on the thread the store answers on.
std::function<void(AuditCountDone)> store_audit_count(store::StoreClient store) {
    return [store = std::move(store)](AuditCountDone done) {
        store.call_async(
            store::op::AuditCount{}, [done = std::move(done)](store::StoreResult answer) mutable {
                auto count = store::expect_reply<store::reply::AuditCount>(std::move(answer), "AuditCount");
                if (!count) {
                    done(std::unexpected(std::move(count.error())));
                } else {
                    done(count->count);
                }
            });
    };
}

asio::awaitable<cw::ipc::ResponseEnvelope> dispatch(std::shared_ptr<ServerState> state,
                                                    cw::ipc::RequestEnvelope envelope, PeerIdentity peer) {
    const Method method = envelope.request.method();
    // `health` is excluded so that probing does not reset the idle time it reports.
    if (method != Method::health) state->activity.touch();

    const auto& arm = state->methods.arm(method);
    // `context` holds a raw pointer into the state, which the `state` parameter keeps alive for
    // the whole coroutine.
    RequestContext context{std::move(peer), state.get()};
    // g++ 12 miscompiles a co_await inside a conditional expression: keep it a statement.
    IpcResult result = std::unexpected(
        IpcError{IpcErrorCode::Internal,
                 fmt::format("method '{}' is not served by this daemon", envelope.request.name())});
    if (arm) result = co_await arm(envelope.request, context);

    // The reply waits for its row: a client holding it knows the row is stored (unless the store
    // refused it). Rows the arm handed over before are stored first, in queue order.
    if (cw::ipc::is_audited(method) && state->audit) {
        (void)co_await record_request_audit(*state->audit, method, audit_actor(context.peer),
                                            result ? "info" : "error", std::nullopt, context.peer);
    }
    // The correlation id comes from the request, so even an error reply answers the right request.
    co_return cw::ipc::ResponseEnvelope{envelope.correlation_id, std::move(result)};
}

}  // namespace cw::daemon
