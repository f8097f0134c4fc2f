#pragma once

// The pipe client: one request, one connection, one reply, all under one deadline. A failed exchange
// says where it failed, as a value: at a step of this side (connect, encode, size, write, read,
// decode, correlation, deadline) with that step's text, or in the daemon's own error reply with its
// code and message. Callers read that origin, never the wording of a message. The connection is
// closed when the call ends, also when the caller abandons it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ipc/request.h"
#include "ipc/result.h"

namespace cw::ipc::pipe_client {

/// What the clients put before the text of a failed exchange when they report it as an `IpcError`.
inline constexpr std::string_view kTransportPrefix = "transport: ";
/// Busy answers that are followed by another connect; the next one ends the request.
inline constexpr std::uint32_t kBusyLimit = 49;
inline constexpr std::chrono::milliseconds kBusyPause{20};
/// Stands in for a deadline that cannot be represented.
inline constexpr std::chrono::seconds kFarDeadline{946'080'000};

/// The step of this side at which an exchange failed; the comment gives the start of its text.
enum class Step : std::uint8_t {
    Connect,          ///< "pipe connect: …" (the busy limit included)
    Encode,           ///< "serialize: …"
    RequestTooLarge,  ///< "payload {} bytes > MAX_FRAME_BYTES {}"
    Write,            ///< "write: …"
    ReadLength,       ///< "read length: …"
    ReplyTooLarge,    ///< "frame {} bytes > MAX_FRAME_BYTES {}"
    ReadPayload,      ///< "read payload: …"
    Decode,           ///< "decode: …"
    Correlation,      ///< "correlation mismatch: expected {} got {}"
    Deadline,         ///< "request timed out"
};

/// A failure of this side of the exchange.
struct LocalFailure {
    Step step = Step::Connect;
    std::string text;  ///< the step's text, without any prefix

    /// The connection itself failed (connect, write, read, correlation, deadline): the daemon is gone,
    /// silent or not the one spoken to. Encoding, size and decoding failures are not.
    bool transport() const noexcept;
    friend bool operator==(const LocalFailure&, const LocalFailure&) = default;
};

/// Where a failed exchange failed: here, or in the daemon's error reply (kept as it came).
struct Failure {
    std::variant<LocalFailure, IpcError> origin;

    static Failure local(Step step, std::string text) { return {LocalFailure{step, std::move(text)}}; }
    static Failure daemon(IpcError error) { return {std::move(error)}; }

    const LocalFailure* local_failure() const { return std::get_if<LocalFailure>(&origin); }
    const IpcError* daemon_error() const { return std::get_if<IpcError>(&origin); }
    friend bool operator==(const Failure&, const Failure&) = default;
};

using Result = std::expected<IpcResponse, Failure>;

/// What one exchange gave, and whether any byte of the request may have reached the daemon: a caller
/// may resend a request that changes state only when it was never written.
struct Exchange {
    Result result;
    bool request_written = false;
};

/// Every failure as one error, the way the command-line client reports it: the daemon's error as it
/// came; any failure of this side code internal, "transport: " and the step's text.
IpcError as_reported(const Failure& failure);

/// One round trip to the endpoint (a `\\.\pipe\NAME` or a socket path) within `timeout`, on the
/// caller's executor. The server must run as our uid or root.
boost::asio::awaitable<Exchange> request(std::string endpoint, std::chrono::nanoseconds timeout,
                                         IpcRequest request, std::uint64_t correlation_id);

/// The same exchange for synchronous callers: runs it to completion on a private I/O context of the
/// calling thread.
Exchange request_blocking(std::string_view endpoint, std::chrono::nanoseconds timeout,
                          const IpcRequest& request, std::uint64_t correlation_id);

}  // namespace cw::ipc::pipe_client
