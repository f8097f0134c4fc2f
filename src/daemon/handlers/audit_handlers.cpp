/*
 * Serves `audit_since` by paging rows out of the audit sink into a reply that fits one frame, and
 * answers the PTY methods with an unsupported-platform error. `register_audit_handlers` runs
 * `audit_since` on the blocking pool through `serve_blocking` and binds the PTY methods to
 * coroutines that return a ready result.
 */
#include "daemon/handlers/audit_handlers.h"

#include <limits>

#include <fmt/format.h>

#include "daemon/handlers/frame_fit.h"
#include "daemon/handlers/run_blocking.h"
#include "daemon/server/dispatcher.h"
#include "daemon/server/method_table.h"
#include "daemon/services/blocking_work.h"
#include "daemon/services/state.h"
#include "store/audit_sink.h"

namespace cw::daemon::handlers {

using cw::ipc::IpcError;
using cw::ipc::IpcErrorCode;
using cw::ipc::IpcResult;

IpcResult audit_since(store::AuditSink& audit, const cw::ipc::AuditSinceParams& params) {
    store::AuditQuery query;
    query.cursor = params.cursor;
    query.action_filter = params.action_filter;
    query.decision_filter = params.decision_filter;
    // An explicit limit is capped at the maximum, a missing one takes the default, and the result
    // goes through `audit_read_limit`.
    query.limit = audit_read_limit(params.limit ? std::min(*params.limit, store::AUDIT_SINCE_MAX_LIMIT)
                                                : store::AUDIT_SINCE_DEFAULT_LIMIT);
    auto rows = audit.since(query);
    if (!rows) {
        return std::unexpected(IpcError{IpcErrorCode::Internal,
                                        fmt::format("audit_since read failed: {}", rows.error().display())});
    }
    cw::ipc::AuditSinceResponse response;
    response.cursor_in = params.cursor;
    // Measures the empty reply with the largest possible cursor so the base size covers any cursor
    // the page can end with, then sets the real starting cursor.
    response.next_cursor = std::numeric_limits<std::uint64_t>::max();
    const std::size_t base = reply_payload_bytes(response);
    response.next_cursor = params.cursor;
    response.rows.reserve(rows->size());
    for (auto& row : *rows) {
        cw::ipc::AuditRowWire wire;
        wire.audit_id = static_cast<std::uint64_t>(row.audit_id);
        // A timestamp whose year cannot be written as RFC 3339 is sent as an empty string.
        wire.timestamp = row.timestamp.to_rfc3339().value_or(std::string());
        wire.action = std::move(row.action);
        wire.subject = std::move(row.subject);
        wire.decision = std::move(row.decision);
        wire.profile = std::move(row.profile);
        wire.reason = std::move(row.reason);
        wire.actor = std::move(row.actor);
        wire.metadata_json = std::move(row.metadata_json);
        response.rows.push_back(std::move(wire));
    }
    // The page ends where the next row would take the reply past its frame; `next_cursor` (the last
    // row sent) makes the next page start with that row.
    response.rows.resize(items_that_fit(base, response.rows));
    // An empty page keeps `next_cursor` equal to the cursor it was asked for.
    if (!response.rows.empty()) response.next_cursor = response.rows.back().audit_id;
    return response;
}

namespace pty {

IpcResult unavailable() {
    return std::unexpected(IpcError{IpcErrorCode::UnsupportedPlatform, std::string(kPtyUnavailableMessage)});
}

IpcResult list() {
    return unavailable();
}

}  // namespace pty

}  // namespace cw::daemon::handlers

namespace cw::daemon {

namespace {

namespace asio = boost::asio;
using cw::ipc::Method;

// Wraps an already computed result as the awaitable a method handler returns.
asio::awaitable<cw::ipc::IpcResult> answer(cw::ipc::IpcResult result) {
    co_return result;
}

}  // namespace

void register_audit_handlers(MethodTable& table, std::shared_ptr<DaemonState> state) {
    serve_blocking<Method::audit_since>(table, state->blocking, state->audit, &handlers::audit_since);
    // Shared by start and stop, which both get the same unavailable error.
    const auto unavailable = [](const cw::ipc::IpcRequest&, const RequestContext&) {
        return answer(handlers::pty::unavailable());
    };
    table.set(Method::pty_command_start, unavailable);
    table.set(Method::pty_command_stop, unavailable);
    table.set(Method::pty_command_list, [](const cw::ipc::IpcRequest&, const RequestContext&) {
        return answer(handlers::pty::list());
    });
}

}  // namespace cw::daemon
