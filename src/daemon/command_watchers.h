#pragma once

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "core/ids.h"
#include "daemon/command_runtime.h"
#include "probes/process.h"

namespace cw::daemon {

/// The probes of the jobs whose exit watcher still waits. A watcher that has recorded takes its
/// handle out; the runtime's end raises `aborted` and drops the rest.
struct CommandRuntime::Watchers {
    mutable std::mutex mutex;
    std::unordered_map<core::JobId, probes::process::ProcessProbeHandle> handles;
    std::atomic<bool> aborted{false};
};

}  // namespace cw::daemon
