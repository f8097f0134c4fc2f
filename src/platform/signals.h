#pragma once

#include <expected>

#include "platform/os_error.h"

namespace cw::platform {

/// Sets SIGPIPE to ignored for the whole process, so that a write to a closed socket or pipe fails
/// with EPIPE instead of killing the program. Every program calls this first thing in main.
/// Spawned children get default dispositions back (ignored signals survive exec otherwise).
std::expected<void, OsError> ignore_sigpipe();

}  // namespace cw::platform
