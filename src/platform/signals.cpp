/*
 * Installs SIG_IGN for SIGPIPE with an empty mask and no flags; a failing sigaction comes back as
 * the errno it set.
 */
#include "platform/signals.h"

#include <signal.h>

namespace cw::platform {

std::expected<void, OsError> ignore_sigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGPIPE, &action, nullptr) != 0) return std::unexpected(OsError::last());
    return {};
}

}  // namespace cw::platform
