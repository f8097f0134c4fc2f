/*
 * Router's methods pair one "info" audit row with one call into the core tables. The single-call
 * methods hand their row to the audit sink at once through `audit_info`, before the core call. The
 * batch overloads used by a probe's read add the row to an `AuditBatch` through `add_batch_row`
 * instead. `hand_over` then sends a batch's rows in one `submit_all` and keeps its size so the
 * next batch can reserve that room. Both append paths go through `store_event`. Audit results are
 * always discarded, and with no sink no row is built at all.
 */
#include "daemon/services/bucket_router.h"

#include <algorithm>

namespace cw::daemon {

Router::Router(std::shared_ptr<core::BucketManager> buckets, std::shared_ptr<core::ContextRings> contexts,
               std::shared_ptr<core::JobTable> jobs, std::shared_ptr<sifters::SifterSlot> compiled_rules,
               std::shared_ptr<store::AuditSink> audit)
    : buckets_(std::move(buckets)),
      contexts_(std::move(contexts)),
      jobs_(std::move(jobs)),
      compiled_rules_(std::move(compiled_rules)),
      audit_(std::move(audit)) {}

store::NewAuditRecord Router::info_row(std::string_view action, std::string subject) {
    store::NewAuditRecord record;
    record.action = std::string(action);
    record.subject = std::move(subject);
    record.decision = "info";
    record.actor = "router";
    return record;
}

void Router::add_batch_row(AuditBatch& batch, std::string_view action,
                           const core::BucketId& bucket_id) const {
    // With no audit sink the row is not even built, so the batch stays empty and `hand_over`
    // returns at once.
    if (!audit_) return;
    // Room is reserved only at the first row of a batch. With 300 rows handed over last time, this
    // batch reserves 300 here, so an emptied batch holds no room between reads.
    if (batch.rows.empty()) batch.rows.reserve(batch.expected_rows);
    // `subject_of` formats the bucket id only when it differs from the previous row's bucket, so N
    // rows on one bucket format it once.
    batch.rows.add(store::AuditRowView{action, batch.subject_of(bucket_id), "info", std::nullopt,
                                       std::nullopt, "router", std::nullopt});
}

void Router::audit_info(std::string_view action, std::string subject) const {
    if (!audit_) return;
    // Called on probe and I/O threads: handed over, never awaited.
    (void)audit_->submit(info_row(action, std::move(subject)));
}

const std::string& AuditBatch::subject_of(const core::BucketId& bucket_id) {
    // The first call always formats, since `bucket_` starts empty and compares unequal to any id.
    if (bucket_ != bucket_id) {
        subject_ = bucket_id.to_string();
        bucket_ = bucket_id;
    }
    return subject_;
}

void Router::hand_over(AuditBatch& batch) const {
    // An empty batch keeps the `expected_rows` of its last non-empty hand-over.
    if (batch.rows.empty()) return;
    // The size is taken before the rows are moved out.
    const std::size_t rows = batch.rows.size();
    if (audit_) (void)audit_->submit_all(std::move(batch.rows));
    // The batch is reset after the move, so the next read starts from a known empty value.
    batch.rows = {};
    // The next read's rows likely number about as many: room for them is made at its first row.
    batch.expected_rows = std::min(rows, AuditBatch::kMostRowsReserved);
}

std::expected<void, core::CoreError> Router::bucket_create(const core::BucketId& bucket_id,
                                                           core::BucketConfig config) {
    // The row is recorded before the core call, so a create that fails is still audited.
    audit_info("bucket_create", bucket_id.to_string());
    return buckets_->create(bucket_id, config);
}

std::expected<core::SignalEvent, core::CoreError> Router::bucket_append(const core::BucketId& bucket_id,
                                                                        core::SignalEvent event) {
    audit_info("bucket_append", bucket_id.to_string());
    return append_event(bucket_id, std::move(event));
}

std::expected<std::uint64_t, core::CoreError> Router::bucket_append(const core::BucketId& bucket_id,
                                                                    core::SignalEvent event,
                                                                    AuditBatch& batch) {
    add_batch_row(batch, "bucket_append", bucket_id);
    // `event` is a local copy: `store_event` rewrites its id and seq, and only the assigned seq is
    // returned to the probe.
    return store_event(bucket_id, event);
}

std::expected<std::uint64_t, core::CoreError> Router::store_event(const core::BucketId& bucket_id,
                                                                  core::SignalEvent& event) {
    // Any id or seq the caller set is overwritten, so the same event appended twice is stored
    // under two ids.
    event.event_id = core::EventId::generate();
    event.seq = 0;
    return buckets_->append(bucket_id, event);
}

std::expected<core::SignalEvent, core::CoreError> Router::append_event(const core::BucketId& bucket_id,
                                                                       core::SignalEvent event) {
    auto seq = store_event(bucket_id, event);
    if (!seq) return std::unexpected(std::move(seq.error()));
    // The assigned seq is written back so the returned event matches the stored one.
    event.seq = *seq;
    return event;
}

std::expected<void, core::CoreError> Router::bucket_patch_aggregation(const core::BucketId& bucket_id,
                                                                      const sifters::NoisePatch& patch) {
    audit_info("bucket_patch_aggregation", bucket_id.to_string());
    return buckets_->patch_aggregation(bucket_id, patch.seq, patch.count, patch.first_seen, patch.last_seen);
}

std::expected<void, core::CoreError> Router::bucket_patch_aggregation(const core::BucketId& bucket_id,
                                                                      const sifters::NoisePatch& patch,
                                                                      AuditBatch& batch) {
    add_batch_row(batch, "bucket_patch_aggregation", bucket_id);
    return buckets_->patch_aggregation(bucket_id, patch.seq, patch.count, patch.first_seen, patch.last_seen);
}

std::expected<core::BucketSummary, core::CoreError> Router::bucket_summary(const core::BucketId& bucket_id) {
    audit_info("bucket_summary", bucket_id.to_string());
    return buckets_->summary(bucket_id);
}

std::expected<core::EventsPage, core::CoreError> Router::bucket_events_since(const core::BucketId& bucket_id,
                                                                             const core::EventsQuery& query) {
    audit_info("bucket_events_since", bucket_id.to_string());
    return buckets_->events_since(bucket_id, query);
}

std::expected<core::ContextWindow, core::ContextError> Router::event_context(
    const core::ProbeId& probe_id, const core::FrameId& anchor, std::uint32_t before, std::uint32_t after,
    std::optional<std::uint64_t> max_bytes) {
    // This row's subject is the probe id, not a bucket.
    audit_info("event_context", probe_id.to_string());
    return contexts_->window(core::WindowRequest{probe_id, anchor, before, after, max_bytes});
}

}  // namespace cw::daemon
