#pragma once

// A daemon that stands in a new daemon's way without serving: it runs, it is ours and of this state
// directory, and it holds the endpoint's lock (so no successor can bind), yet it does not answer the
// health probe (stopped, hung, or its socket file was removed). Watching it for a while tells a daemon
// that is only busy from one that is wedged.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/system.h"
#include "supervisor/ensure.h"

namespace cw::supervisor {

/// How long the holder of the endpoint may stay silent before it counts as wedged, and the pause
/// between two probes while it is watched (each probe has its own 500 ms budget).
struct SilenceWatch {
    std::chrono::milliseconds silence{10'000};
    std::chrono::milliseconds pause{1'000};
};

/// The pid that holds an flock on the file (device, inode) in a text of /proc/locks; none when no
/// granted lock is on it (a blocked waiter, "->", is not a holder).
std::optional<std::uint32_t> lock_holder_in(std::string_view proc_locks, dev_t device, ino_t inode);

/// The pid holding an flock on the file at `path` now, from /proc/locks; none when nobody holds one or
/// the file is missing.
std::optional<std::uint32_t> lock_holder(const std::filesystem::path& path,
                                         platform::System& system = platform::real_system());

/// The path of the endpoint's lock file; none when the endpoint cannot be located.
std::optional<std::filesystem::path> endpoint_lock_path(const EnsureOptions& options);

/// Whoever holds the endpoint's lock (not ourselves), and why it is not the daemon of our state
/// directory (`replace::not_daemon_of`) when it is not.
struct EndpointLockHolder {
    std::uint32_t pid = 0;
    std::optional<std::string> not_ours;
};
std::optional<EndpointLockHolder> endpoint_lock_holder(const EnsureOptions& options,
                                                       platform::System& system = platform::real_system());

/// The process that holds the endpoint's lock when it is positively the daemon of `state_dir`; none
/// otherwise.
std::optional<std::uint32_t> endpoint_holder(const EnsureOptions& options,
                                             platform::System& system = platform::real_system());

/// What tells a process that runs from one that does not: the context switches of all its threads
/// (a live daemon wakes at least once a second; a stopped or dead-locked one never does). None when
/// the process cannot be read.
std::optional<std::uint64_t> context_switches(std::uint32_t pid,
                                              platform::System& system = platform::real_system());

struct SilentDaemon {
    enum class Verdict {
        Answered,  ///< a probe was answered: the endpoint is served
        NotHeld,   ///< no daemon of ours holds the endpoint (any more): nothing stands in the way
        Wedged,    ///< `pid` held the endpoint, answered no probe and made no progress for the whole silence
        Busy,      ///< `pid` held the endpoint and answered no probe, but it kept running: not to be replaced
        Foreign,   ///< `pid` holds the endpoint but is not positively our daemon (`reason`): never touched
    };
    Verdict verdict = Verdict::NotHeld;
    std::uint32_t pid = 0;
    std::string reason;
};

/// Probes the endpoint until it answers, until the daemon holding it lets go of it or ends, or until
/// `watch.silence` has passed since the start without an answer. Several probes, `watch.pause` apart,
/// so a daemon that is only slow to answer is never taken for wedged; and only one whose threads did
/// not run at all in the silence (stopped, dead-locked) is: a daemon at its connection cap or busy
/// otherwise is Busy.
boost::asio::awaitable<SilentDaemon> watch_silent_daemon(EnsureOptions options, SilenceWatch watch = {},
                                                         platform::System* system = &platform::real_system());

}  // namespace cw::supervisor
