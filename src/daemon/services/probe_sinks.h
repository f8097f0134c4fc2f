#pragma once

// The two probe sinks: how command and file-watch probes hand their events to the audited router.
// A failed append or patch is dropped here; the probe only learns that nothing was stored.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/ids.h"
#include "core/job.h"
#include "daemon/services/bucket_router.h"
#include "probes/pipeline.h"

namespace cw::daemon {

/// The running totals of one file watch, behind their own mutex.
struct WatchTotals {
    std::mutex mutex;
    std::uint64_t events_emitted = 0;
};

class FileWatchSink final : public probes::ProbeSink {
  public:
    FileWatchSink(std::shared_ptr<Router> router, std::shared_ptr<WatchTotals> totals)
        : router_(std::move(router)), totals_(std::move(totals)) {}

    /// On success adds 1 (saturating) to the totals' `events_emitted`.
    std::optional<std::uint64_t> append(core::PendingEvent event) override;
    probes::PatchOutcome patch(const core::BucketId& bucket_id, const sifters::NoisePatch& patch) override;

  private:
    std::shared_ptr<Router> router_;
    std::shared_ptr<WatchTotals> totals_;
};

class CommandSink final : public probes::ProbeSink {
  public:
    CommandSink(std::shared_ptr<Router> router, std::shared_ptr<core::JobTable> jobs, core::JobId job_id)
        : router_(std::move(router)), jobs_(std::move(jobs)), job_id_(job_id) {}

    /// On success counts the event on the job's record.
    std::optional<std::uint64_t> append(core::PendingEvent event) override;
    probes::PatchOutcome patch(const core::BucketId& bucket_id, const sifters::NoisePatch& patch) override;

  private:
    std::shared_ptr<Router> router_;
    std::shared_ptr<core::JobTable> jobs_;
    core::JobId job_id_;
};

/// Appends a probe's event through the router (the router gives it its id); its seq, or none.
std::optional<std::uint64_t> append_through(Router& router, core::PendingEvent event);
/// Applies a patch through the router; a seq the bucket no longer holds is `EventGone`.
probes::PatchOutcome patch_through(Router& router, const core::BucketId& bucket_id,
                                   const sifters::NoisePatch& patch);

}  // namespace cw::daemon
