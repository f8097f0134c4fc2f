#pragma once

// Reading and writing frames on a connected local stream socket, as coroutines on the caller's
// executor. The daemon reads request frames and writes reply frames; the clients do the reverse with
// the same prefix rules, limit and texts.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "ipc/frame_codec.h"

namespace cw::ipc {

using FrameSocket = boost::asio::local::stream_protocol::socket;

/// The text of an I/O error as the system shows it: "<strerror> (os error N)" for system errors,
/// "early eof" for a premature end of stream.
std::string io_error_text(const boost::system::error_code& error);

/// Reads exactly one request frame and decodes it: `ReadClosed` when the stream ends inside the
/// prefix, the envelope, or {frame_too_large | internal | malformed_json, text}. An oversized payload
/// is never read; after a failure the stream stands at an unknown position.
boost::asio::awaitable<RequestRead> read_request(FrameSocket& socket);

/// Encodes with the err fallback and writes the whole frame. The failure is the I/O error's text, or
/// "encode small err: {}" when nothing could be encoded (then nothing was written).
boost::asio::awaitable<std::expected<void, std::string>> write_response_frame(
    FrameSocket& socket, const ResponseEnvelope& envelope);

/// Writes a frame that is already encoded.
boost::asio::awaitable<std::expected<void, std::string>> write_frame(FrameSocket& socket,
                                                                     const std::string& frame);

/// Why a reply frame could not be read, and the text of that step.
struct ReplyReadError {
    enum class Kind {
        ReadLength,   ///< "read length: {}"
        TooLarge,     ///< "frame {} bytes > MAX_FRAME_BYTES {}"
        ReadPayload,  ///< "read payload: {}" ("early eof" for a premature end)
        Decode,       ///< "decode: {}"
    };
    Kind kind = Kind::ReadLength;
    std::string text;
};

/// Client direction: reads one reply frame and decodes it.
boost::asio::awaitable<std::expected<ResponseEnvelope, ReplyReadError>> read_response_frame(
    FrameSocket& socket);

}  // namespace cw::ipc
