#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/ids.h"
#include "core/rule.h"
#include "ipc/response_command.h"
#include "probes/pipeline.h"
#include "sifters/rule_set.h"

namespace cw::daemon {

/// What the command runtime keeps of one started job for the daemon's life.
struct LiveCommandJob {
    std::vector<core::RuleDefinition> inline_rules;  ///< kept for rebinds
    std::optional<cw::ipc::CommandReceipt> receipt;  ///< written by the exit watcher
    std::shared_ptr<sifters::SifterSlot> slot;
    probes::ProbeCounters counters;  ///< 0 until the exit watcher writes the final values
    core::BucketId bucket_id;
    core::ProbeId probe_id;
};

/// The live-job map: every job the runtime started, never shrinking. A reader-writer lock over the
/// map, held only for a lookup, an insert or a visit that copies out. Thread-safe.
class LiveJobs {
  public:
    void insert(const core::JobId& job_id, LiveCommandJob job);
    /// Runs `change` on the job's entry under the write lock; false when there is none.
    bool update(const core::JobId& job_id, const std::function<void(LiveCommandJob&)>& change);
    /// Runs `read` on the job's entry under the read lock; false when there is none.
    bool read(const core::JobId& job_id, const std::function<void(const LiveCommandJob&)>& read) const;
    /// Runs `visit` on every entry under the read lock, in the map's order.
    void for_each(const std::function<void(const core::JobId&, const LiveCommandJob&)>& visit) const;

  private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<core::JobId, LiveCommandJob> jobs_;
};

}  // namespace cw::daemon
