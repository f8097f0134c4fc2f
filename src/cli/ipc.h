#pragma once

// The client's one road to the daemon: ask the supervisor whether a daemon answers (never starting
// one), then one exchange on a connection of its own under a deadline. Nothing is printed here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "cli/daemon_call_error.h"
#include "ipc/request.h"
#include "ipc/response.h"

namespace cw::cli::ipc {

using Reply = std::expected<cw::ipc::IpcResponse, DaemonCallError>;

/// The deadline of `request`, the one every dispatched command uses.
inline constexpr std::chrono::seconds kRequestDeadline{5};
/// How long the supervisor's ensure step may wait for a bind (unused: spawning is off).
inline constexpr std::chrono::seconds kEnsureBindTimeout{2};

/// Locates the daemon from the environment (read afresh at every call), probes it, and runs the
/// exchange within `deadline` (counted from after the probe). Needs a runtime with I/O and timers.
/// The request travels behind a shared pointer: g++ 12 copies class-type coroutine arguments into the
/// frame byte for byte, which breaks short strings.
boost::asio::awaitable<Reply> request_async(std::shared_ptr<const cw::ipc::IpcRequest> request,
                                            std::chrono::nanoseconds deadline, std::uint64_t correlation_id);

/// `request_async` with the 5-second deadline, run to completion on `runtime` by the calling thread.
/// Not to be called from inside a task of a runtime.
Reply request(boost::asio::io_context& runtime, cw::ipc::IpcRequest request, std::uint64_t correlation_id);

}  // namespace cw::cli::ipc
