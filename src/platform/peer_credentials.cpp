/*
 * Reads SO_PEERCRED from a connected socket into PeerCredentials. Any getsockopt failure is
 * returned as an OsError.
 */
#include "platform/peer_credentials.h"

#include <sys/socket.h>

namespace cw::platform {

std::expected<PeerCredentials, OsError> peer_credentials(int fd) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return std::unexpected(OsError::last());
    }
    PeerCredentials peer;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    // A reported pid of 0 is left absent rather than stored.
    if (credentials.pid > 0) peer.pid = static_cast<std::uint32_t>(credentials.pid);
    return peer;
}

}  // namespace cw::platform
