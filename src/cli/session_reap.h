#pragma once

// `session reap`: stops the sessions under the data root chosen by exactly one mode (a token, --all,
// or --idle with its threshold), one after another, one line per session.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/command_line.h"
#include "cli/session_stop.h"
#include "platform/system.h"
#include "supervisor/sessions.h"

namespace cw::cli {

/// Where reap lines go, and what stops a session (tests shorten the stop's bounds).
struct ReapContext {
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    platform::System* system = &platform::real_system();
    StopTimings timings;
    bool failed = false;  ///< set by a refused or unescalated stop; never cleared
};

/// The token, then the outcome's text (naming the daemon's `pid` where it says what the process did),
/// on its stream; a refusal or a stop left unescalated (after an ack, or of a daemon that could not be
/// reached) sets `failed`.
void print_reap_outcome(std::string_view token, ReapOutcome outcome, std::uint32_t pid, ReapContext& context);

/// Stops every entry, in order.
boost::asio::awaitable<void> reap_session(std::vector<supervisor::SessionEntry> entries,
                                          ReapContext* context);

/// Probes every live entry and stops those idle for at least `threshold_secs`; the others are skipped
/// with a line on standard output (dead ones silently).
boost::asio::awaitable<void> reap_idle_session(std::vector<supervisor::SessionEntry> entries,
                                               std::uint64_t threshold_secs, ReapContext* context);

/// The `session reap` arm: 0; 1 when a session was refused or the token names none; 2 for a usage
/// error or a runtime that cannot be built.
int session_reap(const std::optional<std::string>& token, bool all, bool idle, std::uint64_t idle_secs,
                 ReapContext& context);

/// The `session reap` arm: lines on standard output and standard error.
int cmd_session_reap(const SessionReap& reap);

}  // namespace cw::cli
