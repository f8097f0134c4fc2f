/*
 * Runs one request over a fresh pipe or socket connection under a single deadline and returns
 * every outcome as a value. `request` races `exchange` against a steady timer with the awaitable
 * `||` operator, so whichever finishes first cancels the other, and a timer win becomes a Deadline
 * failure. `exchange` connects (retrying busy answers after a short pause), builds the
 * length-prefixed frame, writes it, reads one reply frame and checks its correlation id. The
 * `written` flag belongs to `request` and is set by `exchange` just before writing, so the caller
 * learns whether the daemon may have seen the request even when the deadline wins.
 * `request_blocking` drives the same coroutine on a private I/O context.
 */
#include "ipc/pipe_client.h"

// Asio coroutine frames: g++ 12's false mismatched new/delete report (see src/daemon/CMakeLists.txt).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "ipc/frame_codec.h"
#include "ipc/frame_io.h"
#include "platform/endpoint_client.h"

namespace cw::ipc::pipe_client {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Every failure built in this file with this helper is a local one; daemon error replies go
// through Failure::daemon instead.
Failure failed(Step step, std::string text) {
    return Failure::local(step, std::move(text));
}

// Turns a relative timeout into an absolute steady-clock time. A negative timeout, or one too long
// to add to now without passing the clock's maximum, falls back to now + kFarDeadline; e.g.
// nanoseconds::max() takes that branch, while 5s gives now + 5s.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    if (timeout < std::chrono::nanoseconds::zero() ||
        std::chrono::duration_cast<std::chrono::nanoseconds>(room) <= timeout) {
        return now + kFarDeadline;
    }
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

// Maps the reply reader's error kind onto this side's step; the return after the switch covers a
// value outside the listed kinds.
Step step_of(ReplyReadError::Kind kind) {
    switch (kind) {
        case ReplyReadError::Kind::ReadLength:
            return Step::ReadLength;
        case ReplyReadError::Kind::TooLarge:
            return Step::ReplyTooLarge;
        case ReplyReadError::Kind::ReadPayload:
            return Step::ReadPayload;
        case ReplyReadError::Kind::Decode:
            return Step::Decode;
    }
    return Step::Decode;
}

/// The frame of one request in a single buffer of exactly prefix + payload bytes.
std::expected<std::string, Failure> request_frame(std::uint64_t correlation_id, const IpcRequest& request) {
    auto payload = RequestEnvelope::encode(correlation_id, request);
    if (!payload) return std::unexpected(failed(Step::Encode, "serialize: " + payload.error().message));
    // The size limit is checked here, before the payload size is narrowed to 32 bits for the
    // length prefix.
    if (payload->size() > MAX_FRAME_BYTES) {
        return std::unexpected(
            failed(Step::RequestTooLarge,
                   fmt::format("payload {} bytes > MAX_FRAME_BYTES {}", payload->size(), MAX_FRAME_BYTES)));
    }
    // Reserving prefix and payload up front lets the append below copy once; resizing to the
    // prefix size first gives write_frame_length room to fill the length in place.
    std::string frame;
    frame.reserve(kFramePrefixBytes + payload->size());
    frame.resize(kFramePrefixBytes);
    write_frame_length(frame.data(), static_cast<std::uint32_t>(payload->size()));
    frame += *payload;
    return frame;
}

asio::awaitable<Result> exchange(std::shared_ptr<const std::string> endpoint,
                                 std::shared_ptr<const IpcRequest> request, std::uint64_t correlation_id,
                                 bool* written) {
    auto executor = co_await asio::this_coro::executor;
    platform::UniqueFd connected;
    std::uint32_t busy = 0;
    // Each busy answer counts one: with kBusyLimit 49, busy answers 1 to 49 each wait kBusyPause
    // and connect again, and the 50th ends the request with Connect. Any other connect error ends
    // it at once.
    for (;;) {
        auto fd = platform::connect_endpoint(*endpoint);
        if (fd) {
            connected = std::move(*fd);
            break;
        }
        if (fd.error().kind != platform::EndpointError::Kind::Busy) {
            co_return std::unexpected(failed(Step::Connect, "pipe connect: " + fd.error().text));
        }
        ++busy;
        if (busy > kBusyLimit) {
            co_return std::unexpected(failed(
                Step::Connect,
                fmt::format("pipe connect: ERROR_PIPE_BUSY after {} retries: {}", busy, fd.error().text)));
        }
        asio::steady_timer pause(executor, kBusyPause);
        boost::system::error_code paused;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, paused));
        // An interrupted pause is reported as Deadline, the same outcome the racing timer in
        // `request` gives.
        if (paused) co_return std::unexpected(failed(Step::Deadline, "request timed out"));
    }

    boost::system::error_code error;
    FrameSocket socket(executor);
    // The socket takes the descriptor only after a successful assign; on failure `connected` still
    // holds it, and releasing it only after success leaves the socket its sole owner.
    socket.assign(asio::local::stream_protocol(), connected.get(), error);
    if (error) co_return std::unexpected(failed(Step::Connect, "pipe connect: " + io_error_text(error)));
    connected.release();

    auto frame = request_frame(correlation_id, *request);
    if (!frame) co_return std::unexpected(std::move(frame.error()));

    *written = true;
    auto sent = co_await write_frame(socket, *frame);
    if (!sent) co_return std::unexpected(failed(Step::Write, "write: " + sent.error()));

    auto reply = co_await read_response_frame(socket);
    if (!reply) co_return std::unexpected(failed(step_of(reply.error().kind), std::move(reply.error().text)));
    // A reply carrying another id is refused even though it decoded cleanly.
    if (reply->correlation_id != correlation_id) {
        co_return std::unexpected(failed(
            Step::Correlation,
            fmt::format("correlation mismatch: expected {} got {}", correlation_id, reply->correlation_id)));
    }
    // A daemon error reply is kept whole as the failure's origin rather than turned into a local
    // step.
    if (!reply->result) co_return std::unexpected(Failure::daemon(std::move(reply->result.error())));
    co_return std::move(*reply->result);
}

}  // namespace

// Only the encode, size and decode steps answer false; every other step, Correlation and Deadline
// included, counts as a failure of the connection.
bool LocalFailure::transport() const noexcept {
    switch (step) {
        case Step::Encode:
        case Step::RequestTooLarge:
        case Step::ReplyTooLarge:
        case Step::Decode:
            return false;
        default:
            return true;
    }
}

// A Failure holds one of its two alternatives, so when it is not a daemon error local_failure() is
// non-null; e.g. Step::Write with text "write: broken pipe" is reported as Internal "transport:
// write: broken pipe".
IpcError as_reported(const Failure& failure) {
    if (const IpcError* daemon = failure.daemon_error()) return *daemon;
    return IpcError{IpcErrorCode::Internal, std::string(kTransportPrefix) + failure.local_failure()->text};
}

asio::awaitable<Exchange> request(std::string endpoint, std::chrono::nanoseconds timeout, IpcRequest request,
                                  std::uint64_t correlation_id) {
    // The timer is armed before the exchange starts, so busy retries and connecting count against
    // the same deadline as writing and reading.
    asio::steady_timer deadline(co_await asio::this_coro::executor, deadline_after(timeout));
    // Behind shared pointers: the strings and the record must not move while the exchange runs.
    auto shared_endpoint = std::make_shared<const std::string>(std::move(endpoint));
    auto shared_request = std::make_shared<const IpcRequest>(std::move(request));
    bool written = false;
    boost::system::error_code timer_error;
    // `written` lives in this frame and outlives the exchange, which runs only inside this await.
    auto raced = co_await (exchange(shared_endpoint, shared_request, correlation_id, &written) ||
                           deadline.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
    // Index 0 means the exchange finished first; otherwise the timer did and the exchange was
    // cancelled, yet `written` still tells whether the frame was about to go out or went out.
    if (raced.index() == 0) co_return Exchange{std::get<0>(std::move(raced)), written};
    co_return Exchange{std::unexpected(failed(Step::Deadline, "request timed out")), written};
}

Exchange request_blocking(std::string_view endpoint, std::chrono::nanoseconds timeout,
                          const IpcRequest& request, std::uint64_t correlation_id) {
    // A fresh context per call: run() returns once the spawned coroutine has finished, and get()
    // then yields its Exchange or rethrows an exception that escaped it.
    asio::io_context context;
    auto future =
        asio::co_spawn(context, pipe_client::request(std::string(endpoint), timeout, request, correlation_id),
                       asio::use_future);
    context.run();
    return future.get();
}

}  // namespace cw::ipc::pipe_client
