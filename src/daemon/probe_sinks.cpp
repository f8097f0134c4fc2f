/*
 * The sinks through which file-watch and command probes store events and noise patches, both going
 * through the router's buckets. The file-watch sink counts stored events in shared totals under
 * their mutex. The command sink counts them against its job. An event the router refuses returns
 * nullopt and is not counted.
 */
#include "daemon/probe_sinks.h"

#include "platform/saturating.h"

namespace cw::daemon {

std::optional<std::uint64_t> append_through(Router& router, core::PendingEvent event) {
    const core::BucketId bucket_id = event.bucket_id;
    // The router replaces the id, so the placeholder is never seen.
    auto stored = router.bucket_append(bucket_id, core::SignalEvent::from_pending(std::move(event), {}));
    // The router refused the append; callers see no sequence number.
    if (!stored) return std::nullopt;
    return stored->seq;
}

std::optional<std::uint64_t> FileWatchSink::append(core::PendingEvent event) {
    auto seq = append_through(*router_, std::move(event));
    if (seq) {
        std::lock_guard lock(totals_->mutex);
        // Saturating, so the total stays at the maximum instead of wrapping.
        totals_->events_emitted = platform::saturating_add<std::uint64_t>(totals_->events_emitted, 1);
    }
    return seq;
}

void FileWatchSink::patch(const core::BucketId& bucket_id, const sifters::NoisePatch& patch) {
    (void)router_->bucket_patch_aggregation(bucket_id, patch);
}

std::optional<std::uint64_t> CommandSink::append(core::PendingEvent event) {
    auto seq = append_through(*router_, std::move(event));
    if (seq) jobs_->increment_events(job_id_);
    return seq;
}

void CommandSink::patch(const core::BucketId& bucket_id, const sifters::NoisePatch& patch) {
    (void)router_->bucket_patch_aggregation(bucket_id, patch);
}

}  // namespace cw::daemon
