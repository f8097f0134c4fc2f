/*
 * Opening helpers that add O_CLOEXEC to every descriptor they make. open_cloexec is openat_cloexec
 * relative to the working directory. That function retries openat while it fails with EINTR and
 * returns any other errno as an OsError.
 */
#include "platform/file_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace cw::platform {

std::expected<UniqueFd, OsError> open_cloexec(const std::string& path, int flags, mode_t mode) {
    return openat_cloexec(AT_FDCWD, path, flags, mode);
}

std::expected<UniqueFd, OsError> openat_cloexec(int dir_fd, const std::string& name, int flags, mode_t mode) {
    for (;;) {
        int fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EINTR) return std::unexpected(OsError::last());
    }
}

std::expected<UniqueFd, OsError> open_for_reading(const std::string& path) {
    return open_cloexec(path, O_RDONLY | O_NOCTTY);
}

std::expected<Pipe, OsError> make_pipe() {
    int fds[2];
    // pipe2 sets close-on-exec on both ends as it creates them, so neither end is ever open
    // without it.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(OsError::last());
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace cw::platform
