#pragma once

// The JSON forms of the event record and the values it carries, on the json kit: typed ids (text
// form), timestamps (RFC 3339), `Severity` (one of seven words), `Stream` and `SourceType` (lenient),
// capture maps (insertion order), `RuleRef`, `EventSource`, `SourcePointer`, `SignalEvent` (17 keys
// in order, absent optional keys left out, `count` left out at 1, `suppressed` only when true) and
// `BucketConfig`. Readers ignore unknown keys and treat null like absence for optional members.

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "core/bucket.h"
#include "core/capture_map.h"
#include "core/event.h"
#include "core/ids.h"
#include "core/severity.h"
#include "core/stream.h"
#include "core/time.h"
#include "json/codec.h"
#include "json/decode_error.h"
#include "json/record.h"
#include "json/writer.h"

namespace cw::core {

/// Typed ids as their text form; a text that does not parse fails with the `ModelError` display.
template <class Kind>
struct IdTextTraits {
    static std::expected<TypedId<Kind>, std::string> parse(std::string_view text) {
        auto id = TypedId<Kind>::parse(text);
        if (!id) return std::unexpected(fmt::format("{}", id.error()));
        return *id;
    }
    static std::string format(const TypedId<Kind>& id) { return id.to_string(); }
};
template <class Kind>
constexpr auto json_codec(std::type_identity<TypedId<Kind>>) {
    return json::ParsedTextCodec<TypedId<Kind>, IdTextTraits<Kind>>{};
}

/// Timestamps as RFC 3339 text. One outside the years 0 to 9999 has no text: writing it marks the writer
/// failed with the formatter's message.
struct TimestampTextTraits {
    static std::expected<Timestamp, std::string> parse(std::string_view text) {
        return Timestamp::parse_rfc3339(text);
    }
    static std::expected<std::string, std::string> format(const Timestamp& timestamp) {
        return timestamp.to_rfc3339();
    }
};
constexpr auto json_codec(std::type_identity<Timestamp>) {
    return json::ParsedTextCodec<Timestamp, TimestampTextTraits>{};
}

template <std::same_as<Severity> R>
constexpr auto json_enum(std::type_identity<R>) {
    return json::EnumDesc<R, 7>{SEVERITY_NAMES, -1};
}
template <std::same_as<Stream> R>
constexpr auto json_enum(std::type_identity<R>) {
    return json::EnumDesc<R, 5>{STREAM_NAMES, static_cast<int>(Stream::Other)};
}
template <std::same_as<SourceType> R>
constexpr auto json_enum(std::type_identity<R>) {
    return json::EnumDesc<R, 7>{SOURCE_TYPE_NAMES, static_cast<int>(SourceType::Other)};
}
template <std::same_as<PointerUnavailableReason> R>
constexpr auto json_enum(std::type_identity<R>) {
    return json::EnumDesc<R, 4>{POINTER_UNAVAILABLE_REASON_NAMES, -1};
}

/// An object from name to text, written in insertion order; a repeated name keeps the later value
/// at the earlier position.
struct CaptureMapCodec : json::CodecBase {
    static bool read(json::Reader& reader, CaptureMap& out);
    static bool read(json::Context& context, const json::Value& value, CaptureMap& out);
    static void write(json::Writer& writer, const CaptureMap& map);
};
constexpr auto json_codec(std::type_identity<CaptureMap>) {
    return CaptureMapCodec{};
}

template <std::same_as<RuleRef> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RuleRef", json::field<&R::id>("id"), json::field<&R::version>("version"));
}

template <std::same_as<EventSource> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("EventSource", json::field<&R::probe_id>("probe_id"),
                           json::field<&R::source_type>("source_type"), json::field<&R::stream>("stream"),
                           json::field<&R::job_id>("job_id"));
}

template <std::same_as<SourcePointer> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("SourcePointer", json::field<&R::frame_id>("frame_id"),
                           json::field<&R::line>("line"), json::field<&R::byte_start>("byte_start"),
                           json::field<&R::byte_end>("byte_end"), json::field<&R::stream>("stream"),
                           json::field<&R::context_available>("context_available"));
}

template <std::same_as<SignalEvent> E>
constexpr auto json_record(std::type_identity<E>) {
    return json::record<E>(
        "SignalEvent", json::field<&E::event_id>("event_id"), json::field<&E::bucket_id>("bucket_id"),
        json::field<&E::seq>("seq"), json::field<&E::timestamp>("timestamp"),
        json::field<&E::severity>("severity"), json::field<&E::kind>("kind"),
        json::field<&E::summary>("summary"), json::field<&E::rule>("rule"), json::field<&E::source>("source"),
        json::field<&E::captures>("captures"), json::field<&E::pointer>("pointer"),
        json::field<&E::pointer_unavailable_reason>("pointer_unavailable_reason"),
        json::field<&E::tags>("tags"),
        json::field<&E::count>("count", json::defaulted, json::omit_when_default),
        json::field<&E::first_seen>("first_seen"), json::field<&E::last_seen>("last_seen"),
        json::field<&E::suppressed>("suppressed", json::defaulted, json::omit_when_default));
}

/// {"max_events":N,"ttl":SECONDS}, both required; [max_events, ttl] is read as well. The reader's texts
/// name max_events' kind "usize".
template <std::same_as<BucketConfig> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("BucketConfig", json::field<&R::max_events>("max_events", json::usize),
                           json::field<&R::ttl>("ttl"));
}

/// Fails, with the date-time formatter's text, when a timestamp of the event cannot be written as
/// RFC 3339 (a year outside 0 to 9999).
std::expected<void, std::string> check_writable(const SignalEvent& event);

/// Writes the event object, or fails as `check_writable` without writing anything.
std::expected<void, std::string> write_event(json::Writer& writer, const SignalEvent& event);

/// The event's compact JSON text.
std::expected<std::string, std::string> event_to_json(const SignalEvent& event);

/// Reads one event document (the clients' reader): `count` defaults to 1, `suppressed` to false.
std::expected<SignalEvent, json::DecodeError> event_from_json(std::string_view text);

}  // namespace cw::core
