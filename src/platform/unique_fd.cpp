/*
 * Closes any held descriptor before taking the new one; -1 empties.
 */
#include "platform/unique_fd.h"

#include <unistd.h>

namespace cw::platform {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace cw::platform
