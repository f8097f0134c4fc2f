#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <optional>

#include "platform/os_error.h"

namespace cw::platform {

/// Who is at the other end of a connected AF_UNIX socket, from SO_PEERCRED: for an accepted socket,
/// the client process at connect time; for a connected client socket, the server at listen time.
/// `pid` is absent when the kernel reports 0 (the peer lives in another pid namespace).
struct PeerCredentials {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::optional<std::uint32_t> pid;

    friend bool operator==(const PeerCredentials&, const PeerCredentials&) = default;
};

/// SO_PEERCRED of the connected socket `fd`. An error means the peer is unknown; admission must then
/// refuse it.
std::expected<PeerCredentials, OsError> peer_credentials(int fd);

/// The admission rule of both sides of the endpoint: the peer runs as `own_euid` or as root.
/// A listener closes every accepted connection that fails it before serving a byte; a client drops a
/// server that fails it before sending a byte.
constexpr bool is_admitted(const PeerCredentials& peer, uid_t own_euid) noexcept {
    return peer.uid == own_euid || peer.uid == 0;
}

}  // namespace cw::platform
