/*
 * Handles frames apart from the socket: the big-endian length prefix, the limit, request decoding,
 * and encoding replies and requests into one buffer each. A reply is serialized behind a four-byte
 * placeholder that is filled once the payload length is known. A reply that cannot be encoded is
 * replaced by an err reply with the same correlation id.
 */
#include "ipc/frame_codec.h"

#include <fmt/format.h>

#include "ipc/codecs.h"
#include "json/record.h"

namespace cw::ipc {

// Most significant byte first: bytes 00 00 01 00 give 256.
std::uint32_t read_frame_length(const unsigned char* prefix) noexcept {
    return (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
           (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
}

void write_frame_length(char* out, std::uint32_t length) noexcept {
    out[0] = static_cast<char>((length >> 24) & 0xFF);
    out[1] = static_cast<char>((length >> 16) & 0xFF);
    out[2] = static_cast<char>((length >> 8) & 0xFF);
    out[3] = static_cast<char>(length & 0xFF);
}

IpcError frame_too_large(std::uint64_t declared_length) {
    return {IpcErrorCode::FrameTooLarge,
            fmt::format("frame {} bytes > MAX_FRAME_BYTES {}", declared_length, MAX_FRAME_BYTES)};
}

RequestRead decode_request_payload(std::string_view payload) {
    auto envelope = RequestEnvelope::decode(payload);
    if (!envelope) return IpcError{IpcErrorCode::MalformedJson, "decode: " + envelope.error().display()};
    return std::move(*envelope);
}

namespace {

IpcError payload_too_large(std::size_t length) {
    return {IpcErrorCode::FrameTooLarge,
            fmt::format("payload {} bytes > MAX_FRAME_BYTES {}", length, MAX_FRAME_BYTES)};
}

}  // namespace

std::expected<std::string, IpcError> encode_response_frame(const ResponseEnvelope& envelope) {
    // The JSON goes straight behind four placeholder bytes, which become the prefix: one buffer, no copy.
    json::Writer out(wire_write_options(), std::string(kFramePrefixBytes, '\0'));
    write_response_envelope(out, envelope);
    if (out.error()) return std::unexpected(IpcError{IpcErrorCode::Internal, "serialize: " + *out.error()});
    std::string frame = out.take();
    // The length leaves out the placeholder; it is checked before the narrowing cast, and the
    // limit fits in 32 bits, so the cast never truncates.
    const std::size_t length = frame.size() - kFramePrefixBytes;
    if (length > MAX_FRAME_BYTES) return std::unexpected(payload_too_large(length));
    // Fills the placeholder in place: a 300-byte payload gives the prefix 00 00 01 2C.
    write_frame_length(frame.data(), static_cast<std::uint32_t>(length));
    return frame;
}

std::expected<std::string, std::string> encode_reply_or_error_frame(const ResponseEnvelope& envelope) {
    auto frame = encode_response_frame(envelope);
    if (frame) return std::move(*frame);
    // The first failure, such as frame_too_large, becomes the body of a small err reply; only if
    // that also fails is plain text returned.
    ResponseEnvelope replacement{envelope.correlation_id, std::unexpected(std::move(frame.error()))};
    auto small = encode_response_frame(replacement);
    if (small) return std::move(*small);
    return std::unexpected("encode small err: " + small.error().message);
}

// One allocation of prefix plus payload; the 32-bit cast relies on the caller keeping the payload
// within the limit.
std::string frame_of(std::string_view payload) {
    std::string frame;
    frame.reserve(kFramePrefixBytes + payload.size());
    frame.resize(kFramePrefixBytes);
    write_frame_length(frame.data(), static_cast<std::uint32_t>(payload.size()));
    frame += payload;
    return frame;
}

std::expected<std::string, RequestFrameError> encode_request_frame(std::uint64_t correlation_id,
                                                                   const IpcRequest& request) {
    using Kind = RequestFrameError::Kind;
    auto payload = RequestEnvelope::encode(correlation_id, request);
    if (!payload)
        return std::unexpected(RequestFrameError{Kind::Encode, "serialize: " + payload.error().message});
    // An oversized request is refused before framing, so the client never sends a frame that
    // read_request would reject.
    if (payload->size() > MAX_FRAME_BYTES) {
        return std::unexpected(RequestFrameError{Kind::TooLarge, payload_too_large(payload->size()).message});
    }
    return frame_of(*payload);
}

std::expected<ResponseEnvelope, std::string> decode_response_payload(std::string_view payload) {
    auto envelope = json::decode<ResponseEnvelope>(payload);
    if (!envelope) return std::unexpected("decode: " + envelope.error().display());
    return std::move(*envelope);
}

}  // namespace cw::ipc
