/*
 * Connects as a client. `locate_endpoint` gives the path and `connect_unix_socket` opens it. The
 * peer's credentials are checked before the descriptor is handed back, so a caller only ever
 * receives a connection whose server is admitted.
 */
#include "platform/endpoint_client.h"

#include <cerrno>

#include <fmt/format.h>

#include "platform/peer_credentials.h"
#include "platform/unix_socket.h"

namespace cw::platform {

std::expected<UniqueFd, EndpointError> connect_endpoint(const EndpointLocation& location, uid_t own_euid) {
    auto socket = connect_unix_socket(location.socket_path);
    if (!socket) {
        const int code = socket.error().code;
        // from_os fills os_code, text and a default kind first; the switch only replaces the kind
        // for the errors that mean nobody serves or the backlog is full.
        EndpointError error = EndpointError::from_os(code, location.socket_path);
        switch (code) {
            case ENOENT:
            case ENOTDIR:
            case ECONNREFUSED:
                error.kind = EndpointError::Kind::NotServing;
                break;
            case EAGAIN:
                error.kind = EndpointError::Kind::Busy;
                break;
            default:
                break;
        }
        return std::unexpected(std::move(error));
    }
    auto server = peer_credentials(socket->get());
    if (!server) return std::unexpected(EndpointError::from_os(server.error().code, location.socket_path));
    // On refusal the socket is destroyed on return, which closes the connection before anything is
    // sent.
    if (!is_admitted(*server, own_euid)) {
        return std::unexpected(EndpointError{EndpointError::Kind::UntrustedServer, 0,
                                             fmt::format("{} is served by uid {}, not by uid {} or root",
                                                         location.socket_path, server->uid, own_euid),
                                             location.socket_path});
    }
    return std::move(*socket);
}

std::expected<UniqueFd, EndpointError> connect_endpoint(std::string_view endpoint,
                                                        const EndpointEnvironment& environment) {
    auto location = locate_endpoint(endpoint, environment);
    // The uid checked against is the environment's euid, so a test that sets its own uid is
    // checked against that uid.
    if (!location) return std::unexpected(location.error());
    return connect_endpoint(*location, environment.euid);
}

}  // namespace cw::platform
