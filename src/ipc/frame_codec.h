#pragma once

// The frame: a 4-byte big-endian payload length, then that many bytes of UTF-8 JSON, one envelope per
// frame, back to back on a connection. This file holds the pure half (limits, prefix, payload decoding
// and frame encoding); frame_io.h does the reading and writing on a socket.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "ipc/error_code.h"
#include "ipc/request_envelope.h"
#include "ipc/result.h"

namespace cw::ipc {

/// Largest payload of one frame; the prefix is not counted (largest frame on the wire: 262,148 bytes).
inline constexpr std::size_t MAX_FRAME_BYTES = 262'144;
inline constexpr std::size_t kFramePrefixBytes = 4;

/// The big-endian length in the first four bytes of `prefix`.
std::uint32_t read_frame_length(const unsigned char* prefix) noexcept;
/// Stores `length` big-endian into the first four bytes of `out`.
void write_frame_length(char* out, std::uint32_t length) noexcept;

/// The peer ended the stream before a complete length prefix: no reply is due.
struct ReadClosed {
    friend bool operator==(const ReadClosed&, const ReadClosed&) = default;
};

/// The outcome of reading one request frame: closed, a decoded request, or why it failed.
using RequestRead = std::variant<ReadClosed, RequestEnvelope, IpcError>;

/// {frame_too_large, "frame {N} bytes > MAX_FRAME_BYTES 262144"} for a declared length above the limit.
IpcError frame_too_large(std::uint64_t declared_length);

/// Decodes one request payload; any fault is {malformed_json, "decode: {reader text}"}.
RequestRead decode_request_payload(std::string_view payload);

/// The reply as a complete frame (prefix and payload), or {internal, "serialize: …"} /
/// {frame_too_large, "payload {} bytes > MAX_FRAME_BYTES {}"}.
std::expected<std::string, IpcError> encode_response_frame(const ResponseEnvelope& envelope);

/// The frame that is sent for `envelope`: the reply itself or, when it cannot be encoded, an err reply
/// with the same correlation id carrying the encoding error. Fails ("encode small err: {}") only when
/// that replacement cannot be encoded either.
std::expected<std::string, std::string> encode_reply_or_error_frame(const ResponseEnvelope& envelope);

/// A payload no larger than the limit as a frame, prefix and payload in one buffer of exactly that size.
std::string frame_of(std::string_view payload);

/// Why a request could not be framed, and the text of that step.
struct RequestFrameError {
    enum class Kind : std::uint8_t {
        Encode,    ///< "serialize: {}" (the encoder's text)
        TooLarge,  ///< "payload {} bytes > MAX_FRAME_BYTES {}"
    };
    Kind kind = Kind::Encode;
    std::string text;
    friend bool operator==(const RequestFrameError&, const RequestFrameError&) = default;
};

/// Client direction: the request as a frame in one buffer of exactly prefix and payload.
std::expected<std::string, RequestFrameError> encode_request_frame(std::uint64_t correlation_id,
                                                                   const IpcRequest& request);

/// Client direction: a reply payload read as a `ResponseEnvelope`; the failure text is "decode: {}".
std::expected<ResponseEnvelope, std::string> decode_response_payload(std::string_view payload);

}  // namespace cw::ipc
