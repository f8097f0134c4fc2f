#pragma once

// What every runtime that holds probes (the command runtime, the watch runtime) answers, so that what
// spans all probes (the probe list, the scope checks and rebinds of an activation, the idle reaper's
// question) is one loop over the runtimes, in the order `DaemonState::probe_runtimes` gives them.

#include <vector>

#include "core/activation_scope.h"
#include "core/ids.h"
#include "daemon/services/sifter_rebind.h"

namespace cw::ipc {
struct ProbeListEntry;
}

namespace cw::daemon {

/// The ids of one probe: its job (a watch's id is its job id), bucket and probe.
struct LiveJobIds {
    core::JobId job_id;
    core::BucketId bucket_id;
    core::ProbeId probe_id;
};

class ProbeRuntime {
  public:
    virtual ~ProbeRuntime() = default;

    /// Every probe the runtime lists, in its own order: a command job from its start on, a watch until it
    /// is stopped.
    virtual std::vector<LiveJobIds> live_ids() const = 0;
    /// The same probes with their kind, counters and liveness, as `probe_list` shows them.
    virtual std::vector<cw::ipc::ProbeListEntry> probe_entries() const = 0;
    /// Recompiles the rule set of every probe in `scope`, ended ones included; one audit row per probe.
    virtual RebindReport sifter_rebind(const core::ActivationScope& scope) = 0;
    /// Work is under way that would be lost if the daemon went away: a command not reaped yet, a watch
    /// not stopped.
    virtual bool busy() const = 0;
};

}  // namespace cw::daemon
