#pragma once

// The pipe client: one request, one connection, one reply, all under one deadline. Every failure comes
// back as an `IpcError`, like a daemon refusal; failures of the transport itself carry the message
// prefix "transport: " and code `internal`, which is what callers key a retry on. The connection is
// closed when the call ends, also when the caller abandons it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ipc/request.h"
#include "ipc/result.h"

namespace cw::ipc::pipe_client {

inline constexpr std::string_view kTransportPrefix = "transport: ";
/// Busy answers that are followed by another connect; the next one ends the request.
inline constexpr std::uint32_t kBusyLimit = 49;
inline constexpr std::chrono::milliseconds kBusyPause{20};
/// Stands in for a deadline that cannot be represented.
inline constexpr std::chrono::seconds kFarDeadline{946'080'000};

/// What one exchange gave, and whether any byte of the request may have reached the daemon: a caller
/// may resend a request that changes state only when it was never written.
struct Exchange {
    IpcResult result;
    bool request_written = false;
    /// The failure arose in this client (connect, encode, size, I/O, decode, correlation), not in an
    /// err reply of the daemon.
    bool local_failure = false;
};

/// Code `internal` and a message that begins with "transport: ".
bool is_transport_failure(const IpcError& error) noexcept;

/// One round trip to the endpoint (a `\\.\pipe\NAME` or a socket path) within `timeout`, on the
/// caller's executor. The server must run as our uid or root.
boost::asio::awaitable<Exchange> request(std::string endpoint, std::chrono::nanoseconds timeout,
                                         IpcRequest request, std::uint64_t correlation_id);

/// The same exchange for synchronous callers: runs it to completion on a private I/O context of the
/// calling thread.
Exchange request_blocking(std::string_view endpoint, std::chrono::nanoseconds timeout,
                          const IpcRequest& request, std::uint64_t correlation_id);

}  // namespace cw::ipc::pipe_client
