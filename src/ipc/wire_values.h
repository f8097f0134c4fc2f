#pragma once

// Codecs of the small values that reply records share: typed ids, timestamps, capture maps and the
// word tables of the core enumerations.

#include "core/activation_scope.h"
#include "core/capture_map.h"
#include "core/event.h"
#include "core/ids.h"
#include "core/job.h"
#include "core/liveness.h"
#include "core/rule.h"
#include "core/severity.h"
#include "core/stream.h"
#include "core/time.h"
#include "ipc/wire_fields.h"

namespace cw::ipc {

/// Typed ids: the 36-character text form (prefix, "_", 32 lower-case hex digits).
template <class Kind>
struct Wire<core::TypedId<Kind>> {
    static void write(WireWriter& out, const core::TypedId<Kind>& id) {
        char text[36];
        static constexpr char kHex[] = "0123456789abcdef";
        std::copy(Kind::prefix.begin(), Kind::prefix.end(), text);
        text[3] = '_';
        for (std::size_t i = 0; i < 16; ++i) {
            text[4 + 2 * i] = kHex[id.bytes()[i] >> 4];
            text[5 + 2 * i] = kHex[id.bytes()[i] & 0xF];
        }
        out.raw('"');
        out.raw(std::string_view(text, sizeof text));
        out.raw('"');
    }
    static WireRead<core::TypedId<Kind>> read(const json::Value& value) {
        auto text = wire_value::as_string(value);
        if (!text) return std::unexpected(invalid_type(value, "a typed id"));
        auto id = core::TypedId<Kind>::parse(*text);
        if (!id) return std::unexpected(invalid_value(wire_value::describe(value), "a typed id"));
        return *id;
    }
};

/// Timestamps: RFC 3339 text; one that cannot be written fails the reply with the formatter's text.
template <>
struct Wire<core::Timestamp> {
    static void write(WireWriter& out, const core::Timestamp& time);
    static WireRead<core::Timestamp> read(const json::Value& value);
};

/// Capture maps of events and rule examples: an object in insertion order.
template <>
struct Wire<core::CaptureMap> {
    static void write(WireWriter& out, const core::CaptureMap& map);
    static WireRead<core::CaptureMap> read(const json::Value& value);
};

template <>
struct WordTable<core::Severity> {
    static constexpr const auto& words = core::SEVERITY_NAMES;
};
template <>
struct WordTable<core::Stream> {
    static constexpr const auto& words = core::STREAM_NAMES;
};
template <>
struct WordTable<core::RuleStatus> {
    static constexpr const auto& words = core::RULE_STATUS_NAMES;
};
template <>
struct WordTable<core::RuleKind> {
    static constexpr const auto& words = core::RULE_KIND_NAMES;
};
template <>
struct WordTable<core::JobState> {
    static constexpr const auto& words = core::JOB_STATE_NAMES;
};
template <>
struct WordTable<core::SourceType> {
    static constexpr const auto& words = core::SOURCE_TYPE_NAMES;
};
template <>
struct WordTable<core::PointerUnavailableReason> {
    static constexpr const auto& words = core::POINTER_UNAVAILABLE_REASON_NAMES;
};

/// `ActivationScope`: internally tagged by "kind", tag first ("global", or "bucket"/"job"/"probe" with
/// its id).
template <>
struct Wire<core::ActivationScope> {
    static void write(WireWriter& out, const core::ActivationScope& scope);
    static WireRead<core::ActivationScope> read(const json::Value& value);
};

/// `Liveness`: internally tagged by "state", tag first; exited carries "code", failed "code" and
/// "signal" (null when none), dropped "count".
template <>
struct Wire<core::Liveness> {
    static void write(WireWriter& out, const core::Liveness& liveness);
    static WireRead<core::Liveness> read(const json::Value& value);
};

/// Reads the tag word under `key` of a tagged object (anywhere among its keys) and gives its index in
/// `words`.
template <class Words>
WireRead<std::size_t> read_tag(const json::Value& value, std::string_view key, const Words& words,
                               std::string_view what) {
    if (!wire_value::is_object(value)) return std::unexpected(invalid_type(value, what));
    auto index = find_member(value, key);
    if (!index) return std::unexpected(index.error());
    if (!*index) return std::unexpected(missing_field(key));
    const json::Value& tag = wire_value::object_at(value, **index);
    auto word = wire_value::as_string(tag);
    if (!word) return std::unexpected(within(key, invalid_type(tag, "a variant word")));
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == *word) return i;
    }
    return std::unexpected(unknown_variant(*word, words));
}

/// Reads the member `key` of an object with `Wire<T>`; `required` decides whether absence (or null) is
/// an error or gives none.
template <class T>
WireRead<std::optional<T>> read_member(const json::Value& object, std::string_view key, bool required) {
    auto index = find_member(object, key);
    if (!index) return std::unexpected(index.error());
    if (!*index || (!required && wire_value::is_null(wire_value::object_at(object, **index)))) {
        if (required) return std::unexpected(missing_field(key));
        return std::optional<T>{};
    }
    auto item = Wire<T>::read(wire_value::object_at(object, **index));
    if (!item) return std::unexpected(within(key, std::move(item.error())));
    return std::optional<T>(std::move(*item));
}

}  // namespace cw::ipc
