#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "platform/peer_credentials.h"

namespace cw::daemon {

/// The client of one connection, looked up once when it is accepted and used only for the request
/// audit rows; `Unix` comes from SO_PEERCRED.
struct PeerIdentity {
    struct Unix {
        std::uint32_t uid = 0;
        std::uint32_t gid = 0;
        std::optional<std::uint32_t> pid;
        friend bool operator==(const Unix&, const Unix&) = default;
    };
    struct Unknown {
        std::optional<std::string> reason;
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };

    std::variant<Unix, Unknown> kind;

    static PeerIdentity from_credentials(const platform::PeerCredentials& credentials) {
        return {Unix{credentials.uid, credentials.gid, credentials.pid}};
    }

    friend bool operator==(const PeerIdentity&, const PeerIdentity&) = default;
};

/// The peer of a connected socket; `Unknown` {"could not resolve peer credentials"} when SO_PEERCRED
/// fails.
inline PeerIdentity peer_identity_of(int socket_fd) {
    auto credentials = platform::peer_credentials(socket_fd);
    if (!credentials) return {PeerIdentity::Unknown{"could not resolve peer credentials"}};
    return PeerIdentity::from_credentials(*credentials);
}

}  // namespace cw::daemon
