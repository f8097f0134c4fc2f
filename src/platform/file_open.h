#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace cw::platform {

// Every descriptor the system opens is close-on-exec, so spawned commands inherit only what is
// handed to them on purpose. These helpers add O_CLOEXEC and retry on EINTR.

/// open(2) with O_CLOEXEC added to `flags`.
std::expected<UniqueFd, OsError> open_cloexec(const std::string& path, int flags, mode_t mode = 0);

/// openat(2) with O_CLOEXEC added to `flags`.
std::expected<UniqueFd, OsError> openat_cloexec(int dir_fd, const std::string& name, int flags,
                                                mode_t mode = 0);

/// Read-only open of an existing file.
std::expected<UniqueFd, OsError> open_for_reading(const std::string& path);

/// A pipe with both ends close-on-exec: `read_end`, `write_end`.
struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};
std::expected<Pipe, OsError> make_pipe();

}  // namespace cw::platform
