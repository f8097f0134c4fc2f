#pragma once

// Reply records of the probe and runtime-state methods.

#include <cstdint>
#include <string>
#include <vector>

#include "ipc/wire_event.h"
#include "ipc/wire_values.h"

namespace cw::ipc {

/// `runtime_state`: a bucket's counters.
struct RuntimeBucketSummary {
    core::BucketId bucket_id;
    std::uint64_t head_seq = 0;
    std::uint64_t tail_seq = 0;
    std::uint64_t event_count = 0;
    std::uint64_t dropped_count = 0;

    static auto wire_fields() {
        using R = RuntimeBucketSummary;
        return std::tuple{required("bucket_id", &R::bucket_id), required("head_seq", &R::head_seq),
                          required("tail_seq", &R::tail_seq), required("event_count", &R::event_count),
                          required("dropped_count", &R::dropped_count)};
    }
    friend bool operator==(const RuntimeBucketSummary&, const RuntimeBucketSummary&) = default;
};

/// `runtime_state`: one active rule and the scope it is active in.
struct RuntimeActiveRule {
    std::string rule_id;
    std::uint32_t version = 0;
    std::string event_kind;
    core::ActivationScope scope;

    static auto wire_fields() {
        using R = RuntimeActiveRule;
        return std::tuple{required("rule_id", &R::rule_id), required("version", &R::version),
                          required("event_kind", &R::event_kind), required("scope", &R::scope)};
    }
    friend bool operator==(const RuntimeActiveRule&, const RuntimeActiveRule&) = default;
};

/// `runtime_state`.
struct RuntimeStateResponse {
    std::uint32_t command_jobs = 0;
    std::uint32_t pty_jobs = 0;
    std::uint32_t file_watches = 0;
    std::uint32_t bucket_count = 0;
    std::uint32_t active_rules_count = 0;
    std::vector<ProbeListEntry> probes;
    std::vector<RuntimeBucketSummary> buckets;
    std::vector<RuntimeActiveRule> active_rules;
    bool probes_truncated = false;
    bool buckets_truncated = false;
    bool active_rules_truncated = false;

    static auto wire_fields() {
        using R = RuntimeStateResponse;
        return std::tuple{required("command_jobs", &R::command_jobs),
                          required("pty_jobs", &R::pty_jobs),
                          required("file_watches", &R::file_watches),
                          required("bucket_count", &R::bucket_count),
                          required("active_rules_count", &R::active_rules_count),
                          required("probes", &R::probes),
                          required("buckets", &R::buckets),
                          required("active_rules", &R::active_rules),
                          required("probes_truncated", &R::probes_truncated),
                          required("buckets_truncated", &R::buckets_truncated),
                          required("active_rules_truncated", &R::active_rules_truncated)};
    }
    friend bool operator==(const RuntimeStateResponse&, const RuntimeStateResponse&) = default;
};

/// `probe_list`.
struct ProbeListResponse {
    std::vector<ProbeListEntry> probes;
    bool truncated = false;

    static auto wire_fields() {
        using R = ProbeListResponse;
        return std::tuple{required("probes", &R::probes), required("truncated", &R::truncated)};
    }
    friend bool operator==(const ProbeListResponse&, const ProbeListResponse&) = default;
};

/// `probe_status`: exactly one probe entry.
struct ProbeStatusResponse {
    ProbeListEntry probe;

    static auto wire_fields() {
        using R = ProbeStatusResponse;
        return std::tuple{required("probe", &R::probe)};
    }
    friend bool operator==(const ProbeStatusResponse&, const ProbeStatusResponse&) = default;
};

}  // namespace cw::ipc
