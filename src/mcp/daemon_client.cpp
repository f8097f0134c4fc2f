/*
 * Sends IPC requests to a daemon and recovers from transport failures. call runs one exchange. On
 * a transport failure it marks the shared state in doubt, then either returns without a resend
 * (the request was written and is not safe to repeat) or runs revive and resends once, tagging the
 * result with the Recovery taken. revive serialises recovery behind a one-token channel and skips
 * the work when another attempt finished after the caller's failure or nothing needs recovering.
 * Otherwise it races a health exchange against a timer and falls back to the restorer. All mutable
 * state lives in Shared, which each coroutine holds by shared_ptr across its suspensions.
 */
#include "mcp/daemon_client.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcp/result_writers.h"

namespace cw::mcp {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using ipc::IpcError;
using ipc::IpcErrorCode;
using ipc::Method;
using ipc::pipe_client::Failure;
using ipc::pipe_client::Result;
using ipc::pipe_client::Step;

namespace {

/// One token: whoever received it holds the lock. Waiters are served in arrival order, and a waiter
/// that is cancelled takes nothing.
/// Bound to the system executor: the client outlives any one runtime, and each waiter is resumed on
/// its own coroutine's executor anyway.
using LockChannel =
    asio::experimental::basic_concurrent_channel<asio::system_executor, asio::experimental::channel_traits<>,
                                                 void(boost::system::error_code)>;

// Releases the re-probe lock on scope exit by sending the token back. While the token is held, the
// channel's one slot is empty, so try_send puts it back for the next waiter.
class LockGuard {
  public:
    explicit LockGuard(LockChannel& channel) : channel_(&channel) {}
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    ~LockGuard() { channel_->try_send(boost::system::error_code{}); }

  private:
    LockChannel* channel_;
};

}  // namespace

struct DaemonClient::Shared {
    mutable std::mutex status_mutex;
    supervisor::EnsureOutcome status;
    /// A call ended in a transport failure and no recovery has settled it since.
    bool in_doubt = false;
    PipeExchange exchange;
    Restorer restore;
    // sent counts every exchange started; attempts counts finished recovery attempts and is
    // compared against a caller's snapshot in revive.
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> attempts{0};
    /// Whether the last attempt's health probe was answered (read and written under the re-probe lock).
    bool last_answered = false;

    // Capacity 1: the channel holds at most the one token.
    LockChannel reprobe_lock{asio::system_executor(), 1};

    // The token is placed before any waiter exists, so the first receiver takes the lock at once.
    Shared() { reprobe_lock.try_send(boost::system::error_code{}); }
};

PipeExchange real_pipe_exchange() {
    // The real pipe request is wrapped as a PipeExchange; the client calls only through
    // shared->exchange, so any function of that signature can take its place.
    return [](const std::string& endpoint, std::chrono::nanoseconds timeout, const ipc::IpcRequest& request,
              std::uint64_t correlation_id) {
        return ipc::pipe_client::request(endpoint, timeout, request, correlation_id);
    };
}

DaemonClient::DaemonClient(supervisor::EnsureOutcome outcome, PipeExchange exchange, Restorer restore)
    : shared_(std::make_shared<Shared>()) {
    shared_->status = std::move(outcome);
    shared_->exchange = std::move(exchange);
    shared_->restore = std::move(restore);
}

supervisor::EnsureOutcome DaemonClient::status_snapshot() const {
    std::lock_guard guard(shared_->status_mutex);
    return shared_->status;
}

bool DaemonClient::is_unavailable() const {
    std::lock_guard guard(shared_->status_mutex);
    return !shared_->status.reachable();
}

// Unlike is_unavailable, this is also true after a transport failure that no recovery has cleared.
bool DaemonClient::must_recover() const {
    std::lock_guard guard(shared_->status_mutex);
    return shared_->in_doubt || !shared_->status.reachable();
}

std::uint64_t DaemonClient::attempts() const {
    return shared_->attempts.load();
}

void DaemonClient::mark_available() const {
    std::lock_guard guard(shared_->status_mutex);
    // Only an Unavailable status changes, and it keeps its endpoint; any other status stays as it
    // is.
    if (const auto* unavailable = std::get_if<supervisor::Unavailable>(&shared_->status)) {
        shared_->status = supervisor::AlreadyRunning{unavailable->endpoint, std::nullopt};
    }
}

std::uint64_t DaemonClient::exchanges_sent() const {
    return shared_->sent.load();
}

asio::awaitable<bool> DaemonClient::reprobe(const DaemonCallConfig& config) const {
    // The snapshot is taken now, so only an attempt that finishes while this one waits for the
    // lock is counted as answering for it.
    bool reachable = co_await recover(config, attempts());
    co_return reachable;
}

asio::awaitable<bool> DaemonClient::recover(const DaemonCallConfig& config,
                                            std::uint64_t seen_attempts) const {
    const Revived revived = co_await revive(config, seen_attempts);
    // Both answered and restored count as reachable.
    co_return revived != Revived::no;
}

asio::awaitable<DaemonClient::Revived> DaemonClient::revive(const DaemonCallConfig& config,
                                                            std::uint64_t seen_attempts) const {
    // The frame holds its own reference, so Shared stays alive across every suspension below.
    auto shared = shared_;
    auto executor = co_await asio::this_coro::executor;
    LockChannel& channel = shared->reprobe_lock;
    boost::system::error_code lock_error;
    co_await channel.async_receive(asio::redirect_error(asio::use_awaitable, lock_error));
    // A receive that fails, for example when cancelled, takes no token and reports no recovery.
    if (lock_error) co_return Revived::no;
    LockGuard held(channel);
    // Reports another attempt's outcome from the current status and last_answered, without probing
    // again.
    const auto settled = [&] {
        if (must_recover()) return Revived::no;
        return shared->last_answered ? Revived::answered : Revived::restored;
    };

    // An attempt that finished after the caller's failure has answered for it.
    if (shared->attempts.load() != seen_attempts) co_return settled();
    if (!must_recover()) co_return settled();

    // The exchange is given the shorter of the two limits, while the timer runs for
    // kReprobeTimeout; whichever operand finishes first decides the race.
    const auto limit = std::min<std::chrono::nanoseconds>(kReprobeTimeout, config.timeout);
    const ipc::IpcRequest health = ipc::IpcRequest::make<Method::health>();
    const std::uint64_t id = config.next_correlation_id();
    shared->sent.fetch_add(1);
    asio::steady_timer budget(executor, kReprobeTimeout);
    boost::system::error_code budget_error;
    auto raced = co_await (shared->exchange(config.endpoint, limit, health, id) ||
                           budget.async_wait(asio::redirect_error(asio::use_awaitable, budget_error)));
    bool healthy = false;
    // Index 0 means the exchange finished first. A timer win leaves healthy false.
    if (raced.index() == 0) {
        const auto& exchange = std::get<0>(raced);
        healthy =
            exchange.result.has_value() && std::holds_alternative<ipc::HealthResponse>(*exchange.result);
    }
    // Records only whether the probe answered; a successful restore below leaves it false, so the
    // result is restored.
    shared->last_answered = healthy;
    if (healthy) {
        mark_available();
    } else if (shared->restore) {
        // Awaited while holding the lock, so only one restore runs at a time. The status is
        // replaced even when the outcome is unreachable.
        supervisor::EnsureOutcome outcome = co_await shared->restore();
        healthy = outcome.reachable();
        std::lock_guard guard(shared->status_mutex);
        shared->status = std::move(outcome);
    }
    // in_doubt is cleared only on success, so must_recover stays true after a failed attempt.
    if (healthy) {
        std::lock_guard guard(shared->status_mutex);
        shared->in_doubt = false;
    }
    // Incremented after the outcome is stored, so a waiter that sees the new count reads the
    // settled state.
    shared->attempts.fetch_add(1);
    if (!healthy) co_return Revived::no;
    co_return shared->last_answered ? Revived::answered : Revived::restored;
}

namespace {

/// A failure of this side's connection: the daemon is gone, silent or another one answered.
bool transport_failed(const Result& result) {
    // A success is never a transport failure, and a daemon-reported error has no local failure.
    if (result) return false;
    const auto* local = result.error().local_failure();
    return local != nullptr && local->transport();
}

bool timed_out(const Result& result) {
    if (result) return false;
    const auto* local = result.error().local_failure();
    return local != nullptr && local->step == Step::Deadline;
}

}  // namespace

asio::awaitable<CallResult> DaemonClient::call(const DaemonCallConfig& config, const ipc::IpcRequest& request,
                                               ResendSafe resend) const {
    auto shared = shared_;
    const auto timeout = call_timeout(config, request);
    // Taken before the first exchange, so any recovery that finishes after this call began answers
    // for its failure.
    const std::uint64_t seen = attempts();
    const std::uint64_t first_id = config.next_correlation_id();
    shared->sent.fetch_add(1);
    ipc::pipe_client::Exchange first = co_await shared->exchange(config.endpoint, timeout, request, first_id);
    // A success or a non-transport failure is returned as it is, with the default recovery.
    if (!transport_failed(first.result)) co_return CallResult{std::move(first.result)};
    {
        std::lock_guard guard(shared->status_mutex);
        // Set before any return below, so the next call's must_recover is true even when nothing
        // is resent.
        shared->in_doubt = true;
    }
    // A request that may have reached the daemon runs again only when running it twice is harmless;
    // the next call's readiness step recovers first.
    if (first.request_written && resend == ResendSafe::no) {
        co_return CallResult{std::move(first.result), Recovery::NotResent};
    }

    const Revived revived = co_await revive(config, seen);
    // Written and unanswered within the call's limit while the same daemon answers health: it is busy
    // (at its connection cap the call waited for a connection to come free), not gone. A resend would
    // wait again, past the call's limit. One brought back since takes the resend.
    if (revived == Revived::answered && first.request_written && timed_out(first.result)) {
        co_return CallResult{std::move(first.result), Recovery::Busy};
    }
    // The resend takes a fresh correlation id. It is also reached when revive returned no, and
    // then the resend's own failure is reported.
    const std::uint64_t second_id = config.next_correlation_id();
    shared->sent.fetch_add(1);
    ipc::pipe_client::Exchange second =
        co_await shared->exchange(config.endpoint, timeout, request, second_id);
    Recovery recovery = Recovery::Resent;
    if (transport_failed(second.result)) {
        std::lock_guard guard(shared->status_mutex);
        shared->in_doubt = true;
        // A second transport failure after a written request that is not safe to repeat means the
        // request may have run.
        if (second.request_written && resend == ResendSafe::no) recovery = Recovery::ResentMayHaveRun;
    }
    co_return CallResult{std::move(second.result), recovery};
}

std::chrono::nanoseconds call_timeout(const DaemonCallConfig& config, const ipc::IpcRequest& request) {
    if (request.method() != Method::bucket_wait) return config.timeout;
    const auto& params = request.params<Method::bucket_wait>();
    // Example: with no timeout_ms the wait is 5000 ms, and 60000 is capped to 30000. The result is
    // the larger of config.timeout and that wait plus kLongPollMargin.
    const std::uint64_t wait_ms = std::min<std::uint64_t>(params.timeout_ms.value_or(5'000), 30'000);
    const auto needed = std::chrono::milliseconds(wait_ms) + kLongPollMargin;
    return std::max<std::chrono::nanoseconds>(config.timeout, needed);
}

namespace daemon_client {

IpcError reported_error(const Failure& failure) {
    // A failure that is not the daemon's is a local one, so its step picks the IPC code.
    if (const IpcError* daemon = failure.daemon_error()) return *daemon;
    const auto& local = *failure.local_failure();
    switch (local.step) {
        case Step::Encode:
            return IpcError{IpcErrorCode::Internal, local.text};
        case Step::RequestTooLarge:
        case Step::ReplyTooLarge:
            return IpcError{IpcErrorCode::FrameTooLarge, local.text};
        case Step::Decode:
            return IpcError{IpcErrorCode::MalformedJson, local.text};
        default:
            // Every other step, the transport ones included, gets kTransportPrefix before its
            // text.
            return IpcError{IpcErrorCode::Internal,
                            std::string(ipc::pipe_client::kTransportPrefix) + local.text};
    }
}

McpError ipc_error_to_mcp(const Failure& failure, Recovery recovery) {
    using namespace result_json;
    // The busy case is tested first, because it too is a transport failure, and the generic branch
    // below would take it.
    if (const auto* local = failure.local_failure();
        local != nullptr && local->transport() && recovery == Recovery::Busy) {
        ResultObject details;
        insert_str(details, "phase", "mid_call_deadline");
        insert_str(details, "recovery",
                   "not retried: a health re-probe was answered, so the daemon runs; a resend would wait "
                   "again");
        insert_str(details, "remedy",
                   "retry the tool once a connection is free: running requests (long bucket_wait or "
                   "subscription_pull calls) hold every connection the daemon serves at once");
        ResultObject data;
        insert_str(data, "code", "daemon_busy");
        data.put("details", std::move(details).take());
        insert_str(data, "message",
                   "cinderwickd is busy: it answers health but gave this call no reply within its limit, "
                   "as at its connection cap, where a call waits for a connection to come free");
        return McpError{error_code::internal_error, "daemon_busy", std::move(data).take()};
    }
    if (const auto* local = failure.local_failure(); local != nullptr && local->transport()) {
        // A request that may have run is not to be run again blindly: the agent is told how to look.
        ResultObject details;
        insert_str(details, "phase", "mid_call_transport");
        insert_str(details, "recovery",
                   recovery == Recovery::NotResent
                       ? "not retried: the request had been sent and running it twice is not safe"
                       : "auto-recovery (health re-probe + one retry) was attempted");
        insert_str(details, "remedy",
                   recovery == Recovery::Resent
                       ? "the daemon was unavailable; retry the tool -- the adapter re-establishes the "
                         "daemon on the next call"
                       : "the request may have run in the daemon: before calling the tool again, look "
                         "for it with probe_list or runtime_state, or in the audit log (cinderwick audit, "
                         "the audit_since rows) -- the adapter re-establishes the daemon on the next call");
        ResultObject data;
        insert_str(data, "code", "daemon_unavailable");
        data.put("details", std::move(details).take());
        insert_str(data, "message", "cinderwickd became unreachable mid-call");
        return McpError{error_code::internal_error, "daemon_unavailable", std::move(data).take()};
    }
    const IpcError error = reported_error(failure);
    const std::string_view name = ipc::error_code_name(error.code);
    // invalid_params is the default; only the four codes in the switch become internal_error. For
    // example, ShuttingDown gives internal_error and MalformedJson gives invalid_params.
    std::int64_t code = error_code::invalid_params;
    switch (error.code) {
        case IpcErrorCode::Internal:
        case IpcErrorCode::PeerCredentialFailure:
        case IpcErrorCode::UnsupportedPlatform:
        case IpcErrorCode::ShuttingDown:
            code = error_code::internal_error;
            break;
        default:
            break;
    }
    ResultObject data;
    insert_str(data, "ipc_code", name);
    // The message carries the code's name and the daemon's text, and data keeps the name as
    // ipc_code.
    return McpError{code, fmt::format("daemon ipc error [{}]: {}", name, error.message),
                    std::move(data).take()};
}

}  // namespace daemon_client
}  // namespace cw::mcp
