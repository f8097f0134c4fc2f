#pragma once

// What every request handler shares: the three mappings of lower-layer errors to reply errors, and the
// request audit row that the dispatcher writes after each dispatched request.

#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.h"
#include "daemon/server/command_runtime_error.h"
#include "daemon/server/peer_identity.h"
#include "ipc/error_code.h"
#include "store/audit.h"
#include "store/audit_sink.h"
#include "store/error.h"

namespace cw::daemon::handlers {

/// "sid={}:pid={}" (Windows), "uid={}:pid={}" (Unix; pid 0 when absent), or "unknown_peer".
std::string audit_actor(const PeerIdentity& peer);

/// The peer as compact JSON, keys in fixed order: {"kind":"unix","uid":U,"gid":G,"pid":P} and the
/// Windows and unknown forms; absent values are null.
std::string peer_metadata_json(const PeerIdentity& peer);

/// The request audit row: action "ipc_" + method, subject the actor text, actor "ipc", the peer
/// metadata, no profile.
store::NewAuditRecord request_audit_record(std::string_view method_name, std::string_view actor_text,
                                           std::string_view decision, std::optional<std::string> reason,
                                           const PeerIdentity& peer);

/// Records the request audit row through `audit`; whatever the store answers is discarded.
void record_request_audit(store::AuditSink& audit, std::string_view method_name, std::string_view actor_text,
                          std::string_view decision, std::optional<std::string> reason,
                          const PeerIdentity& peer);

/// Bucket reads: BucketNotFound → bucket_not_found, every other failure → internal; the display text.
cw::ipc::IpcError error_reply(const core::CoreError& error);

/// Registry: an invalid payload → rule_invalid and unavailability → internal, both with the carried
/// text alone; anything else → internal with the full display text.
cw::ipc::IpcError store_error_reply(const store::StoreError& error);

/// Command runtime failures to their codes and client texts.
cw::ipc::IpcError command_error_reply(const CommandRuntimeError& error);

}  // namespace cw::daemon::handlers
