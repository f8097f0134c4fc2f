/*
 * Declares the reply records of the bucket and event methods: cursor pages of signal events, a
 * wait result, a bucket summary with a per-severity histogram, and the context frames around an
 * event. Every record has a json_record descriptor that maps each member to a key of the same name
 * in declaration order. Nested records such as SeverityHistogram and IpcContextFrame are written
 * as nested objects and arrays through their own descriptors. Defaulted equality makes whole
 * replies comparable member by member.
 */
#pragma once

// Reply records of the bucket and event methods.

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

/// `bucket_events_since`: one cursor page of a bucket.
struct BucketEventsSinceResponse {
    // The first five members match BucketWaitResponse in name and type. The two records differ
    // only in has_more and heartbeat.
    core::BucketId bucket_id;
    std::uint64_t cursor_in = 0;
    std::uint64_t next_cursor = 0;
    bool has_more = false;
    // dropped_count is sent alongside the events rather than derived from them, so an empty events
    // vector can still carry a nonzero count.
    std::uint64_t dropped_count = 0;
    std::vector<core::SignalEvent> events;

    friend bool operator==(const BucketEventsSinceResponse&, const BucketEventsSinceResponse&) = default;
};

template <std::same_as<BucketEventsSinceResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("BucketEventsSinceResponse", json::field<&R::bucket_id>("bucket_id"),
                           json::field<&R::cursor_in>("cursor_in"),
                           json::field<&R::next_cursor>("next_cursor"), json::field<&R::has_more>("has_more"),
                           json::field<&R::dropped_count>("dropped_count"),
                           json::field<&R::events>("events"));
}

/// `bucket_wait`: the events that arrived within the wait, or a heartbeat when none did.
struct BucketWaitResponse {
    // This record is kept as its own struct rather than an alias of BucketEventsSinceResponse
    // because IpcResponse asserts that no reply type appears twice. Handlers tell replies apart by
    // type.
    core::BucketId bucket_id;
    std::uint64_t cursor_in = 0;
    std::uint64_t next_cursor = 0;
    // heartbeat is a separate flag from events, so a reply with heartbeat set and a non-empty
    // events vector can still be built. Nothing here rules that out.
    bool heartbeat = false;
    std::uint64_t dropped_count = 0;
    std::vector<core::SignalEvent> events;

    friend bool operator==(const BucketWaitResponse&, const BucketWaitResponse&) = default;
};

template <std::same_as<BucketWaitResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>(
        "BucketWaitResponse", json::field<&R::bucket_id>("bucket_id"),
        json::field<&R::cursor_in>("cursor_in"), json::field<&R::next_cursor>("next_cursor"),
        json::field<&R::heartbeat>("heartbeat"), json::field<&R::dropped_count>("dropped_count"),
        json::field<&R::events>("events"));
}

/// Event counts per severity, in rank order.
struct SeverityHistogram {
    // The seven counters are written as one nested object under by_severity. Its keys are exactly
    // these member names, in this order.
    std::uint64_t trace = 0;
    std::uint64_t debug = 0;
    std::uint64_t info = 0;
    std::uint64_t low = 0;
    std::uint64_t medium = 0;
    std::uint64_t high = 0;
    std::uint64_t critical = 0;

    friend bool operator==(const SeverityHistogram&, const SeverityHistogram&) = default;
};

template <std::same_as<SeverityHistogram> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("SeverityHistogram", json::field<&R::trace>("trace"),
                           json::field<&R::debug>("debug"), json::field<&R::info>("info"),
                           json::field<&R::low>("low"), json::field<&R::medium>("medium"),
                           json::field<&R::high>("high"), json::field<&R::critical>("critical"));
}

/// `bucket_summary`.
struct BucketSummaryResponse {
    core::BucketId bucket_id;
    // head_seq, tail_seq and event_count are independent numbers on the wire. No relation between
    // them is checked here.
    std::uint64_t head_seq = 0;
    std::uint64_t tail_seq = 0;
    std::uint64_t event_count = 0;
    std::uint64_t dropped_count = 0;
    // The histogram has its own descriptor, so it is encoded as a nested object rather than being
    // flattened into this record.
    SeverityHistogram by_severity;

    friend bool operator==(const BucketSummaryResponse&, const BucketSummaryResponse&) = default;
};

template <std::same_as<BucketSummaryResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("BucketSummaryResponse", json::field<&R::bucket_id>("bucket_id"),
                           json::field<&R::head_seq>("head_seq"), json::field<&R::tail_seq>("tail_seq"),
                           json::field<&R::event_count>("event_count"),
                           json::field<&R::dropped_count>("dropped_count"),
                           json::field<&R::by_severity>("by_severity"));
}

/// One output line around an event's anchor.
struct IpcContextFrame {
    core::ProbeId probe_id;
    core::FrameId frame_id;
    // The stream is Stdout by default, so a frame built without setting it reports standard
    // output.
    core::Stream stream = core::Stream::Stdout;
    // Registered with json::null_when_none. The line number is the only optional member of this
    // frame.
    std::optional<std::uint64_t> line;
    std::string text;

    friend bool operator==(const IpcContextFrame&, const IpcContextFrame&) = default;
};

template <std::same_as<IpcContextFrame> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("IpcContextFrame", json::field<&R::probe_id>("probe_id"),
                           json::field<&R::frame_id>("frame_id"), json::field<&R::stream>("stream"),
                           json::field<&R::line>("line", json::null_when_none),
                           json::field<&R::text>("text"));
}

/// `event_context`.
struct EventContextResponse {
    core::BucketId bucket_id;
    core::EventId event_id;
    bool anchor_missing = false;
    // Two optional reasons travel side by side, one typed as core::PointerUnavailableReason and
    // one as free text. Both are registered without null_when_none, unlike IpcContextFrame::line.
    std::optional<core::PointerUnavailableReason> unavailable_reason;
    std::optional<std::string> pointer_unavailable_reason;
    std::vector<IpcContextFrame> frames;
    // total_bytes and truncated are sent as given. They are not computed from the frames vector
    // here.
    std::uint64_t total_bytes = 0;
    bool truncated = false;

    friend bool operator==(const EventContextResponse&, const EventContextResponse&) = default;
};

template <std::same_as<EventContextResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("EventContextResponse", json::field<&R::bucket_id>("bucket_id"),
                           json::field<&R::event_id>("event_id"),
                           json::field<&R::anchor_missing>("anchor_missing"),
                           json::field<&R::unavailable_reason>("unavailable_reason"),
                           json::field<&R::pointer_unavailable_reason>("pointer_unavailable_reason"),
                           json::field<&R::frames>("frames"), json::field<&R::total_bytes>("total_bytes"),
                           json::field<&R::truncated>("truncated"));
}

}  // namespace cw::ipc
