/*
 * Codecs of timestamps, capture maps and the two internally tagged enums. Each tagged writer puts
 * its tag key first and then only the members of the active alternative. Each tagged reader gets
 * the tag's index from `read_tag` and switches on it. The case numbers depend on the order of the
 * word tables below.
 */
#include "ipc/wire_values.h"

namespace cw::ipc {

void Wire<core::Timestamp>::write(WireWriter& out, const core::Timestamp& time) {
    auto text = time.to_rfc3339();
    // When formatting fails, the error is recorded on the writer and null is written in place of
    // the timestamp, so the output still holds a complete value at this spot.
    if (!text) {
        out.fail(std::move(text.error()));
        out.null();
        return;
    }
    // The formatted text goes between quotes as it is, without the string escaper.
    out.raw('"');
    out.raw(*text);
    out.raw('"');
}

WireRead<core::Timestamp> Wire<core::Timestamp>::read(const json::Value& value) {
    auto text = wire_value::as_string(value);
    if (!text) return std::unexpected(invalid_type(value, "an RFC 3339 timestamp"));
    auto time = core::Timestamp::parse_rfc3339(*text);
    // A string that does not parse is reported with its description, as opposed to a non-string,
    // which is reported as a type error.
    if (!time) return std::unexpected(invalid_value(wire_value::describe(value), "an RFC 3339 timestamp"));
    return *time;
}

void Wire<core::CaptureMap>::write(WireWriter& out, const core::CaptureMap& map) {
    out.raw('{');
    bool first = true;
    // Keys and values both pass through `string`, so they are escaped; entries come out in the
    // map's own iteration order.
    for (const auto& [key, text] : map) {
        if (!first) out.raw(',');
        first = false;
        out.string(key);
        out.raw(':');
        out.string(text);
    }
    out.raw('}');
}

WireRead<core::CaptureMap> Wire<core::CaptureMap>::read(const json::Value& value) {
    if (!wire_value::is_object(value)) return std::unexpected(invalid_type(value, "a map"));
    // Built in one pass: a reply can carry tens of thousands of names.
    std::vector<core::CaptureMap::Entry> entries;
    entries.reserve(wire_value::object_size(value));
    for (std::size_t i = 0; i < wire_value::object_size(value); ++i) {
        const json::Value& item = wire_value::object_at(value, i);
        std::string_view key = wire_value::object_key(value, i);
        auto text = wire_value::as_string(item);
        // The first value that is not a string stops the read, with the error prefixed by its key,
        // for example "a: invalid type: integer `5`, expected a string".
        if (!text) return std::unexpected(within(key, invalid_type(item, "a string")));
        entries.emplace_back(std::string(key), std::string(*text));
    }
    return core::CaptureMap::from_entries(std::move(entries));
}

}  // namespace cw::ipc

namespace cw::ipc {

namespace {
// Index order matches the cases of the scope reader's switch; the writer takes its tag from
// `kind_word()`, not from this table.
constexpr std::array<std::string_view, 4> kScopeWords = {"global", "bucket", "job", "probe"};
// The writer indexes this table by the variant's alternative index, so the order must follow the
// alternatives of `Liveness::state`, and the reader's switch cases follow it too.
constexpr std::array<std::string_view, 7> kLivenessWords = {"starting",  "running", "exited", "failed",
                                                            "cancelled", "stopped", "dropped"};
}  // namespace

void Wire<core::ActivationScope>::write(WireWriter& out, const core::ActivationScope& scope) {
    ObjectWriter object(out);
    // A `Global` scope writes only the tag; each other alternative adds one id key after it.
    object.key("kind").string(scope.kind_word());
    std::visit(
        [&](const auto& variant) {
            using V = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<V, core::ActivationScope::Bucket>) {
                Wire<core::BucketId>::write(object.key("bucket_id"), variant.bucket_id);
            } else if constexpr (std::is_same_v<V, core::ActivationScope::Job>) {
                Wire<core::JobId>::write(object.key("job_id"), variant.job_id);
            } else if constexpr (std::is_same_v<V, core::ActivationScope::Probe>) {
                Wire<core::ProbeId>::write(object.key("probe_id"), variant.probe_id);
            }
        },
        scope.value);
    object.close();
}

WireRead<core::ActivationScope> Wire<core::ActivationScope>::read(const json::Value& value) {
    auto tag = read_tag(value, "kind", kScopeWords, "internally tagged enum ActivationScope");
    if (!tag) return std::unexpected(tag.error());
    switch (*tag) {
        case 0:
            return core::ActivationScope{core::ActivationScope::Global{}};
        case 1: {
            // The id is required, so a missing key gives a missing-field error, while a null one
            // reaches the id codec and fails as "bucket_id: invalid type: null, expected a typed
            // id".
            auto id = read_member<core::BucketId>(value, "bucket_id", true);
            if (!id) return std::unexpected(id.error());
            return core::ActivationScope{core::ActivationScope::Bucket{**id}};
        }
        case 2: {
            auto id = read_member<core::JobId>(value, "job_id", true);
            if (!id) return std::unexpected(id.error());
            return core::ActivationScope{core::ActivationScope::Job{**id}};
        }
        // `read_tag` only returns indices below the table size, so the default handles index 3,
        // "probe".
        default: {
            auto id = read_member<core::ProbeId>(value, "probe_id", true);
            if (!id) return std::unexpected(id.error());
            return core::ActivationScope{core::ActivationScope::Probe{**id}};
        }
    }
}

void Wire<core::Liveness>::write(WireWriter& out, const core::Liveness& liveness) {
    ObjectWriter object(out);
    object.key("state").string(kLivenessWords[liveness.state.index()]);
    std::visit(
        [&](const auto& variant) {
            using V = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<V, core::Liveness::Exited>) {
                // The exit code of `Exited` is written as a plain integer; `Failed` writes both
                // keys and uses null for a missing code or signal.
                object.key("code").i64(variant.code);
            } else if constexpr (std::is_same_v<V, core::Liveness::Failed>) {
                Wire<std::optional<std::int32_t>>::write(object.key("code"), variant.code);
                Wire<std::optional<std::string>>::write(object.key("signal"), variant.signal);
            } else if constexpr (std::is_same_v<V, core::Liveness::Dropped>) {
                object.key("count").u64(variant.count);
            }
        },
        liveness.state);
    object.close();
}

WireRead<core::Liveness> Wire<core::Liveness>::read(const json::Value& value) {
    auto tag = read_tag(value, "state", kLivenessWords, "internally tagged enum Liveness");
    if (!tag) return std::unexpected(tag.error());
    using L = core::Liveness;
    switch (*tag) {
        case 0:
            return L{L::Starting{}};
        case 1:
            return L{L::Running{}};
        case 2: {
            auto code = read_member<std::int32_t>(value, "code", true);
            if (!code) return std::unexpected(code.error());
            return L{L::Exited{**code}};
        }
        case 3: {
            // Both members of `Failed` are optional, so {"state":"failed"} reads with no code and
            // no signal.
            auto code = read_member<std::int32_t>(value, "code", false);
            if (!code) return std::unexpected(code.error());
            auto signal = read_member<std::string>(value, "signal", false);
            if (!signal) return std::unexpected(signal.error());
            return L{L::Failed{*code, std::move(*signal)}};
        }
        case 4:
            return L{L::Cancelled{}};
        case 5:
            return L{L::Stopped{}};
        // Index 6, "dropped", is the only value left here; its count must be present.
        default: {
            auto count = read_member<std::uint64_t>(value, "count", true);
            if (!count) return std::unexpected(count.error());
            return L{L::Dropped{**count}};
        }
    }
}

}  // namespace cw::ipc
