/*
 * Sends each probe event or patch through the router. The sink's ReadAudit supplies the batch that
 * gathers the audit row, and the batch is checked after every row. A successful append then adds
 * one to the watch's totals or to the job's event count.
 */
#include "daemon/services/probe_sinks.h"

#include "platform/saturating.h"

namespace cw::daemon {

namespace {

// The error is dropped, and the caller sees only that no seq came back.
std::optional<std::uint64_t> seq_of(std::expected<core::SignalEvent, core::CoreError> stored) {
    if (!stored) return std::nullopt;
    return stored->seq;
}

}  // namespace

std::optional<std::uint64_t> append_through(Router& router, core::PendingEvent event) {
    // Copies the bucket id before the event is moved into the stored form.
    const core::BucketId bucket_id = event.bucket_id;
    // The router replaces the id, so the placeholder is never seen.
    return seq_of(router.bucket_append(bucket_id, core::SignalEvent::from_pending(std::move(event), {})));
}

std::optional<std::uint64_t> append_through(ReadAudit& audit, core::PendingEvent event) {
    const core::BucketId bucket_id = event.bucket_id;
    // The router replaces the id, so the placeholder is never seen.
    const auto seq = audit.router().bucket_append(
        bucket_id, core::SignalEvent::from_pending(std::move(event), {}), audit.batch());
    // Called whether or not the append succeeded, so the row limit is checked after every attempt.
    audit.added();
    if (!seq) return std::nullopt;
    return *seq;
}

probes::PatchOutcome patch_through(ReadAudit& audit, const core::BucketId& bucket_id,
                                   const sifters::NoisePatch& patch) {
    auto applied = audit.router().bucket_patch_aggregation(bucket_id, patch, audit.batch());
    audit.added();
    if (applied) return probes::PatchOutcome::Applied;
    // A seq the bucket no longer holds becomes EventGone; any other error becomes Failed.
    if (std::holds_alternative<core::CoreError::SeqNotFound>(applied.error().detail()))
        return probes::PatchOutcome::EventGone;
    return probes::PatchOutcome::Failed;
}

std::optional<std::uint64_t> FileWatchSink::append(core::PendingEvent event) {
    auto seq = append_through(audit_, std::move(event));
    if (seq) {
        // The totals are shared through a shared_ptr, so each update takes their mutex.
        std::lock_guard lock(totals_->mutex);
        totals_->events_emitted = platform::saturating_add<std::uint64_t>(totals_->events_emitted, 1);
    }
    return seq;
}

probes::PatchOutcome FileWatchSink::patch(const core::BucketId& bucket_id, const sifters::NoisePatch& patch) {
    return patch_through(audit_, bucket_id, patch);
}

std::optional<std::uint64_t> CommandSink::append(core::PendingEvent event) {
    auto seq = append_through(audit_, std::move(event));
    // Counts only stored events, so a failed append leaves the job's count unchanged.
    if (seq) jobs_->increment_events(job_id_);
    return seq;
}

probes::PatchOutcome CommandSink::patch(const core::BucketId& bucket_id, const sifters::NoisePatch& patch) {
    return patch_through(audit_, bucket_id, patch);
}

}  // namespace cw::daemon
