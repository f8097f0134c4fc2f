/*
 * Measures how many bytes events, audit rows and whole replies take on the wire, so that cursor
 * reads can stop before a reply outgrows its frame. Each item is measured by writing it with the
 * wire's JSON options and counting the text. The smallest possible event and audit row are
 * measured once, on first use, and the read limits divide the frame limit by them. A reply is
 * measured inside an envelope whose correlation id is the largest 64-bit value, the id with the
 * most digits.
 */
#include "daemon/handlers/frame_fit.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "core/event_json.h"
#include "ipc/codecs.h"
#include "ipc/result.h"

namespace cw::daemon::handlers {

namespace {

template <class Item>
std::size_t wire_bytes(const Item& item) {
    json::Writer out(cw::ipc::wire_write_options());
    json::write(out, item);
    return out.text().size();
}

// Returns the enumerator with the shortest name, taking enumerators to be numbered 0..N-1 in the
// order of `names`. Among names of equal length, min_element keeps the earliest.
template <class Enum, std::size_t N>
Enum shortest(const std::array<std::string_view, N>& names) {
    return static_cast<Enum>(
        std::min_element(names.begin(), names.end(), [](auto a, auto b) { return a.size() < b.size(); }) -
        names.begin());
}

/// An event with every text empty, every optional absent, its numbers at one digit and the shortest
/// name of each enumeration: no stored event is smaller.
std::size_t smallest_event_bytes() {
    // Built once, on the first call, through static initialisation, because the smallest event
    // never changes.
    static const std::size_t bytes = [] {
        core::SignalEvent event;
        event.seq = 1;
        event.severity = shortest<core::Severity>(core::SEVERITY_NAMES);
        event.source.source_type = shortest<core::SourceType>(core::SOURCE_TYPE_NAMES);
        event.source.stream = shortest<core::Stream>(core::STREAM_NAMES);
        return encoded_bytes(event);
    }();
    return bytes;
}

std::size_t smallest_audit_row_bytes() {
    static const std::size_t bytes = encoded_bytes(cw::ipc::AuditRowWire{});
    return bytes;
}

// Caps `limit` at the frame size divided by the smallest item, plus one. With a 1,000-byte frame
// and a 40-byte smallest item, 1000/40 = 25 items at most could share the frame, so a read of 26
// is always enough to show the cut.
std::uint64_t capped(std::uint64_t limit, std::size_t smallest) {
    return std::min<std::uint64_t>(limit, cw::ipc::MAX_FRAME_BYTES / smallest + 1);
}

}  // namespace

std::size_t encoded_bytes(const core::SignalEvent& event) {
    return wire_bytes(event);
}

std::size_t encoded_bytes(const cw::ipc::AuditRowWire& row) {
    return wire_bytes(row);
}

std::size_t reply_payload_bytes(cw::ipc::IpcResponse reply) {
    const cw::ipc::ResponseEnvelope envelope{std::numeric_limits<std::uint64_t>::max(), std::move(reply)};
    auto text = cw::ipc::response_envelope_json(envelope);
    // A reply that cannot be serialised counts as the whole frame, so no items fit after it.
    return text ? text->size() : cw::ipc::MAX_FRAME_BYTES;
}

std::uint64_t event_read_limit(std::uint64_t limit) {
    return capped(limit, smallest_event_bytes());
}

std::uint64_t audit_read_limit(std::uint64_t limit) {
    return capped(limit, smallest_audit_row_bytes());
}

}  // namespace cw::daemon::handlers
