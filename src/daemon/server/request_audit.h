#pragma once

// The request audit row that the dispatcher writes after each dispatched request, and the caller texts
// that handlers' own audit rows share.

#include <optional>
#include <string>
#include <string_view>

#include "daemon/server/peer_identity.h"
#include "store/audit.h"
#include "store/audit_sink.h"

namespace cw::daemon::handlers {

/// "uid={}:pid={}" (pid 0 when absent), or "unknown_peer".
std::string audit_actor(const PeerIdentity& peer);

/// The peer as compact JSON, keys in fixed order: {"kind":"unix","uid":U,"gid":G,"pid":P} or
/// {"kind":"unknown","reason":R}; absent values are null.
std::string peer_metadata_json(const PeerIdentity& peer);

/// The request audit row: action "ipc_" + method, subject the actor text, actor "ipc", the peer
/// metadata, no profile.
store::NewAuditRecord request_audit_record(std::string_view method_name, std::string_view actor_text,
                                           std::string_view decision, std::optional<std::string> reason,
                                           const PeerIdentity& peer);

/// Hands the request audit row to `audit` without waiting for the store (this runs on an I/O thread);
/// a refused row changes nothing for the request and is not reported.
void record_request_audit(store::AuditSink& audit, std::string_view method_name, std::string_view actor_text,
                          std::string_view decision, std::optional<std::string> reason,
                          const PeerIdentity& peer);

}  // namespace cw::daemon::handlers
