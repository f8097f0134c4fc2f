/*
 * Declares the probe vocabulary and the reply records of probe_list, probe_status and
 * runtime_state. ProbeKind is encoded by name through PROBE_KIND_NAMES, whose order must match the
 * enum values. ProbeListEntry is the shared row type: ProbeListResponse holds a vector of it,
 * ProbeStatusResponse nests exactly one, and RuntimeStateResponse embeds a vector of it beside
 * bucket and active-rule summaries. Each record has a json_record descriptor with same-named keys
 * in declaration order, and defaulted equality.
 */
#pragma once

// Reply records of the probe and runtime-state methods.

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <type_traits>

#include "core/event_json.h"
#include "core/job.h"
#include "core/rule_json.h"
#include "ipc/codecs.h"
#include "json/record.h"

namespace cw::ipc {

/// What a probe is attached to.
enum class ProbeKind : std::uint8_t { Command = 0, FileWatch, Pty };

// The index of each word is the enum's value: Command is 0, FileWatch is 1, Pty is 2. Reordering
// either the enum or this array changes which word each kind is written as.
inline constexpr std::array<std::string_view, 3> PROBE_KIND_NAMES = {"command", "file_watch", "pty"};

/// The wire word of a probe kind, which the client's tables print too.
constexpr std::string_view probe_kind_name(ProbeKind kind) noexcept {
    // The modulo keeps the index inside the array for any byte value. For example, a value of 3
    // maps to index 0, "command", and 4 maps to index 1, "file_watch".
    return PROBE_KIND_NAMES[static_cast<std::size_t>(kind) % PROBE_KIND_NAMES.size()];
}

template <std::same_as<ProbeKind> R>
constexpr auto json_enum(std::type_identity<R>) {
    // The name table and its size come from PROBE_KIND_NAMES, so the enum codec and
    // probe_kind_name read the same words.
    return json::EnumDesc<R, PROBE_KIND_NAMES.size()>{PROBE_KIND_NAMES, -1};
}

/// One probe's counters and liveness (`probe_list`, `probe_status`, `runtime_state`). `path` is null
/// for probes that do not watch a file.
struct ProbeListEntry {
    // The kind defaults to Command, the enum's zero value.
    ProbeKind kind = ProbeKind::Command;
    core::JobId job_id;
    core::BucketId bucket_id;
    core::ProbeId probe_id;
    std::uint64_t frames_total = 0;
    std::uint64_t events_emitted = 0;
    std::uint64_t frames_suppressed = 0;
    std::uint64_t frames_suppressed_progress = 0;
    std::uint64_t frames_suppressed_dedupe = 0;
    std::uint64_t secret_prompts_total = 0;
    bool secret_prompt_active = false;
    // path takes both options: path_codec for the filesystem path and null_when_none, so an entry
    // without a file sends null under "path".
    std::optional<std::filesystem::path> path;
    // liveness is a core::Liveness, encoded through its own codec as the last key of the entry.
    core::Liveness liveness;

    friend bool operator==(const ProbeListEntry&, const ProbeListEntry&) = default;
};

template <std::same_as<ProbeListEntry> R>
constexpr auto json_record(std::type_identity<R>) {
    // Keys follow declaration order, from "kind" first to "liveness" last.
    return json::record<R>("ProbeListEntry", json::field<&R::kind>("kind"), json::field<&R::job_id>("job_id"),
                           json::field<&R::bucket_id>("bucket_id"), json::field<&R::probe_id>("probe_id"),
                           json::field<&R::frames_total>("frames_total"),
                           json::field<&R::events_emitted>("events_emitted"),
                           json::field<&R::frames_suppressed>("frames_suppressed"),
                           json::field<&R::frames_suppressed_progress>("frames_suppressed_progress"),
                           json::field<&R::frames_suppressed_dedupe>("frames_suppressed_dedupe"),
                           json::field<&R::secret_prompts_total>("secret_prompts_total"),
                           json::field<&R::secret_prompt_active>("secret_prompt_active"),
                           json::field<&R::path>("path", path_codec, json::null_when_none),
                           json::field<&R::liveness>("liveness"));
}

/// `runtime_state`: a bucket's counters.
struct RuntimeBucketSummary {
    core::BucketId bucket_id;
    // This has the same members as BucketSummaryResponse minus by_severity, so runtime_state sends
    // no severity histogram per bucket.
    std::uint64_t head_seq = 0;
    std::uint64_t tail_seq = 0;
    std::uint64_t event_count = 0;
    std::uint64_t dropped_count = 0;

    friend bool operator==(const RuntimeBucketSummary&, const RuntimeBucketSummary&) = default;
};

template <std::same_as<RuntimeBucketSummary> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RuntimeBucketSummary", json::field<&R::bucket_id>("bucket_id"),
                           json::field<&R::head_seq>("head_seq"), json::field<&R::tail_seq>("tail_seq"),
                           json::field<&R::event_count>("event_count"),
                           json::field<&R::dropped_count>("dropped_count"));
}

/// `runtime_state`: one active rule and the scope it is active in.
struct RuntimeActiveRule {
    std::string rule_id;
    // version is a 32-bit count sent as a number next to the rule id and event kind.
    std::uint32_t version = 0;
    std::string event_kind;
    core::ActivationScope scope;

    friend bool operator==(const RuntimeActiveRule&, const RuntimeActiveRule&) = default;
};

template <std::same_as<RuntimeActiveRule> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RuntimeActiveRule", json::field<&R::rule_id>("rule_id"),
                           json::field<&R::version>("version"), json::field<&R::event_kind>("event_kind"),
                           json::field<&R::scope>("scope"));
}

/// `runtime_state`.
struct RuntimeStateResponse {
    // These five counts are separate 32-bit fields. They are not computed from the vectors below,
    // so a count can exceed the entries actually sent.
    std::uint32_t command_jobs = 0;
    std::uint32_t pty_jobs = 0;
    std::uint32_t file_watches = 0;
    std::uint32_t bucket_count = 0;
    std::uint32_t active_rules_count = 0;
    std::vector<ProbeListEntry> probes;
    std::vector<RuntimeBucketSummary> buckets;
    std::vector<RuntimeActiveRule> active_rules;
    // Each vector has its own truncated flag. Setting one flag does not affect the other two
    // lists.
    bool probes_truncated = false;
    bool buckets_truncated = false;
    bool active_rules_truncated = false;

    friend bool operator==(const RuntimeStateResponse&, const RuntimeStateResponse&) = default;
};

template <std::same_as<RuntimeStateResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>(
        "RuntimeStateResponse", json::field<&R::command_jobs>("command_jobs"),
        json::field<&R::pty_jobs>("pty_jobs"), json::field<&R::file_watches>("file_watches"),
        json::field<&R::bucket_count>("bucket_count"),
        json::field<&R::active_rules_count>("active_rules_count"), json::field<&R::probes>("probes"),
        json::field<&R::buckets>("buckets"), json::field<&R::active_rules>("active_rules"),
        json::field<&R::probes_truncated>("probes_truncated"),
        json::field<&R::buckets_truncated>("buckets_truncated"),
        json::field<&R::active_rules_truncated>("active_rules_truncated"));
}

/// `probe_list`.
struct ProbeListResponse {
    std::vector<ProbeListEntry> probes;
    // A single truncated flag covers the probes vector, mirroring probes_truncated in
    // RuntimeStateResponse.
    bool truncated = false;

    friend bool operator==(const ProbeListResponse&, const ProbeListResponse&) = default;
};

template <std::same_as<ProbeListResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("ProbeListResponse", json::field<&R::probes>("probes"),
                           json::field<&R::truncated>("truncated"));
}

/// `probe_status`: exactly one probe entry.
struct ProbeStatusResponse {
    // The entry is written as a nested object under the key "probe", not flattened into the reply.
    ProbeListEntry probe;

    friend bool operator==(const ProbeStatusResponse&, const ProbeStatusResponse&) = default;
};

template <std::same_as<ProbeStatusResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("ProbeStatusResponse", json::field<&R::probe>("probe"));
}

}  // namespace cw::ipc
