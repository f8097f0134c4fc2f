#pragma once

// The two probe sinks: how command and file-watch probes hand their events to the audited router.
// A failed append or patch is dropped here; the probe only learns that nothing was stored. The audit
// rows of a read's appends and patches are gathered and handed to the store together once the probe
// has handed over the whole read (or once many have gathered), and by a sink that goes.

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

/// The audit rows of one probe's reads, gathered until the read ends; at most this many wait, beyond it
/// they are handed over at once, so a read of many events is not one huge message.
class ReadAudit {
  public:
    static constexpr std::size_t kMaxRows = 1024;

    explicit ReadAudit(std::shared_ptr<Router> router) : router_(std::move(router)) {}
    ~ReadAudit() { hand_over(); }
    ReadAudit(const ReadAudit&) = delete;
    ReadAudit& operator=(const ReadAudit&) = delete;

    Router& router() const { return *router_; }
    AuditBatch& batch() { return batch_; }
    /// After each row: hands the rows over once `kMaxRows` have gathered.
    void added() {
        if (batch_.rows.size() >= kMaxRows) hand_over();
    }
    void hand_over() { router_->hand_over(batch_); }

  private:
    std::shared_ptr<Router> router_;
    AuditBatch batch_;
};

class FileWatchSink final : public probes::ProbeSink {
  public:
    FileWatchSink(std::shared_ptr<Router> router, std::shared_ptr<WatchTotals> totals)
        : audit_(std::move(router)), totals_(std::move(totals)) {}

    /// On success adds 1 (saturating) to the totals' `events_emitted`.
    std::optional<std::uint64_t> append(core::PendingEvent event) override;
    probes::PatchOutcome patch(const core::BucketId& bucket_id, const sifters::NoisePatch& patch) override;
    void end_read() override { audit_.hand_over(); }

  private:
    ReadAudit audit_;
    std::shared_ptr<WatchTotals> totals_;
};

class CommandSink final : public probes::ProbeSink {
  public:
    CommandSink(std::shared_ptr<Router> router, std::shared_ptr<core::JobTable> jobs, core::JobId job_id)
        : audit_(std::move(router)), jobs_(std::move(jobs)), job_id_(job_id) {}

    /// On success counts the event on the job's record.
    std::optional<std::uint64_t> append(core::PendingEvent event) override;
    probes::PatchOutcome patch(const core::BucketId& bucket_id, const sifters::NoisePatch& patch) override;
    void end_read() override { audit_.hand_over(); }

  private:
    ReadAudit audit_;
    std::shared_ptr<core::JobTable> jobs_;
    core::JobId job_id_;
};

/// Appends an event through the router (the router gives it its id); its seq, or none. With `audit`,
/// its row waits there for the end of the read.
std::optional<std::uint64_t> append_through(Router& router, core::PendingEvent event);
std::optional<std::uint64_t> append_through(ReadAudit& audit, core::PendingEvent event);
/// Applies a patch through the router, its row gathered in `audit`; a seq the bucket no longer holds is
/// `EventGone`.
probes::PatchOutcome patch_through(ReadAudit& audit, const core::BucketId& bucket_id,
                                   const sifters::NoisePatch& patch);

}  // namespace cw::daemon
