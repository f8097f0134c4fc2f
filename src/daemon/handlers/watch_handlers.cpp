/*
 * Serves the file watch methods. start and stop run on the blocking pool through serve_blocking,
 * while list is answered on the request's own executor. Starting checks the inline rule count and
 * rejects a path with a NUL byte. It then canonicalizes the path under the WatchPath policy,
 * requires the result to be UTF-8, and only then asks the watch runtime to start. Runtime failures
 * are turned into IPC error codes by watch_start_error, and stop and list report the runtime's
 * per-watch totals.
 */
#include "daemon/handlers/watch_handlers.h"

#include <fmt/format.h>

#include "daemon/handlers/run_blocking.h"
#include "daemon/server/method_table.h"
#include "daemon/services/blocking_work.h"
#include "daemon/services/path_checks.h"
#include "daemon/services/state.h"
#include "daemon/services/watch_runtime.h"
#include "platform/utf8.h"

namespace cw::daemon {

namespace asio = boost::asio;
using cw::ipc::IpcError;
using cw::ipc::IpcErrorCode;
using cw::ipc::IpcResult;
using cw::ipc::Method;

namespace {

// Mappings: PolicyDenied becomes PathDenied with its reason, NotRegularFile becomes FileNotFound,
// and SifterBuild becomes RuleInvalid. TooManyOpenFiles and any other kind become Internal.
IpcResult watch_start_error(const WatchRuntimeError& error) {
    return std::visit(
        [&](const auto& detail) -> IpcResult {
            using E = std::decay_t<decltype(detail)>;
            if constexpr (std::is_same_v<E, WatchRuntimeError::PolicyDenied>) {
                return std::unexpected(IpcError{IpcErrorCode::PathDenied, detail.reason});
            } else if constexpr (std::is_same_v<E, WatchRuntimeError::NotRegularFile>) {
                return std::unexpected(IpcError{
                    IpcErrorCode::FileNotFound,
                    fmt::format("'{}' is not a regular file", platform::path_to_utf8_lossy(detail.path))});
            } else if constexpr (std::is_same_v<E, WatchRuntimeError::TooManyOpenFiles>) {
                // Unlike the fallback below, this message carries no method-name prefix.
                return std::unexpected(IpcError{IpcErrorCode::Internal, error.display()});
            } else if constexpr (std::is_same_v<E, WatchRuntimeError::SifterBuild>) {
                return std::unexpected(IpcError{IpcErrorCode::RuleInvalid, detail.text});
            } else {
                return std::unexpected(
                    IpcError{IpcErrorCode::Internal, fmt::format("file_watch_start: {}", error.display())});
            }
        },
        error.detail);
}

// Reads the listing inline on the caller's executor, holding the state through its shared pointer.
asio::awaitable<IpcResult> list_arm(std::shared_ptr<DaemonState> state) {
    co_return handlers::file_watch_list(*state);
}

}  // namespace

void register_watch_handlers(MethodTable& table, std::shared_ptr<DaemonState> state) {
    // This job takes the record as a mutable reference and moves it out, which is allowed because
    // the record is the job's own copy.
    serve_blocking<Method::file_watch_start>(table, state->blocking, state,
                                             [](DaemonState& s, cw::ipc::FileWatchStartParams& params) {
                                                 return handlers::file_watch_start(s, std::move(params));
                                             });
    serve_blocking<Method::file_watch_stop>(table, state->blocking, state, &handlers::file_watch_stop);
    // list is not posted to the pool and needs no params record.
    table.set(Method::file_watch_list,
              [state](const cw::ipc::IpcRequest&, const RequestContext&) { return list_arm(state); });
}

namespace handlers {

IpcResult file_watch_start(DaemonState& state, cw::ipc::FileWatchStartParams params) {
    // Checked first, so an oversized rule list is refused before any filesystem work.
    if (params.rules.size() > kWatchInlineRulesCap) {
        return std::unexpected(IpcError{
            IpcErrorCode::OversizedRequest,
            fmt::format("rules has {} items; cap is {}", params.rules.size(), kWatchInlineRulesCap)});
    }
    // realpath would stop at a NUL and check a shorter path than the one named.
    if (params.path.native().find('\0') != std::string::npos) {
        return std::unexpected(IpcError{IpcErrorCode::PathDenied, "path contains a NUL byte"});
    }
    // Canonicalizes the path and checks it against the WatchPath policy, returning the policy's
    // error as it is.
    auto canonical = check_path_policy(state, params.path, PolicyKind::WatchPath);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    // Listings carry the path as text: a name that is not UTF-8 would spoil every later reply.
    if (!platform::is_valid_utf8(canonical->native())) {
        return std::unexpected(
            IpcError{IpcErrorCode::PathDenied,
                     fmt::format("path '{}' is not valid UTF-8", platform::path_to_utf8_lossy(*canonical))});
    }
    // The canonical path is what the runtime keeps. A missing bucket config falls back to
    // kWatchBucketDefaults, and a missing follow_from_beginning means false.
    auto started = state.watches->start(
        std::move(*canonical), params.bucket_config.value_or(kWatchBucketDefaults), std::move(params.rules),
        params.follow_from_beginning.value_or(false), std::move(params.tag));
    if (!started) return watch_start_error(started.error());
    // The reply's last field is always 0 here.
    return cw::ipc::IpcResponse{
        cw::ipc::FileWatchStartResponse{started->watch_id, started->bucket_id, started->probe_id, 0}};
}

IpcResult file_watch_stop(DaemonState& state, const cw::ipc::FileWatchStopParams& params) {
    // An id with no live watch fails with UnknownWatch, and the id is echoed in the message.
    auto stopped = state.watches->stop(params.watch_id);
    if (!stopped) {
        return std::unexpected(
            IpcError{IpcErrorCode::UnknownWatch,
                     fmt::format("watch id '{}' is not live", params.watch_id.to_string())});
    }
    // Reports the frame, event and byte totals that the runtime returned for the stopped watch.
    return cw::ipc::IpcResponse{
        cw::ipc::FileWatchStopResponse{params.watch_id, stopped->bucket_id, stopped->totals.frames_total,
                                       stopped->totals.events_emitted, stopped->totals.bytes_total}};
}

IpcResult file_watch_list(const DaemonState& state) {
    cw::ipc::FileWatchListResponse reply;
    // Each entry's path is moved into the reply rather than copied.
    for (auto& watch : state.watches->list()) {
        reply.entries.push_back({watch.watch_id, watch.bucket_id, watch.probe_id, std::move(watch.path),
                                 watch.totals.frames_total, watch.totals.events_emitted,
                                 watch.totals.bytes_total});
    }
    return cw::ipc::IpcResponse{std::move(reply)};
}

}  // namespace handlers

}  // namespace cw::daemon
