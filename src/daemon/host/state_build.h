#pragma once

// Building the daemon once: the data directory, the store actor, the schemas, the shared state with
// its router and runtimes, the server's view of it, the shutdown signal and the idle clock.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/host/config.h"
#include "daemon/server/change_signal.h"
#include "daemon/server/server_state.h"
#include "daemon/services/state.h"
#include "platform/unique_fd.h"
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

/// The data directory as it was checked, held open for the daemon's life. Everything in it (the
/// database with its -wal and -shm, the log, the lock, the pid file) is reached through `anchored()`,
/// so a directory put at its path after the check is never used.
struct DataDir {
    std::shared_ptr<const platform::UniqueFd> fd;
    std::string path;  ///< as configured: for messages

    /// "/proc/self/fd/N" of `fd`.
    std::string anchored() const;
};

/// What the host builds once and keeps for the daemon's life.
struct BuiltDaemon {
    DaemonConfig config;
    DataDir data_dir;
    std::shared_ptr<DaemonState> state;
    /// The server's view: profile, limits, audit, the activity (idle) clock, the shutdown trigger and
    /// the method table with every module's arms.
    std::shared_ptr<ServerState> server;
    std::shared_ptr<ShutdownSignal> shutdown;

    const store::StoreClient& store() const { return *state->store; }
    std::uint64_t idle_secs() const { return server->activity.idle_secs(); }
};

/// Prepares the data directory (`prepare_data_dir`, unless `prepared` is the one a run mode checked
/// before), starts the store actor on "cinderwick.db" in it, applies the audit and registry schemas,
/// loads the active rules and builds the state. Blocking; works with or without an event loop.
std::expected<BuiltDaemon, StateError> build_daemon(DaemonConfig config,
                                                    std::optional<DataDir> prepared = std::nullopt);

/// Creates `path` and its missing parents owner-only (0700), or verifies an existing one: a real
/// directory (not a link), ours, that group and others cannot write to. An existing directory is never
/// changed: one that fails is refused as it is. The directories above it must be owned by root or us
/// and not writable by others unless sticky (`platform::verify_parents`). Fails with the reason's text;
/// gives the descriptor of the directory verified.
std::expected<platform::UniqueFd, std::string> make_private_directory(const std::string& path);

/// `make_private_directory` on the data directory, its failure the create-data-dir kind. The run
/// modes call it before they put anything there (the log comes first), so a refused directory gets
/// nothing created inside it.
std::expected<DataDir, StateError> prepare_data_dir(const std::string& data_dir);

}  // namespace cw::daemon
