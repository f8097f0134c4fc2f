/*
 * Builds AF_UNIX stream sockets and their addresses. connect_unix_socket validates the path
 * through unix_address, then opens a fresh non-blocking, close-on-exec socket for each attempt and
 * retries only when a signal interrupts connect.
 */
#include "platform/unix_socket.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace cw::platform {

std::expected<UniqueFd, OsError> unix_stream_socket() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(OsError::last());
    return UniqueFd(fd);
}

std::expected<UnixAddress, OsError> unix_address(const std::string& path) {
    UnixAddress result;
    // sun_path must also hold the terminating NUL, so a path of exactly its size is rejected.
    if (path.empty() || path.size() >= sizeof result.address.sun_path) {
        return std::unexpected(OsError{path.empty() ? ENOENT : ENAMETOOLONG});
    }
    result.address.sun_family = AF_UNIX;
    std::memcpy(result.address.sun_path, path.data(), path.size());
    // The family field plus the path and its NUL; that NUL comes from the zero-initialised
    // address.
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return result;
}

std::expected<UniqueFd, OsError> connect_unix_socket(const std::string& path) {
    auto address = unix_address(path);
    if (!address) return std::unexpected(address.error());
    for (;;) {
        auto socket = unix_stream_socket();
        // A failed socket call ends the loop with its error.
        if (!socket) return socket;
        if (::connect(socket->get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) ==
            0) {
            return socket;
        }
        // A non-blocking AF_UNIX connect does not sleep, but a signal can still cut it short;
        // a fresh socket keeps the retry simple.
        if (errno != EINTR) return std::unexpected(OsError::last());
    }
}

}  // namespace cw::platform
