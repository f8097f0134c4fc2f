/*
 * Implements the capture map's JSON codec in streaming and tree form, plus the checked write of
 * whole events. `write_event` runs `check_writable` first, so a timestamp with no RFC 3339 text
 * fails before anything reaches the writer. `event_to_json` builds on `write_event`, and
 * `event_from_json` leaves decoding to the json kit's record description.
 */
#include "core/event_json.h"

namespace cw::core {

bool CaptureMapCodec::read(json::Reader& reader, CaptureMap& out) {
    // Checks for an object before entering, so a wrong type is reported as needing "a map".
    if (reader.peek() != '{') return reader.fail_invalid_type("a map");
    if (!reader.enter()) return false;
    json::Cursor cursor;
    bool more = false;
    std::string_view key;
    std::vector<CaptureMap::Entry> entries;
    for (;;) {
        if (!reader.next_member(cursor, more, key)) break;
        // When there are no more members the closing brace has been reached; the collected entries
        // become the map. A repeated name keeps the later value at the earlier position.
        if (!more) {
            reader.leave();
            out = CaptureMap::from_entries(std::move(entries));
            return true;
        }
        // The key's view dies with the next string read.
        std::string name(key);
        std::string value;
        if (!json::StringCodec::read(reader, value)) break;
        entries.emplace_back(std::move(name), std::move(value));
    }
    // Reached only after a failed member read. `out` keeps its prior value because it is assigned
    // only on success, and `leave` pairs with the earlier `enter`.
    reader.place_after_close_up(true);
    reader.leave();
    return false;
}

bool CaptureMapCodec::read(json::Context& context, const json::Value& value, CaptureMap& out) {
    if (!value.is_object()) return context.fail(json::message::invalid_type(json::describe(value), "a map"));
    std::vector<CaptureMap::Entry> entries;
    entries.reserve(value.as_object().size());
    for (const json::Member& member : value.as_object()) {
        std::string text;
        // Every value must be a string; the first non-string one stops the read and leaves `out`
        // unchanged.
        if (!json::StringCodec::read(context, member.value, text)) return false;
        entries.emplace_back(member.key, std::move(text));
    }
    out = CaptureMap::from_entries(std::move(entries));
    return true;
}

void CaptureMapCodec::write(json::Writer& writer, const CaptureMap& map) {
    writer.begin_object();
    for (const auto& [key, value] : map) {
        writer.key(key);
        writer.string(value);
    }
    writer.end_object();
}

std::expected<void, std::string> check_writable(const SignalEvent& event) {
    // `timestamp` is wrapped in an optional so all three times go through one loop; an absent
    // `first_seen` or `last_seen` is skipped.
    for (const std::optional<Timestamp>& time :
         {std::optional<Timestamp>(event.timestamp), event.first_seen, event.last_seen}) {
        if (!time) continue;
        // Returns the formatter's message for the first timestamp that has no RFC 3339 text.
        if (auto text = time->to_rfc3339(); !text) return std::unexpected(std::move(text.error()));
    }
    return {};
}

std::expected<void, std::string> write_event(json::Writer& writer, const SignalEvent& event) {
    if (auto writable = check_writable(event); !writable) return writable;
    json::write(writer, event);
    return {};
}

std::expected<std::string, std::string> event_to_json(const SignalEvent& event) {
    json::Writer writer;
    if (auto written = write_event(writer, event); !written)
        return std::unexpected(std::move(written.error()));
    return writer.take();
}

std::expected<SignalEvent, json::DecodeError> event_from_json(std::string_view text) {
    return json::decode<SignalEvent>(text);
}

}  // namespace cw::core
