#include "ipc/frame_io.h"

// Asio coroutine frames: g++ 12's false mismatched new/delete report (see src/daemon/CMakeLists.txt).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/endpoint_client.h"

namespace cw::ipc {

namespace asio = boost::asio;

asio::awaitable<std::expected<FrameSocket, ConnectError>> connect_frame_socket(std::string_view endpoint,
                                                                               BusyRetry retry) {
    auto executor = co_await asio::this_coro::executor;
    platform::UniqueFd connected;
    std::uint32_t busy = 0;
    for (;;) {
        auto fd = platform::connect_endpoint(endpoint);
        if (fd) {
            connected = std::move(*fd);
            break;
        }
        if (fd.error().kind != platform::EndpointError::Kind::Busy) {
            co_return std::unexpected(
                ConnectError{ConnectError::Kind::Unreachable, std::move(fd.error()), {}, busy});
        }
        ++busy;
        if (retry.limit && busy > *retry.limit) {
            co_return std::unexpected(
                ConnectError{ConnectError::Kind::Busy, std::move(fd.error()), {}, busy});
        }
        asio::steady_timer pause(executor, retry.pause);
        boost::system::error_code paused;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, paused));
        if (paused) co_return std::unexpected(ConnectError{ConnectError::Kind::Cancelled, {}, paused, busy});
    }

    boost::system::error_code error;
    FrameSocket socket(executor);
    socket.assign(asio::local::stream_protocol(), connected.get(), error);
    if (error) co_return std::unexpected(ConnectError{ConnectError::Kind::Register, {}, error, busy});
    connected.release();
    co_return socket;
}

asio::awaitable<std::expected<void, std::string>> write_frame(FrameSocket& socket, const std::string& frame) {
    // Asio sends with MSG_NOSIGNAL: a peer that hangs up mid-frame is an error, not a SIGPIPE.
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

std::optional<RequestRead> request_of(FrameRead frame) {
    if (auto* payload = std::get_if<FramePayload>(&frame)) return decode_request_payload(payload->bytes());
    if (std::holds_alternative<FrameEnded>(frame)) return std::nullopt;
    if (std::holds_alternative<FrameClosed>(frame)) return ReadClosed{};
    if (auto* oversized = std::get_if<FrameOversized>(&frame)) return frame_too_large(oversized->length);
    return IpcError{IpcErrorCode::Internal, std::get<FrameFailed>(frame).text()};
}

asio::awaitable<RequestRead> read_request(FrameSocket& socket) {
    FrameReader reader;
    SocketSource source(socket);
    // A socket source never ends a read by itself.
    co_return request_of(co_await reader.next(source)).value_or(ReadClosed{});
}

asio::awaitable<std::expected<ResponseEnvelope, ReplyReadError>> read_response_frame(FrameSocket& socket) {
    using Kind = ReplyReadError::Kind;
    FrameReader reader;
    SocketSource source(socket);
    FrameRead frame = co_await reader.next(source);
    if (auto* payload = std::get_if<FramePayload>(&frame)) {
        auto decoded = decode_response_payload(payload->bytes());
        if (!decoded) co_return std::unexpected(ReplyReadError{Kind::Decode, std::move(decoded.error())});
        co_return std::move(*decoded);
    }
    if (auto* oversized = std::get_if<FrameOversized>(&frame))
        co_return std::unexpected(ReplyReadError{Kind::TooLarge, frame_too_large(oversized->length).message});
    if (auto* failed = std::get_if<FrameFailed>(&frame)) {
        const Kind kind = failed->part == FrameFailed::Part::Length ? Kind::ReadLength : Kind::ReadPayload;
        co_return std::unexpected(ReplyReadError{kind, failed->text()});
    }
    // The stream ended inside the prefix (a socket source never ends a read by itself).
    co_return std::unexpected(
        ReplyReadError{Kind::ReadLength, FrameFailed{FrameFailed::Part::Length, asio::error::eof}.text()});
}

}  // namespace cw::ipc
