#pragma once

// Frames on a local stream socket, as coroutines on the caller's executor: the connect with its busy
// retry, the one frame writer, and reading a request or a reply through the one reader
// (ipc/frame_reader.h). The daemon reads request frames and writes reply frames; the clients do the
// reverse with the same prefix rules, limit and texts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ipc/frame_codec.h"
#include "ipc/frame_reader.h"
#include "platform/endpoint.h"

namespace cw::ipc {

/// How a connect treats an endpoint whose backlog is full.
struct BusyRetry {
    std::chrono::milliseconds pause{0};  ///< before the next connect
    /// Busy answers that are followed by another connect; the next one fails the connect. None: the
    /// caller's deadline alone ends the retries.
    std::optional<std::uint32_t> limit;
};

/// Why no connection was made.
struct ConnectError {
    enum class Kind : std::uint8_t {
        Unreachable,  ///< the endpoint refused for another reason than a full backlog (`endpoint`)
        Busy,         ///< busy once more than the limit allows (`busy` answers; `endpoint` the last)
        Cancelled,    ///< the pause before another connect was cancelled
        Register,     ///< the connected socket could not be handed to the I/O context (`io`)
    };
    Kind kind = Kind::Unreachable;
    platform::EndpointError endpoint;
    boost::system::error_code io;
    std::uint32_t busy = 0;
};

/// Connects to the endpoint (a `\\.\pipe\NAME` or a socket path; served by our uid or root),
/// connecting again after `retry.pause` while the backlog is full.
boost::asio::awaitable<std::expected<FrameSocket, ConnectError>> connect_frame_socket(
    std::string_view endpoint, BusyRetry retry);

/// Writes a whole encoded frame; the failure is the I/O error's text.
boost::asio::awaitable<std::expected<void, std::string>> write_frame(FrameSocket& socket,
                                                                     const std::string& frame);

/// Encodes with the err fallback and writes the whole frame. The failure is the I/O error's text, or
/// "encode small err: {}" when nothing could be encoded (then nothing was written).
boost::asio::awaitable<std::expected<void, std::string>> write_response_frame(
    FrameSocket& socket, const ResponseEnvelope& envelope);

/// A frame read as a request: `ReadClosed` when the stream ended inside the prefix, the envelope, or
/// {frame_too_large | internal | malformed_json, text}; none when the source ended the read.
std::optional<RequestRead> request_of(FrameRead frame);

/// Reads exactly one request frame from a socket and decodes it (see `request_of`).
boost::asio::awaitable<RequestRead> read_request(FrameSocket& socket);

/// Why a reply frame could not be read, and the text of that step.
struct ReplyReadError {
    enum class Kind {
        ReadLength,   ///< "read length: {}" ("early eof" when the stream ends inside the prefix)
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
