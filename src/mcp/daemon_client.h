#pragma once

// The daemon client: the adapter's one path to the daemon after start-up. It keeps the shared daemon
// status (the start-up ensure's outcome, later the outcome of each recovery), sends each request
// through the pipe client under its call's deadline, recovers from a failure of the transport (a
// health re-probe and, when the daemon still does not answer and spawning is allowed, bringing a
// daemon back; then one resend where resending cannot run the request twice), and maps every failure
// to the JSON-RPC error a tool call answers. Whether a failure was the transport's is read from where
// the pipe client says it failed, never from the wording of a daemon's message.
//
// Recovery is single flight: attempts run one at a time under the re-probe lock, and a caller whose
// failure came before an attempt that has finished since takes that attempt's result instead of
// starting its own. A call that ends in a transport failure leaves the client "in doubt", so the next
// call's readiness step recovers before it sends anything.
//
// Tool bodies await `DaemonClient::call` on the adapter's runtime. Tests build a client over a fake
// `PipeExchange` (and a fake restorer) and exercise the real recovery and resend logic without a daemon.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ipc/pipe_client.h"
#include "ipc/request.h"
#include "ipc/result.h"
#include "mcp/mcp_error.h"
#include "supervisor/ensure.h"

namespace cw::mcp {

inline constexpr std::chrono::milliseconds kReprobeTimeout{750};
inline constexpr std::chrono::seconds kCallTimeout{5};
inline constexpr std::chrono::seconds kPullCallTimeout{12};
/// What a long wait in the daemon gets on top of its own clamped wait.
inline constexpr std::chrono::seconds kLongPollMargin{2};

/// One round trip to the daemon as the pipe client makes it (endpoint, time-out, request, correlation
/// id). The adapter uses `real_pipe_exchange`; tests hand in a fake.
/// The arguments stay valid until the returned operation completes.
using PipeExchange = std::function<boost::asio::awaitable<ipc::pipe_client::Exchange>(
    const std::string& endpoint, std::chrono::nanoseconds timeout, const ipc::IpcRequest& request,
    std::uint64_t correlation_id)>;

PipeExchange real_pipe_exchange();

/// Brings a daemon back when none answers (see revival.h); its outcome becomes the status. The adapter
/// hands one in only while spawning is allowed; without one a recovery is a re-probe alone.
using Restorer = std::function<boost::asio::awaitable<supervisor::EnsureOutcome>()>;

struct DaemonCallConfig;

/// Whether a request may go again after a transport failure that came once it was written: only when
/// running it twice does no harm. A request that was never written always may.
enum class ResendSafe : bool { no, yes };

/// What the client did about a failure of the transport, which the call's error reports.
enum class Recovery : std::uint8_t {
    Resent,            ///< recovered and sent once more, where that is harmless (or nothing ran yet)
    ResentMayHaveRun,  ///< sent once more after a recovery, and that attempt may have run a request
                       ///< that is not safe to run twice
    NotResent,         ///< written once, not safe to run twice: not sent again, and it may have run
    Busy,              ///< written, no reply within the call's limit, while the daemon answers health:
                       ///< it is busy (at its connection cap a call waits for a connection), not gone,
                       ///< and a resend would only wait again
};

/// A call's reply or failure, and for a failure of the transport what the client did about it.
struct CallResult {
    ipc::pipe_client::Result result;
    Recovery recovery = Recovery::Resent;
};

/// Shared handles: copies refer to one status, one re-probe lock, one exchange and one restorer.
class DaemonClient {
  public:
    explicit DaemonClient(supervisor::EnsureOutcome outcome, PipeExchange exchange = real_pipe_exchange(),
                          Restorer restore = {});

    supervisor::EnsureOutcome status_snapshot() const;
    bool is_unavailable() const;
    /// The status is unavailable, or the last call ended in a transport failure: the readiness step
    /// recovers before the next call sends anything.
    bool must_recover() const;
    /// Unavailable becomes already-running at the same endpoint, without a pid; else nothing changes.
    void mark_available() const;

    /// True when the daemon is known to be available afterwards: `recover` for a caller that has seen
    /// every attempt so far.
    boost::asio::awaitable<bool> reprobe(const DaemonCallConfig& config) const;

    /// One recovery attempt under the re-probe lock (one at a time, in arrival order). When an attempt
    /// has finished since the caller read `seen_attempts` (`attempts()`), its result is the answer and
    /// nothing is sent. Otherwise one `health` request within 750 ms (a health reply marks the daemon
    /// available) and, when that is not answered, the restorer, whose outcome becomes the status.
    boost::asio::awaitable<bool> recover(const DaemonCallConfig& config, std::uint64_t seen_attempts) const;
    /// How many recovery attempts have finished.
    std::uint64_t attempts() const;

    /// One request with the call's deadline; after a transport failure a recovery and one resend,
    /// unless the request may already have been written and `resend` says running it twice does harm,
    /// or it was written and timed out while the recovery's health probe is answered (`Busy`).
    /// Await it directly: `config` and `request` are read until it completes.
    boost::asio::awaitable<CallResult> call(const DaemonCallConfig& config, const ipc::IpcRequest& request,
                                            ResendSafe resend) const;

    /// How many exchanges have been sent through this client (health re-probes included).
    std::uint64_t exchanges_sent() const;

  private:
    /// What a recovery found: no daemon, the daemon answering its health probe, or one brought back.
    enum class Revived : std::uint8_t { no, answered, restored };
    boost::asio::awaitable<Revived> revive(const DaemonCallConfig& config, std::uint64_t seen_attempts) const;

    struct Shared;
    std::shared_ptr<Shared> shared_;
};

/// The configuration of one kind of call. Copies share the correlation counter and the client.
struct DaemonCallConfig {
    std::string endpoint;
    std::chrono::nanoseconds timeout = kCallTimeout;
    std::shared_ptr<std::atomic<std::uint64_t>> correlation = std::make_shared<std::atomic<std::uint64_t>>(1);
    std::optional<DaemonClient> client;

    /// The next id of the shared counter (the process's first is 1).
    std::uint64_t next_correlation_id() const { return correlation->fetch_add(1, std::memory_order_relaxed); }
    /// A copy with another time-out (the pull configuration), sharing counter and client.
    DaemonCallConfig with_timeout(std::chrono::nanoseconds other) const {
        DaemonCallConfig copy = *this;
        copy.timeout = other;
        return copy;
    }
};

/// The deadline of one call: the configuration's time-out, and for `bucket_wait` its clamped wait
/// (min(timeout_ms or 5,000, 30,000) ms) plus the margin when that is longer.
std::chrono::nanoseconds call_timeout(const DaemonCallConfig& config, const ipc::IpcRequest& request);

namespace daemon_client {

/// A failed call as an `IpcError`, the way the adapter words it: the daemon's error as it came; of
/// this side's failures, an encoding failure {internal, "serialize: …"}, a frame over the limit either
/// way {frame_too_large, …}, an undecodable reply {malformed_json, "decode: …"}, and every transport
/// failure {internal, "transport: …"}.
ipc::IpcError reported_error(const ipc::pipe_client::Failure& failure);

/// The JSON-RPC error of a failed call: a transport failure of this side becomes -32603
/// "daemon_unavailable" with the mid-call details, which say what `recovery` did: whether the request
/// was sent again and, where it may have run and is not safe to run twice, how to find out (a `Busy`
/// one -32603 "daemon_busy": the daemon answers health but not this call within its limit); anything
/// else "daemon ipc error [Name]: message" of `reported_error` with {"ipc_code": Name}, -32603 for
/// Internal, PeerCredentialFailure, UnsupportedPlatform and ShuttingDown, else -32602.
McpError ipc_error_to_mcp(const ipc::pipe_client::Failure& failure, Recovery recovery = Recovery::Resent);

}  // namespace daemon_client
}  // namespace cw::mcp
