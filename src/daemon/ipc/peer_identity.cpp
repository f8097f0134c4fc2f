/*
 * Resolves the socket peer's credentials; when they cannot be read the identity is Unknown with
 * the reason, not an error.
 */
#include "daemon/ipc/peer_identity.h"

namespace cw::daemon::ipc {

PeerIdentity peer_identity_of(int socket_fd) {
    auto credentials = platform::peer_credentials(socket_fd);
    if (!credentials) return {PeerIdentity::Unknown{"could not resolve peer credentials"}};
    return PeerIdentity::from_credentials(*credentials);
}

}  // namespace cw::daemon::ipc
