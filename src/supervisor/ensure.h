#pragma once

// Ensure: make sure a daemon serves an endpoint, starting one when allowed. The bring-up lock keeps
// two starters (in any processes) from starting two daemons at once: the one that holds it spawns,
// the others wait for its daemon to answer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "platform/system.h"
#include "supervisor/locations.h"

namespace cw::supervisor {

struct EnsureOptions {
    std::filesystem::path daemon_binary;  ///< a bare name is searched along PATH when started
    std::filesystem::path state_dir;  ///< holds the bring-up lock and the pid file; the daemon's --data-dir
    std::filesystem::path log_dir;    ///< the started daemon appends its output to cinderwickd.log here
    EndpointKind endpoint;
    std::chrono::nanoseconds bind_timeout{std::chrono::seconds{10}};
    bool allow_spawn = true;

    EnsureOptions clone() const { return *this; }
};

enum class EnsureError : std::uint8_t { SpawnFailed, StartupTimeout, EndpointBindFailed, BinaryNotFound };

/// The variant name: "SpawnFailed", "StartupTimeout", "EndpointBindFailed", "BinaryNotFound".
std::string_view display(EnsureError error);

/// A daemon answered without being started by this call (`pid` is left empty).
struct AlreadyRunning {
    EndpointKind endpoint;
    std::optional<std::uint32_t> pid;
    friend bool operator==(const AlreadyRunning&, const AlreadyRunning&) = default;
};

/// This call started a daemon and it answered.
struct Started {
    std::filesystem::path log_path;
    EndpointKind endpoint;
    std::optional<std::uint32_t> pid;  ///< always set: the child's id
    friend bool operator==(const Started&, const Started&) = default;
};

/// No daemon answers: why, and what was tried.
struct Unavailable {
    EndpointKind endpoint;
    std::optional<std::filesystem::path> log_path;
    std::string last_error;
    std::uint64_t startup_elapsed_ms = 0;
    bool startup_attempted = false;
    EnsureError reason = EnsureError::SpawnFailed;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
};

struct EnsureOutcome : std::variant<AlreadyRunning, Started, Unavailable> {
    using variant::variant;

    /// AlreadyRunning and Started alike: a daemon serves the endpoint.
    bool reachable() const { return index() != 2; }
};

namespace ensure {

/// The pause between two probes while waiting for a daemon to answer.
inline constexpr std::chrono::milliseconds kBindPoll{50};

/// Probe; when nothing answers and spawning is allowed, take the bring-up lock and spawn-and-wait
/// under it, or wait for the lock holder's daemon until start + bind_timeout. Never fails otherwise.
/// `system` (process start excepted) must outlive the call.
boost::asio::awaitable<EnsureOutcome> ensure(EnsureOptions options,
                                             platform::System* system = &platform::real_system());

/// Starts the daemon (`--data-dir DIR start --mode ipc-server`, CW_SOCKET and the session
/// environment set, output appended to the log, in a session of its own, reaped by us) and waits up
/// to bind_timeout after the start for it to answer. The caller holds the bring-up lock, if any.
/// `startup_elapsed_ms` counts from `started_at` (of `system`'s clock).
boost::asio::awaitable<EnsureOutcome> spawn_and_wait(EnsureOptions options,
                                                     std::chrono::steady_clock::time_point started_at,
                                                     platform::System* system = &platform::real_system());

}  // namespace ensure
}  // namespace cw::supervisor
