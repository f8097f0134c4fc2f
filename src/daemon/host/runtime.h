#pragma once

// The two run modes of `start` and the daemon side of the pid file, the bring-up lock and the state
// directory's lock.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/host/config.h"
#include "daemon/host/runtime_error.h"
#include "platform/unique_fd.h"

namespace cw::daemon {

/// `daemon.socket_path` when set, else the default endpoint; invalid UTF-8 becomes U+FFFD.
std::string resolve_endpoint(const DaemonConfig& config);

/// What the daemon concludes from its bring-up lock attempt.
struct BringUpLockOutcome {
    enum class Kind {
        Held,        ///< `lock` holds it until the daemon serves
        NotHeld,     ///< go on without it
        LiveDaemon,  ///< another live daemon serves this endpoint: end the run with success
    };
    Kind kind = Kind::NotHeld;
    platform::UniqueFd lock;
};

BringUpLockOutcome acquire_bring_up_lock(const std::string& data_dir, const std::string& endpoint);

/// Records this process as the daemon of `endpoint`; a failure is logged, never fatal.
void write_own_pidfile(const std::string& data_dir, const std::string& endpoint);

/// Stops the store actor and waits for its thread; a failure is logged, not passed on.
void shutdown_store(const BuiltDaemon& daemon);

/// The state directory's lock (before anything in the directory is opened: a daemon that serves it
/// already turns this one away), log, self-check, bring-up lock, listener, pid file, idle reaper;
/// serves until SIGINT/SIGTERM or the shutdown signal; then stops the listener, drains running
/// commands for up to 10 s, stops the store and removes the pid file.
boost::asio::awaitable<std::expected<void, RuntimeError>> run_ipc_server(DaemonConfig config);

/// Self-check with its report on standard error, then waits for SIGINT/SIGTERM; binds nothing.
boost::asio::awaitable<std::expected<void, RuntimeError>> run_foreground_idle(DaemonConfig config);

}  // namespace cw::daemon
