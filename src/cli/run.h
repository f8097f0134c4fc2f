#pragma once

// The dispatcher: runs the one command of this process and returns the process exit status.

#include "cli/command_line.h"

namespace cw::cli {

/// Exit statuses of the client.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnavailable = 69;

/// Runs `command` on the main thread (each command builds the runtime it needs) and returns 0, 1, 2 or 69.
int run(CliCommand command);

}  // namespace cw::cli
