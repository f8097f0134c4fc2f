/*
 * Reads and writes the request envelope: decoding goes through the generic JSON record reader,
 * while encoding writes the two keys by hand in a fixed order.
 */
#include "ipc/request_envelope.h"

#include "ipc/codecs.h"

namespace cw::ipc {

std::expected<RequestEnvelope, DecodeError> RequestEnvelope::decode(std::string_view payload) {
    return json::decode<RequestEnvelope>(payload);
}

std::expected<std::string, EncodeError> RequestEnvelope::encode(std::uint64_t correlation_id,
                                                                const IpcRequest& request) {
    json::Writer out;
    out.begin_object();
    out.key("correlation_id");
    out.unsigned_integer(correlation_id);
    out.key("request");
    json::write(out, request);
    out.end_object();
    // A writer error shows only once the object is closed; it becomes an EncodeError and no
    // partial text is returned.
    if (out.error()) return std::unexpected(EncodeError{*out.error()});
    return out.take();
}

}  // namespace cw::ipc
