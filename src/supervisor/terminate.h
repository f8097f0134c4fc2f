#pragma once

// A polite stop without a pid-reuse race: hold the process by a pidfd, judge the facts read while it
// is held, and only then send SIGTERM (our programs shut down cleanly on it) and wait for the end.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>

#include "platform/os_error.h"
#include "platform/system.h"

namespace cw::supervisor {

/// Refused: nothing was signalled (the process is gone, or `accept` refused the held process's
/// facts); Signalled: SIGTERM was sent and the process had not ended within `wait_for_exit`;
/// Exited: it ended within the wait. Errors: the pidfd, the signal or the wait refused.
std::expected<platform::KillResult, platform::OsError> terminate_process(
    std::uint32_t pid, const std::function<bool(const platform::ProcessFacts&)>& accept,
    std::chrono::milliseconds wait_for_exit, platform::System& system = platform::real_system());

}  // namespace cw::supervisor
