#pragma once

// Wire forms of the records that travel inside many replies: the event with its nested records, and
// the probe list entry.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "ipc/wire_values.h"

namespace cw::ipc {

template <>
struct WireFields<core::RuleRef> {
    static auto fields() {
        using R = core::RuleRef;
        return std::tuple{required("id", &R::id), required("version", &R::version)};
    }
};

template <>
struct WireFields<core::EventSource> {
    static auto fields() {
        using R = core::EventSource;
        return std::tuple{required("probe_id", &R::probe_id), required("source_type", &R::source_type),
                          required("stream", &R::stream), omitted("job_id", &R::job_id)};
    }
};

template <>
struct WireFields<core::SourcePointer> {
    static auto fields() {
        using R = core::SourcePointer;
        return std::tuple{
            required("frame_id", &R::frame_id),    omitted("line", &R::line),
            omitted("byte_start", &R::byte_start), omitted("byte_end", &R::byte_end),
            omitted("stream", &R::stream),         required("context_available", &R::context_available)};
    }
};

/// The event: 17 keys in order; most optional ones are left out when none, "count" when it is 1 and
/// "suppressed" when false, so a reader restores 1 and false.
template <>
struct WireFields<core::SignalEvent> {
    static auto fields() {
        using R = core::SignalEvent;
        return std::tuple{required("event_id", &R::event_id),
                          required("bucket_id", &R::bucket_id),
                          required("seq", &R::seq),
                          required("timestamp", &R::timestamp),
                          required("severity", &R::severity),
                          required("kind", &R::kind),
                          required("summary", &R::summary),
                          omitted("rule", &R::rule),
                          required("source", &R::source),
                          omitted("captures", &R::captures),
                          omitted("pointer", &R::pointer),
                          omitted("pointer_unavailable_reason", &R::pointer_unavailable_reason),
                          omitted("tags", &R::tags),
                          defaulted("count", &R::count, std::uint32_t{1}),
                          omitted("first_seen", &R::first_seen),
                          omitted("last_seen", &R::last_seen),
                          defaulted("suppressed", &R::suppressed, false)};
    }
};

/// What a probe is attached to.
enum class ProbeKind : std::uint8_t { Command = 0, FileWatch, Pty };

template <>
struct WordTable<ProbeKind> {
    static constexpr std::array<std::string_view, 3> words = {"command", "file_watch", "pty"};
};

/// One probe's counters and liveness (`probe_list`, `probe_status`, `runtime_state`). `path` is null
/// for probes that do not watch a file.
struct ProbeListEntry {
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
    std::optional<std::filesystem::path> path;
    core::Liveness liveness;

    static auto wire_fields() {
        using R = ProbeListEntry;
        return std::tuple{required("kind", &R::kind),
                          required("job_id", &R::job_id),
                          required("bucket_id", &R::bucket_id),
                          required("probe_id", &R::probe_id),
                          required("frames_total", &R::frames_total),
                          required("events_emitted", &R::events_emitted),
                          required("frames_suppressed", &R::frames_suppressed),
                          required("frames_suppressed_progress", &R::frames_suppressed_progress),
                          required("frames_suppressed_dedupe", &R::frames_suppressed_dedupe),
                          required("secret_prompts_total", &R::secret_prompts_total),
                          required("secret_prompt_active", &R::secret_prompt_active),
                          or_null("path", &R::path),
                          required("liveness", &R::liveness)};
    }
    friend bool operator==(const ProbeListEntry&, const ProbeListEntry&) = default;
};

/// One event as the clients print it: compact JSON of the event alone.
std::expected<std::string, std::string> signal_event_json(const core::SignalEvent& event);

}  // namespace cw::ipc
