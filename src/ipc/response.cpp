/*
 * Connects the IPC reply variant and signal events to the json codec layer, writing either kind
 * through json::write and decoding replies with json::decode_value.
 */
#include "ipc/response.h"

#include "ipc/codecs.h"

namespace cw::ipc {

void serialize_response(json::Writer& out, const IpcResponse& response) {
    json::write(out, response);
}

std::expected<IpcResponse, json::DecodeError> read_response(const json::Value& value) {
    return json::decode_value<IpcResponse>(value);
}

std::expected<std::string, std::string> signal_event_json(const core::SignalEvent& event) {
    json::Writer out(wire_write_options());
    json::write(out, event);
    // The writer's error is checked before take(), so a failed write returns its text instead of a
    // partial document.
    if (out.error()) return std::unexpected(*out.error());
    return out.take();
}

}  // namespace cw::ipc
