#pragma once

// A polite stop without a pid-reuse race: hold the process by a pidfd, judge the facts read while it
// is held, and only then send SIGTERM (our programs shut down cleanly on it) and wait for the end.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "platform/os_error.h"
#include "platform/system.h"

namespace cw::supervisor {

/// Refused: nothing was signalled (the process is gone, or `accept` refused the held process's
/// facts); Signalled: SIGTERM was sent and the process had not ended within `wait_for_exit`;
/// Exited: it ended within the wait. Errors: the pidfd, the signal or the wait refused.
std::expected<platform::KillResult, platform::OsError> terminate_process(
    std::uint32_t pid, const std::function<bool(const platform::ProcessFacts&)>& accept,
    std::chrono::milliseconds wait_for_exit, platform::System& system = platform::real_system());

/// A process as seen at one moment: its id and its start time in clock ticks since boot, which tells
/// it from a later process given the same id.
struct ProcessMark {
    std::uint32_t pid = 0;
    std::uint64_t start_ticks = 0;
    friend bool operator==(const ProcessMark&, const ProcessMark&) = default;
};

/// The children of `pid`, their children and so on, as /proc shows them now.
std::vector<ProcessMark> descendants_of(std::uint32_t pid,
                                        platform::System& system = platform::real_system());

/// What `end_processes` did: the pids it killed, and those it could not (still running as the same
/// process). A process that had ended or whose id now names another process is in neither.
struct EndedProcesses {
    std::vector<std::uint32_t> ended;
    std::vector<std::uint32_t> left;
};

/// SIGKILL to each marked process that still is the process marked (held by a pidfd while that is
/// checked).
EndedProcesses end_processes(const std::vector<ProcessMark>& marks,
                             platform::System& system = platform::real_system());

}  // namespace cw::supervisor
