#pragma once

// Stopping one session's daemon, escalating no further than needed: a stale pid file is only cleaned
// up; a live daemon gets the `shutdown` request and a window to go. Gone is judged by the recorded
// process (ended, or no longer the daemon), not by the endpoint alone: a daemon whose socket file was
// removed still runs and binds its path again. A daemon that acknowledged is given its drain to end
// and is never killed; one that could not be reached is never killed either (it was never asked);
// only a daemon that holds its endpoint without acknowledging, is still our uid's and still runs the
// daemon image, is killed. Writes nothing; the caller prints the outcome.

#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/system.h"
#include "supervisor/sessions.h"

namespace cw::cli {

enum class ReapOutcome : std::uint8_t {
    ReapedGraceful,        ///< acknowledged, and the process has ended
    ReapedForceKill,       ///< no acknowledgement, still holding its endpoint after the window: killed
    RefusedNonDaemon,      ///< no acknowledgement, still there, but not a daemon of ours: left alone
    StalePidfileRemoved,   ///< not a live daemon; its pid file named the pid and was deleted
    StalePidfileRaced,     ///< not a live daemon; the pid file changed or its process is unreadable: kept
    AckButStillReachable,  ///< acknowledged but still holding its endpoint after the window: not escalated
    AckButStillRunning,    ///< acknowledged and released its endpoint, still running after the drain
                           ///< window: not escalated
    ExitedUnacknowledged,  ///< the process ended without acknowledging (another client stopped it)
    AliveButUnreachable,   ///< its endpoint could not be reached, and the process still runs: not
                           ///< escalated
};

/// The bounds of one stop; tests shorten them.
struct StopTimings {
    std::chrono::milliseconds request_deadline{2000};
    std::chrono::milliseconds wait_window{5000};
    std::chrono::milliseconds probe_pause{100};
    /// How long a daemon that acknowledged is given to end: past its own bound (10 s for its
    /// connections, then up to 22 s for its commands to end and be reaped).
    std::chrono::milliseconds drain_window{40000};
};

/// The largest reply frame the stop reads; its own bound, below the frame limit.
inline constexpr std::uint32_t kMaxShutdownReplyBytes = 65536;

/// Whether a reply payload is the shutdown acknowledgement: one JSON value (trailing JSON white space
/// only) whose `result` is ok with a `shutdown_ack` response carrying a boolean `draining`.
bool is_shutdown_ack(std::string_view payload);

/// Never fails: every error inside is folded into the outcome. `system` must outlive the call.
boost::asio::awaitable<ReapOutcome> shutdown_session(supervisor::SessionEntry entry,
                                                     platform::System* system = &platform::real_system(),
                                                     StopTimings timings = {});

}  // namespace cw::cli
