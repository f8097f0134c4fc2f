#pragma once

// Building the daemon once: the data directory, the store actor, the schemas, the shared state with
// its router and runtimes, the server's view of it, the shutdown signal and the idle clock.

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/config.h"
#include "daemon/server/change_signal.h"
#include "daemon/server/server_state.h"
#include "daemon/state.h"
#include "store/error.h"

namespace cw::daemon {

/// Why the build failed.
struct StateError {
    enum class Kind {
        CreateDataDir,  ///< "failed to create data dir '{path}': {message}"
        Store,          ///< "event store error: {message}"
        Sifter,         ///< "sifter runtime error: {message}"
    };
    Kind kind = Kind::Store;
    std::string path;
    std::string message;

    std::string display() const;
};

/// The daemon's one shutdown signal: false until raised, never lowered. Raising it again changes
/// nothing; every waiter wakes once it is raised.
class ShutdownSignal {
  public:
    void trigger();
    bool raised() const;
    /// Completes once the signal is raised (at once when it already is).
    boost::asio::awaitable<void> wait();

  private:
    mutable std::mutex mutex_;
    bool raised_ = false;
    ChangeSignal changed_;
};

/// What the host builds once and keeps for the daemon's life.
struct BuiltDaemon {
    DaemonConfig config;
    std::shared_ptr<DaemonState> state;
    /// The server's view: profile, limits, audit, the activity (idle) clock, the shutdown trigger and
    /// the method table with every module's arms.
    std::shared_ptr<ServerState> server;
    std::shared_ptr<ShutdownSignal> shutdown;

    const store::StoreClient& store() const { return *state->store; }
    std::uint64_t idle_secs() const { return server->activity.idle_secs(); }
};

/// Creates the data directory (missing parts 0700; an existing one must be a directory of ours and is
/// made 0700), starts the store actor on "cinderwick.db" in it, applies the audit and registry schemas,
/// loads the active rules and builds the state. Blocking; works with or without an event loop.
std::expected<BuiltDaemon, StateError> build_daemon(DaemonConfig config);

/// Creates `path` and its missing parents owner-only, or checks an existing one (ours, a directory)
/// and takes group and other access away. Fails with the system's text.
std::expected<void, std::string> make_private_directory(const std::string& path);

}  // namespace cw::daemon
