#pragma once

// Stopping one session's daemon, escalating no further than needed: a stale pid file is only cleaned
// up; a live daemon gets the `shutdown` request and a window to release its endpoint; a daemon that
// released it is shutting down (it drains, however long that takes) and is never killed; only a daemon
// that neither acknowledged nor released its endpoint, is still our uid's and still runs the daemon
// image, is killed. Writes nothing; the caller prints the outcome.

#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/system.h"
#include "supervisor/sessions.h"

namespace cw::cli {

enum class ReapOutcome : std::uint8_t {
    ReapedGraceful,        ///< the daemon released its endpoint (it may still be draining)
    ReapedForceKill,       ///< no acknowledgement, still holding its endpoint after the window: killed
    RefusedNonDaemon,      ///< no acknowledgement, still there, but not a daemon of ours: left alone
    StalePidfileRemoved,   ///< not a live daemon; its pid file named the pid and was deleted
    StalePidfileRaced,     ///< not a live daemon; the pid file changed or its process is unreadable: kept
    AckButStillReachable,  ///< acknowledged but still holding its endpoint after the window: not escalated
};

/// The bounds of one stop; tests shorten them.
struct StopTimings {
    std::chrono::milliseconds request_deadline{2000};
    std::chrono::milliseconds wait_window{5000};
    std::chrono::milliseconds probe_pause{100};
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
