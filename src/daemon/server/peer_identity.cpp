/*
 * Turns a connected socket's peer into a `PeerIdentity`: its credentials when they resolve,
 * otherwise `Unknown` with a fixed reason.
 */
#include "daemon/server/peer_identity.h"

namespace cw::daemon {

PeerIdentity peer_identity_of(int socket_fd) {
    auto credentials = platform::peer_credentials(socket_fd);
    if (!credentials) return {PeerIdentity::Unknown{"could not resolve peer credentials"}};
    return PeerIdentity::from_credentials(*credentials);
}

}  // namespace cw::daemon
