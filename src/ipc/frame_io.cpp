/*
 * Runs the frame protocol on a local stream socket as Asio coroutines. Each read takes exactly
 * four prefix bytes, checks the length against the limit, then takes exactly that many payload
 * bytes and passes them to the codecs. The request side treats an end of stream in the prefix as a
 * close; the reply side gives each step's failure its own kind.
 */
#include "ipc/frame_io.h"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/os_error.h"

namespace cw::ipc {

namespace asio = boost::asio;

// End of stream is tested first so it reads "early eof"; system-category errors use the platform's
// OS text, others Boost's message.
std::string io_error_text(const boost::system::error_code& error) {
    if (error == asio::error::eof) return "early eof";
    if (error.category() == boost::system::system_category()) return platform::os_error_text(error.value());
    return error.message();
}

namespace {

struct ExactRead {
    std::size_t transferred = 0;
    boost::system::error_code error;
};

// async_read completes only when all `size` bytes have arrived or an error occurs; redirect_error
// stores the error instead of throwing, and `transferred` counts the bytes read until then.
asio::awaitable<ExactRead> read_exactly(FrameSocket& socket, void* data, std::size_t size) {
    ExactRead result;
    result.transferred = co_await asio::async_read(socket, asio::buffer(data, size),
                                                   asio::redirect_error(asio::use_awaitable, result.error));
    co_return result;
}

}  // namespace

asio::awaitable<RequestRead> read_request(FrameSocket& socket) {
    unsigned char prefix[kFramePrefixBytes];
    ExactRead head = co_await read_exactly(socket, prefix, sizeof prefix);
    // Any end of stream before all four prefix bytes, even part way through them, is a close with
    // no reply due; any other error is internal.
    if (head.error == asio::error::eof) co_return ReadClosed{};
    if (head.error) co_return IpcError{IpcErrorCode::Internal, "read length: " + io_error_text(head.error)};

    const std::uint32_t length = read_frame_length(prefix);
    // Checked before the payload buffer is allocated, so an oversized declared length never
    // allocates or reads its payload.
    if (length > MAX_FRAME_BYTES) co_return frame_too_large(length);

    std::string payload(length, '\0');
    // A zero-length payload skips the read and goes to the decoder as an empty string.
    if (length > 0) {
        ExactRead body = co_await read_exactly(socket, payload.data(), length);
        if (body.error)
            co_return IpcError{IpcErrorCode::Internal, "read payload: " + io_error_text(body.error)};
    }
    co_return decode_request_payload(payload);
}

asio::awaitable<std::expected<void, std::string>> write_frame(FrameSocket& socket, const std::string& frame) {
    boost::system::error_code error;
    co_await asio::async_write(socket, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return std::unexpected(io_error_text(error));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> write_response_frame(FrameSocket& socket,
                                                                       const ResponseEnvelope& envelope) {
    auto frame = encode_reply_or_error_frame(envelope);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    co_return co_await write_frame(socket, *frame);
}

asio::awaitable<std::expected<ResponseEnvelope, ReplyReadError>> read_response_frame(FrameSocket& socket) {
    using Kind = ReplyReadError::Kind;
    unsigned char prefix[kFramePrefixBytes];
    ExactRead head = co_await read_exactly(socket, prefix, sizeof prefix);
    // Unlike read_request, an end of stream inside the prefix is a ReadLength error here, not a
    // close.
    if (head.error)
        co_return std::unexpected(
            ReplyReadError{Kind::ReadLength, "read length: " + io_error_text(head.error)});
    const std::uint32_t length = read_frame_length(prefix);
    if (length > MAX_FRAME_BYTES)
        co_return std::unexpected(ReplyReadError{Kind::TooLarge, frame_too_large(length).message});
    std::string payload(length, '\0');
    if (length > 0) {
        ExactRead body = co_await read_exactly(socket, payload.data(), length);
        if (body.error) {
            co_return std::unexpected(
                ReplyReadError{Kind::ReadPayload, "read payload: " + io_error_text(body.error)});
        }
    }
    auto decoded = decode_response_payload(payload);
    if (!decoded) co_return std::unexpected(ReplyReadError{Kind::Decode, std::move(decoded.error())});
    co_return std::move(*decoded);
}

}  // namespace cw::ipc
