#pragma once

// Reply records of the bucket and event methods.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/wire_event.h"
#include "ipc/wire_values.h"

namespace cw::ipc {

/// `bucket_events_since`: one cursor page of a bucket.
struct BucketEventsSinceResponse {
    core::BucketId bucket_id;
    std::uint64_t cursor_in = 0;
    std::uint64_t next_cursor = 0;
    bool has_more = false;
    std::uint64_t dropped_count = 0;
    std::vector<core::SignalEvent> events;

    static auto wire_fields() {
        using R = BucketEventsSinceResponse;
        return std::tuple{required("bucket_id", &R::bucket_id),         required("cursor_in", &R::cursor_in),
                          required("next_cursor", &R::next_cursor),     required("has_more", &R::has_more),
                          required("dropped_count", &R::dropped_count), required("events", &R::events)};
    }
    friend bool operator==(const BucketEventsSinceResponse&, const BucketEventsSinceResponse&) = default;
};

/// `bucket_wait`: the events that arrived within the wait, or a heartbeat when none did.
struct BucketWaitResponse {
    core::BucketId bucket_id;
    std::uint64_t cursor_in = 0;
    std::uint64_t next_cursor = 0;
    bool heartbeat = false;
    std::uint64_t dropped_count = 0;
    std::vector<core::SignalEvent> events;

    static auto wire_fields() {
        using R = BucketWaitResponse;
        return std::tuple{required("bucket_id", &R::bucket_id),         required("cursor_in", &R::cursor_in),
                          required("next_cursor", &R::next_cursor),     required("heartbeat", &R::heartbeat),
                          required("dropped_count", &R::dropped_count), required("events", &R::events)};
    }
    friend bool operator==(const BucketWaitResponse&, const BucketWaitResponse&) = default;
};

/// Event counts per severity, in rank order.
struct SeverityHistogram {
    std::uint64_t trace = 0;
    std::uint64_t debug = 0;
    std::uint64_t info = 0;
    std::uint64_t low = 0;
    std::uint64_t medium = 0;
    std::uint64_t high = 0;
    std::uint64_t critical = 0;

    static auto wire_fields() {
        using R = SeverityHistogram;
        return std::tuple{required("trace", &R::trace),      required("debug", &R::debug),
                          required("info", &R::info),        required("low", &R::low),
                          required("medium", &R::medium),    required("high", &R::high),
                          required("critical", &R::critical)};
    }
    friend bool operator==(const SeverityHistogram&, const SeverityHistogram&) = default;
};

/// `bucket_summary`.
struct BucketSummaryResponse {
    core::BucketId bucket_id;
    std::uint64_t head_seq = 0;
    std::uint64_t tail_seq = 0;
    std::uint64_t event_count = 0;
    std::uint64_t dropped_count = 0;
    SeverityHistogram by_severity;

    static auto wire_fields() {
        using R = BucketSummaryResponse;
        return std::tuple{
            required("bucket_id", &R::bucket_id),         required("head_seq", &R::head_seq),
            required("tail_seq", &R::tail_seq),           required("event_count", &R::event_count),
            required("dropped_count", &R::dropped_count), required("by_severity", &R::by_severity)};
    }
    friend bool operator==(const BucketSummaryResponse&, const BucketSummaryResponse&) = default;
};

/// One output line around an event's anchor.
struct IpcContextFrame {
    core::ProbeId probe_id;
    core::FrameId frame_id;
    core::Stream stream = core::Stream::Stdout;
    std::optional<std::uint64_t> line;
    std::string text;

    static auto wire_fields() {
        using R = IpcContextFrame;
        return std::tuple{required("probe_id", &R::probe_id), required("frame_id", &R::frame_id),
                          required("stream", &R::stream), or_null("line", &R::line),
                          required("text", &R::text)};
    }
    friend bool operator==(const IpcContextFrame&, const IpcContextFrame&) = default;
};

/// `event_context`.
struct EventContextResponse {
    core::BucketId bucket_id;
    core::EventId event_id;
    bool anchor_missing = false;
    std::optional<core::PointerUnavailableReason> unavailable_reason;
    std::optional<std::string> pointer_unavailable_reason;
    std::vector<IpcContextFrame> frames;
    std::uint64_t total_bytes = 0;
    bool truncated = false;

    static auto wire_fields() {
        using R = EventContextResponse;
        return std::tuple{required("bucket_id", &R::bucket_id),
                          required("event_id", &R::event_id),
                          required("anchor_missing", &R::anchor_missing),
                          omitted("unavailable_reason", &R::unavailable_reason),
                          omitted("pointer_unavailable_reason", &R::pointer_unavailable_reason),
                          required("frames", &R::frames),
                          required("total_bytes", &R::total_bytes),
                          required("truncated", &R::truncated)};
    }
    friend bool operator==(const EventContextResponse&, const EventContextResponse&) = default;
};

}  // namespace cw::ipc
