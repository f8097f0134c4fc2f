#pragma once

// The request audit row that the dispatcher writes after each dispatched request, and the caller texts
// that handlers' own audit rows share.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/server/peer_identity.h"
#include "ipc/request_method.h"
#include "store/audit.h"
#include "store/audit_sink.h"

namespace cw::daemon {

/// "uid={}:pid={}" (pid 0 when absent), or "unknown_peer".
std::string audit_actor(const PeerIdentity& peer);

/// The peer as compact JSON, keys in fixed order: {"kind":"unix","uid":U,"gid":G,"pid":P} or
/// {"kind":"unknown","reason":R}; absent values are null.
std::string peer_metadata_json(const PeerIdentity& peer);

/// The request audit row: action the method row's ("ipc_" + method), subject the actor text, actor
/// "ipc", the peer metadata, no profile.
store::NewAuditRecord request_audit_record(cw::ipc::Method method, std::string_view actor_text,
                                           std::string_view decision, std::optional<std::string> reason,
                                           const PeerIdentity& peer);

/// Hands `row` to `audit` and completes once the sink has answered for it: the row is committed, or
/// it was refused. The coroutine waits, not its thread: the answer arrives on the store's thread and
/// resumes the coroutine on its own executor.
boost::asio::awaitable<std::expected<std::int64_t, store::StoreError>> await_stored(
    store::AuditSink& audit, store::NewAuditRecord row);

/// Writes the request audit row and completes once the store has answered for it, so that a reply sent
/// afterwards means its row is stored. A refused row changes nothing for the request: the caller drops
/// the outcome, which is neither retried nor reported.
boost::asio::awaitable<std::expected<std::int64_t, store::StoreError>> record_request_audit(
    store::AuditSink& audit, cw::ipc::Method method, std::string_view actor_text, std::string_view decision,
    std::optional<std::string> reason, const PeerIdentity& peer);

}  // namespace cw::daemon
