#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "core/ids.h"
#include "daemon/services/command_runtime.h"
#include "platform/unique_fd.h"
#include "probes/process.h"

namespace cw::daemon {

/// One job whose exit watcher still waits: its probe and a pidfd of its child, so that shutdown can
/// signal the child without racing a reuse of its pid.
struct WatchedJob {
    probes::process::ProcessProbeHandle handle;
    platform::UniqueFd pidfd;  ///< invalid when it could not be opened
    pid_t pid = 0;             ///< also the id of the job's process group

    /// Takes over a freshly spawned probe. The pidfd is opened at once: the probe reaps the child
    /// only after its output has ended, well after this.
    static WatchedJob of(probes::process::ProcessProbeHandle handle);

    /// `number` to the child and, while the child is not reaped (so its group id cannot be reused), to
    /// its process group.
    void signal(int number) const;
};

/// The probes of the jobs whose exit watcher still waits. An entry leaves once its probe has reaped
/// the child (whether or not the watcher recorded); shutdown raises `aborted` first, so that the
/// watchers of the jobs it ends record nothing.
struct CommandRuntime::Watchers {
    mutable std::mutex mutex;
    std::unordered_map<core::JobId, WatchedJob> jobs;
    std::atomic<bool> aborted{false};

    /// Sends `number` to every job still watched; returns how many there were.
    std::size_t signal_all(int number) const;
};

}  // namespace cw::daemon
