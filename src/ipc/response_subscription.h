/*
 * Defines the reply records of the subscription methods, each paired with a json_record overload
 * that names the record and maps every member to its JSON key. Each overload is constrained with
 * std::same_as on a std::type_identity tag, so it applies only to its own type. The pull reply
 * nests two record kinds: SubscriptionEvent, which wraps a core::SignalEvent with its bucket,
 * optional job and sequence number, and SourceLiveness, which reports one source. The list reply
 * nests SubscriptionSummary entries. Equality on every record is the defaulted member-wise
 * comparison.
 */
#pragma once

// Reply records of the subscription methods.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <type_traits>

#include "core/event_json.h"
#include "core/job.h"
#include "core/rule_json.h"
#include "ipc/codecs.h"
#include "json/record.h"

namespace cw::ipc {

/// `subscription_open`.
struct SubscriptionOpenResponse {
    // Both ids are plain strings here, with no format check on reading or writing.
    std::string sub_id;
    std::string boot_id;
    std::string predicate_hash;
    // Unsigned 64 bits for a millisecond count; the default 0 is what a default-constructed reply
    // carries.
    std::uint64_t created_at_ms = 0;
    std::uint32_t matched_sources = 0;

    friend bool operator==(const SubscriptionOpenResponse&, const SubscriptionOpenResponse&) = default;
};

// Keys are listed in member order, so the field list and the struct stay easy to compare when
// either changes.
template <std::same_as<SubscriptionOpenResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>(
        "SubscriptionOpenResponse", json::field<&R::sub_id>("sub_id"), json::field<&R::boot_id>("boot_id"),
        json::field<&R::predicate_hash>("predicate_hash"), json::field<&R::created_at_ms>("created_at_ms"),
        json::field<&R::matched_sources>("matched_sources"));
}

/// One pulled event with the bucket (and job) it came from.
struct SubscriptionEvent {
    core::BucketId bucket_id;
    // std::optional because an event may come from a bucket without a job; the key is listed like
    // the others, with no null or omit flag.
    std::optional<core::JobId> job_id;
    std::uint64_t seq = 0;
    // The event is nested whole under "event", using the SignalEvent encoding from event_json.h.
    core::SignalEvent event;

    friend bool operator==(const SubscriptionEvent&, const SubscriptionEvent&) = default;
};

template <std::same_as<SubscriptionEvent> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("SubscriptionEvent", json::field<&R::bucket_id>("bucket_id"),
                           json::field<&R::job_id>("job_id"), json::field<&R::seq>("seq"),
                           json::field<&R::event>("event"));
}

/// The liveness of one source of a subscription.
struct SourceLiveness {
    core::BucketId bucket_id;
    std::optional<core::JobId> job_id;
    // Both ids are optional independently: a source may name a job, a probe, both or neither
    // besides its bucket.
    std::optional<core::ProbeId> probe_id;
    core::Liveness liveness;

    friend bool operator==(const SourceLiveness&, const SourceLiveness&) = default;
};

template <std::same_as<SourceLiveness> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("SourceLiveness", json::field<&R::bucket_id>("bucket_id"),
                           json::field<&R::job_id>("job_id"), json::field<&R::probe_id>("probe_id"),
                           json::field<&R::liveness>("liveness"));
}

/// `subscription_pull`.
struct SubscriptionPullResponse {
    // Events and liveness are separate arrays; a liveness entry is matched to its events by bucket
    // and job id, not by position.
    std::vector<SubscriptionEvent> events;
    std::vector<SourceLiveness> liveness;
    // The two flags are independent booleans, each defaulting to false and each written under its
    // own key.
    bool lagged = false;
    bool truncated = false;

    friend bool operator==(const SubscriptionPullResponse&, const SubscriptionPullResponse&) = default;
};

template <std::same_as<SubscriptionPullResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("SubscriptionPullResponse", json::field<&R::events>("events"),
                           json::field<&R::liveness>("liveness"), json::field<&R::lagged>("lagged"),
                           json::field<&R::truncated>("truncated"));
}

/// One open subscription of `subscription_list`.
struct SubscriptionSummary {
    std::string sub_id;
    std::string predicate_hash;
    std::uint32_t source_count = 0;
    std::uint64_t created_at_ms = 0;
    // Empty optional when there is no time to report; unlike created_at_ms it has no default
    // number.
    std::optional<std::uint64_t> last_pull_at_ms;

    friend bool operator==(const SubscriptionSummary&, const SubscriptionSummary&) = default;
};

template <std::same_as<SubscriptionSummary> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>(
        "SubscriptionSummary", json::field<&R::sub_id>("sub_id"),
        json::field<&R::predicate_hash>("predicate_hash"), json::field<&R::source_count>("source_count"),
        json::field<&R::created_at_ms>("created_at_ms"), json::field<&R::last_pull_at_ms>("last_pull_at_ms"));
}

/// `subscription_list`.
struct SubscriptionListResponse {
    std::vector<SubscriptionSummary> subscriptions;
    bool truncated = false;

    friend bool operator==(const SubscriptionListResponse&, const SubscriptionListResponse&) = default;
};

template <std::same_as<SubscriptionListResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("SubscriptionListResponse", json::field<&R::subscriptions>("subscriptions"),
                           json::field<&R::truncated>("truncated"));
}

/// `subscription_close`.
struct SubscriptionCloseResponse {
    // The reply carries only this flag, defaulting to false.
    bool closed = false;

    friend bool operator==(const SubscriptionCloseResponse&, const SubscriptionCloseResponse&) = default;
};

template <std::same_as<SubscriptionCloseResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("SubscriptionCloseResponse", json::field<&R::closed>("closed"));
}

/// `subscription_seek`.
struct SubscriptionSeekResponse {
    // Unsigned 64 bits to match the seq of SubscriptionEvent, so a returned position can be
    // compared with pulled events directly.
    std::uint64_t clamped_seq = 0;
    bool lagged = false;

    friend bool operator==(const SubscriptionSeekResponse&, const SubscriptionSeekResponse&) = default;
};

template <std::same_as<SubscriptionSeekResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("SubscriptionSeekResponse", json::field<&R::clamped_seq>("clamped_seq"),
                           json::field<&R::lagged>("lagged"));
}

}  // namespace cw::ipc
