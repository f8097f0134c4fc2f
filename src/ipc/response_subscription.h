#pragma once

// Reply records of the subscription methods.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/wire_event.h"
#include "ipc/wire_values.h"

namespace cw::ipc {

/// `subscription_open`.
struct SubscriptionOpenResponse {
    std::string sub_id;
    std::string boot_id;
    std::string predicate_hash;
    std::uint64_t created_at_ms = 0;
    std::uint32_t matched_sources = 0;

    static auto wire_fields() {
        using R = SubscriptionOpenResponse;
        return std::tuple{required("sub_id", &R::sub_id), required("boot_id", &R::boot_id),
                          required("predicate_hash", &R::predicate_hash),
                          required("created_at_ms", &R::created_at_ms),
                          required("matched_sources", &R::matched_sources)};
    }
    friend bool operator==(const SubscriptionOpenResponse&, const SubscriptionOpenResponse&) = default;
};

/// One pulled event with the bucket (and job) it came from.
struct SubscriptionEvent {
    core::BucketId bucket_id;
    std::optional<core::JobId> job_id;
    std::uint64_t seq = 0;
    core::SignalEvent event;

    static auto wire_fields() {
        using R = SubscriptionEvent;
        return std::tuple{required("bucket_id", &R::bucket_id), omitted("job_id", &R::job_id),
                          required("seq", &R::seq), required("event", &R::event)};
    }
    friend bool operator==(const SubscriptionEvent&, const SubscriptionEvent&) = default;
};

/// The liveness of one source of a subscription.
struct SourceLiveness {
    core::BucketId bucket_id;
    std::optional<core::JobId> job_id;
    std::optional<core::ProbeId> probe_id;
    core::Liveness liveness;

    static auto wire_fields() {
        using R = SourceLiveness;
        return std::tuple{required("bucket_id", &R::bucket_id), omitted("job_id", &R::job_id),
                          omitted("probe_id", &R::probe_id), required("liveness", &R::liveness)};
    }
    friend bool operator==(const SourceLiveness&, const SourceLiveness&) = default;
};

/// `subscription_pull`.
struct SubscriptionPullResponse {
    std::vector<SubscriptionEvent> events;
    std::vector<SourceLiveness> liveness;
    bool lagged = false;
    bool truncated = false;

    static auto wire_fields() {
        using R = SubscriptionPullResponse;
        return std::tuple{required("events", &R::events), required("liveness", &R::liveness),
                          required("lagged", &R::lagged), required("truncated", &R::truncated)};
    }
    friend bool operator==(const SubscriptionPullResponse&, const SubscriptionPullResponse&) = default;
};

/// One open subscription of `subscription_list`.
struct SubscriptionSummary {
    std::string sub_id;
    std::string predicate_hash;
    std::uint32_t source_count = 0;
    std::uint64_t created_at_ms = 0;
    std::optional<std::uint64_t> last_pull_at_ms;

    static auto wire_fields() {
        using R = SubscriptionSummary;
        return std::tuple{required("sub_id", &R::sub_id), required("predicate_hash", &R::predicate_hash),
                          required("source_count", &R::source_count),
                          required("created_at_ms", &R::created_at_ms),
                          omitted("last_pull_at_ms", &R::last_pull_at_ms)};
    }
    friend bool operator==(const SubscriptionSummary&, const SubscriptionSummary&) = default;
};

/// `subscription_list`.
struct SubscriptionListResponse {
    std::vector<SubscriptionSummary> subscriptions;
    bool truncated = false;

    static auto wire_fields() {
        using R = SubscriptionListResponse;
        return std::tuple{required("subscriptions", &R::subscriptions), required("truncated", &R::truncated)};
    }
    friend bool operator==(const SubscriptionListResponse&, const SubscriptionListResponse&) = default;
};

/// `subscription_close`.
struct SubscriptionCloseResponse {
    bool closed = false;

    static auto wire_fields() {
        using R = SubscriptionCloseResponse;
        return std::tuple{required("closed", &R::closed)};
    }
    friend bool operator==(const SubscriptionCloseResponse&, const SubscriptionCloseResponse&) = default;
};

/// `subscription_seek`.
struct SubscriptionSeekResponse {
    std::uint64_t clamped_seq = 0;
    bool lagged = false;

    static auto wire_fields() {
        using R = SubscriptionSeekResponse;
        return std::tuple{required("clamped_seq", &R::clamped_seq), required("lagged", &R::lagged)};
    }
    friend bool operator==(const SubscriptionSeekResponse&, const SubscriptionSeekResponse&) = default;
};

}  // namespace cw::ipc
