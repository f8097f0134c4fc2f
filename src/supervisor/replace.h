#pragma once

// Replace: stop a daemon that is older than the caller (or any, when forced) after making sure the
// process about to be killed really is the daemon of this state directory, then wait until the
// endpoint falls silent. The successor is the caller's to start (ensure).

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "platform/system.h"
#include "supervisor/ensure.h"
#include "supervisor/terminate.h"

namespace cw::supervisor {

struct NoDaemonRunning {
    friend bool operator==(const NoDaemonRunning&, const NoDaemonRunning&) = default;
};
struct UpToDate {
    std::string version;
    friend bool operator==(const UpToDate&, const UpToDate&) = default;
};
struct Replaced {
    std::string old_version;  ///< the pid file's version, or "pre-pidfile"
    std::string new_version;  ///< the caller's own
    friend bool operator==(const Replaced&, const Replaced&) = default;
};
struct Skipped {
    std::string reason;
    friend bool operator==(const Skipped&, const Skipped&) = default;
};

struct ReplaceOutcome : std::variant<NoDaemonRunning, UpToDate, Replaced, Skipped> {
    using variant::variant;

    /// `NoDaemonRunning`, `UpToDate { version: "…" }`, `Replaced { old: "…", new: "…" }`,
    /// `Skipped { reason: "…" }`, texts quoted with escapes.
    std::string debug_text() const;
};

namespace replace {

inline constexpr int kSilenceProbes = 30;
inline constexpr std::chrono::milliseconds kSilencePause{100};
/// How long a wedged daemon is given to end after SIGTERM before it is killed.
inline constexpr std::chrono::milliseconds kTerminateGrace{2000};

/// Uses `endpoint` and `state_dir` of the options. Never fails otherwise; every refusal is Skipped.
boost::asio::awaitable<ReplaceOutcome> replace(EnsureOptions options, std::string own_version, bool force,
                                               platform::System* system = &platform::real_system());

/// Stops the daemon `pid` that holds the endpoint of `options` without answering it (see
/// silent_daemon.h), only while it still is positively the daemon of `state_dir`: SIGTERM first, then
/// the hard kill once it has not ended within `kTerminateGrace` (a stopped process cannot act on
/// SIGTERM). The processes of its jobs (every descendant it had before the signal) go with it: each
/// one still running afterwards is killed, and `jobs`, when given, hears which were and which could
/// not be. Waits up to 30 x 100 ms for it to let go of the endpoint, then removes its pid file when
/// the file still names it. Replaced {old: its recorded version or "pre-pidfile", new: own_version},
/// or Skipped with the reason (the replace texts: recycled pid, failed kill, still holding).
boost::asio::awaitable<ReplaceOutcome> replace_wedged(EnsureOptions options, std::uint32_t pid,
                                                      std::string own_version,
                                                      platform::System* system = &platform::real_system(),
                                                      EndedProcesses* jobs = nullptr);

/// What one of the clients that found the same daemon wedged did about it.
struct WedgedReplacement {
    enum class Action {
        Replaced,       ///< this client replaced it (`outcome` is Replaced)
        FoundReplaced,  ///< it had let go of the endpoint when this client came to it: replaced already
        NotReplaced,    ///< this client's replacement was refused or failed (`outcome` is Skipped)
    };
    Action action = Action::NotReplaced;
    ReplaceOutcome outcome;
};

/// How long a client waits for another one's replacement of the same daemon: what `replace_wedged`
/// takes at most (the grace, the end of the process, the release of the endpoint), with a margin.
inline constexpr std::chrono::milliseconds kReplacementWait =
    kTerminateGrace + 2 * kSilenceProbes * kSilencePause + std::chrono::milliseconds(2000);

/// `replace_wedged` by one client at a time among those of `state_dir`: under its bring-up lock (a
/// daemon lets go of it once it serves), and only while `pid` still holds the endpoint's lock. A
/// client that finds the bring-up lock held by another waits, up to `kReplacementWait`, for `pid` to
/// let go of the endpoint (FoundReplaced) or for the lock to come free (then it looks again, and
/// replaces the daemon itself only if it still holds the endpoint). Where the lock cannot serve (it
/// cannot be opened, or the wedged daemon holds it itself, as one of an earlier release started by
/// hand does), it replaces without the single flight.
boost::asio::awaitable<WedgedReplacement> replace_wedged_single_flight(
    EnsureOptions options, std::uint32_t pid, std::string own_version,
    platform::System* system = &platform::real_system(), EndedProcesses* jobs = nullptr);

}  // namespace replace
}  // namespace cw::supervisor
