#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <string_view>

#include "platform/endpoint.h"
#include "platform/unique_fd.h"

namespace cw::platform {

/// Connects to the endpoint at `location` without waiting: a non-blocking AF_UNIX stream socket,
/// close-on-exec, returned non-blocking, already checked to be served by `own_euid` or root.
/// Errors (EndpointError::Kind): NotServing (ENOENT, ECONNREFUSED, ENOTDIR: nobody serves),
/// Busy (EAGAIN: the backlog is full; retry after a short pause), AccessDenied, UntrustedServer
/// (served by another uid: the connection is closed before a byte is sent), Resource, Other.
std::expected<UniqueFd, EndpointError> connect_endpoint(const EndpointLocation& location,
                                                        uid_t own_euid = ::geteuid());

/// `locate_endpoint` then `connect_endpoint`.
std::expected<UniqueFd, EndpointError> connect_endpoint(std::string_view endpoint,
                                                        const EndpointEnvironment& environment = {});

}  // namespace cw::platform
