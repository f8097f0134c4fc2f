#pragma once

// The audited bucket router: bucket creation, every probe append and aggregation patch, and the
// bucket reads of the handlers go through it. Each operation first records one "info" audit row
// (actor "router") and then calls the core; a failed audit write never stops the operation.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "core/bucket.h"
#include "core/context.h"
#include "core/core_error.h"
#include "core/event.h"
#include "core/ids.h"
#include "core/job.h"
#include "sifters/noise.h"
#include "sifters/rule_set.h"
#include "store/audit_sink.h"

namespace cw::daemon {

/// The audit rows of a probe's appends and patches over one read, kept in order until they are handed over
/// together (`Router::hand_over`): one store message and one transaction for the read, not one per row.
struct AuditBatch {
    /// The most rows a batch makes room for at once.
    static constexpr std::size_t kMostRowsReserved = 1024;

    store::AuditRows rows;
    /// Rows the last batch handed over held (up to `kMostRowsReserved`): the next batch makes room for as
    /// many at its first row, so that it neither grows row by row nor holds room while the probe waits.
    std::size_t expected_rows = 0;
    /// The subject of the bucket the latest row named: a read's rows name one bucket, written out once.
    const std::string& subject_of(const core::BucketId& bucket_id);

  private:
    std::optional<core::BucketId> bucket_;
    std::string subject_;
};

/// One per daemon, shared by reference counting; holds no mutable state of its own. Its members are
/// the daemon state's own tables.
class Router {
  public:
    Router(std::shared_ptr<core::BucketManager> buckets, std::shared_ptr<core::ContextRings> contexts,
           std::shared_ptr<core::JobTable> jobs, std::shared_ptr<sifters::SifterSlot> compiled_rules,
           std::shared_ptr<store::AuditSink> audit);

    std::expected<void, core::CoreError> bucket_create(const core::BucketId& bucket_id,
                                                       core::BucketConfig config);
    /// Gives the event a fresh event id and seq 0 (the bucket assigns tail + 1); returns the stored
    /// event with its seq.
    std::expected<core::SignalEvent, core::CoreError> bucket_append(const core::BucketId& bucket_id,
                                                                    core::SignalEvent event);
    std::expected<void, core::CoreError> bucket_patch_aggregation(const core::BucketId& bucket_id,
                                                                  const sifters::NoisePatch& patch);
    /// The same two for a probe's read: the row goes into `batch`, in order, for `hand_over`. A probe
    /// only learns the stored event's seq, so that is all this append gives back.
    std::expected<std::uint64_t, core::CoreError> bucket_append(const core::BucketId& bucket_id,
                                                                core::SignalEvent event, AuditBatch& batch);
    std::expected<void, core::CoreError> bucket_patch_aggregation(const core::BucketId& bucket_id,
                                                                  const sifters::NoisePatch& patch,
                                                                  AuditBatch& batch);
    /// Hands the rows of `batch` to the audit sink together, without waiting for them to be written, and
    /// empties it; a failure is discarded, as every audit failure here is.
    void hand_over(AuditBatch& batch) const;
    std::expected<core::BucketSummary, core::CoreError> bucket_summary(const core::BucketId& bucket_id);
    std::expected<core::EventsPage, core::CoreError> bucket_events_since(const core::BucketId& bucket_id,
                                                                         const core::EventsQuery& query);
    std::expected<core::ContextWindow, core::ContextError> event_context(
        const core::ProbeId& probe_id, const core::FrameId& anchor, std::uint32_t before, std::uint32_t after,
        std::optional<std::uint64_t> max_bytes);

    /// Records an "info" row of `action` on `subject` with actor "router"; failures are discarded.
    void audit_info(std::string_view action, std::string subject) const;
    /// That row, for a caller that hands it over itself.
    static store::NewAuditRecord info_row(std::string_view action, std::string subject);

    const std::shared_ptr<core::BucketManager>& buckets() const noexcept { return buckets_; }
    const std::shared_ptr<core::ContextRings>& contexts() const noexcept { return contexts_; }
    const std::shared_ptr<core::JobTable>& jobs() const noexcept { return jobs_; }
    const std::shared_ptr<sifters::SifterSlot>& compiled_rules() const noexcept { return compiled_rules_; }
    const std::shared_ptr<store::AuditSink>& audit() const noexcept { return audit_; }

  private:
    std::expected<core::SignalEvent, core::CoreError> append_event(const core::BucketId& bucket_id,
                                                                   core::SignalEvent event);
    /// Gives `event` a new id and seq 0 and appends it; the seq the bucket assigned.
    std::expected<std::uint64_t, core::CoreError> store_event(const core::BucketId& bucket_id,
                                                              core::SignalEvent& event);
    /// The "info" row of `action` on the bucket, at the end of `batch` (room made at its first row).
    void add_batch_row(AuditBatch& batch, std::string_view action, const core::BucketId& bucket_id) const;

    std::shared_ptr<core::BucketManager> buckets_;
    std::shared_ptr<core::ContextRings> contexts_;
    std::shared_ptr<core::JobTable> jobs_;
    std::shared_ptr<sifters::SifterSlot> compiled_rules_;
    std::shared_ptr<store::AuditSink> audit_;
};

}  // namespace cw::daemon
