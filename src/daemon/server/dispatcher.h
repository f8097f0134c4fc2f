#pragma once

// The dispatcher: one decoded request in, one reply out.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "daemon/server/peer_identity.h"
#include "daemon/server/server_state.h"
#include "ipc/request_envelope.h"
#include "ipc/result.h"
#include "supervisor/version.h"

namespace cw::daemon {

inline constexpr std::string_view kDaemonVersion = supervisor::kBuildVersion;
inline constexpr std::string_view kMcpSpecRevision = "2025-11-25";
/// Sizes of the policy router's closed command deny set and default-deny path suffixes, as reported.
inline constexpr std::uint64_t kCommandsDenyCount = 7;
inline constexpr std::uint64_t kDefaultDenyPathSuffixCount = 14;
inline constexpr std::string_view kPtyUnavailableMessage =
    "PTY command runtime is not available on this platform yet (ConPTY support pending)";

/// Refreshes the activity clock (not for `health`), runs the method's arm from the state's table,
/// writes one request audit row when the method's row says it is audited (every method but `health`;
/// decision "info" for ok, "error" for err), waits until
/// the store has answered for it, and returns the reply with the request's correlation id. Never fails:
/// every failure is an err result, and a row the store refused leaves the reply as it was.
boost::asio::awaitable<cw::ipc::ResponseEnvelope> dispatch(std::shared_ptr<ServerState> state,
                                                           cw::ipc::RequestEnvelope envelope,
                                                           PeerIdentity peer);

/// Installs the dispatcher's own six arms (`ServerState`'s constructor does this).
void register_server_handlers(MethodTable& table);

/// The dispatcher's own replies.
cw::ipc::IpcResult system_discover(const ServerState& state);
cw::ipc::IpcResult policy_status(const ServerState& state);
/// The self-check reply around an audit row count that the caller obtained.
cw::ipc::IpcResult self_check(const ServerState& state,
                              const std::expected<std::uint64_t, store::StoreError>& audit_count);
/// Whole seconds since the last activity, 0 when the instant lies ahead.
std::uint64_t health(const ServerState& state);

}  // namespace cw::daemon
