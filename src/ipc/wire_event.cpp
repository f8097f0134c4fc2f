/*
 * Serializes one event alone as compact JSON, returning the writer's error text on failure.
 */
#include "ipc/wire_event.h"

namespace cw::ipc {

std::expected<std::string, std::string> signal_event_json(const core::SignalEvent& event) {
    WireWriter out;
    write_record(out, event);
    if (out.failed()) return std::unexpected(*out.error());
    return out.take();
}

}  // namespace cw::ipc
