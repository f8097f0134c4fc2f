#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <expected>
#include <string>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace cw::platform {

// Raw AF_UNIX stream socket steps shared by the endpoint listener and client.

/// socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK).
std::expected<UniqueFd, OsError> unix_stream_socket();

/// The address of `path`; `length` is what bind/connect take. ENAMETOOLONG when it does not fit.
struct UnixAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};
std::expected<UnixAddress, OsError> unix_address(const std::string& path);

/// A fresh socket connected to `path` without waiting (EAGAIN when the backlog is full).
std::expected<UniqueFd, OsError> connect_unix_socket(const std::string& path);

}  // namespace cw::platform
