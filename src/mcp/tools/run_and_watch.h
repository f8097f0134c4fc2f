#pragma once
// run_and_watch after its start: per cycle a `command_status`, then a `bucket_wait` from the cursor,
// collecting rule events up to the signal cap, until the job is finished, the cap is reached, the
// cycles run out or the wall-time budget is spent. A finished job's bucket is then drained with waits
// of no timeout until a page comes back empty or a signal is left behind by the cap. Then one result
// with the signals, the exit state and (when no signal came) the receipt; it is complete only when the
// job has finished and every signal of its bucket was delivered. Passive: the caller sends each request
// `next` gives and hands the matching reply to `take`, so the loop is testable without a daemon or a clock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/request.h"
#include "ipc/response.h"
#include "mcp/mcp_error.h"

namespace cw::mcp::tools {

/// The bounds of one call. Every wait of a running job lasts up to a second, however little of the
/// budget is left; the wall limit keeps a 60 s budget inside the 60 s at which common MCP clients cut a
/// call: no cycle starts whose wait could end after 54 s, and the answer follows the last one.
struct RunWatchBounds {
    static constexpr std::uint64_t kMaxWaitMs = 60000;
    static constexpr std::uint64_t kDefaultWaitMs = 5000;
    static constexpr std::uint64_t kMaxSignals = 500;
    static constexpr std::uint64_t kDefaultSignals = 50;
    static constexpr std::uint64_t kCycleMs = 1000;
    static constexpr std::uint64_t kMaxWallMs = 54000;

    std::uint64_t wait_budget_ms = kDefaultWaitMs;
    std::uint64_t signal_cap = kDefaultSignals;
    std::uint64_t cycles_allowed = 5;

    /// `wait_ms` at most 60000 (else 5000), `max_signals` at most 500 (else 50), neither raised; one
    /// cycle per started second of the budget, at least one.
    static RunWatchBounds from(std::optional<std::uint64_t> wait_ms,
                               std::optional<std::uint64_t> max_signals);
};

class RunAndWatch {
  public:
    /// `started_ms` is the caller's clock reading when the start reply came.
    RunAndWatch(RunWatchBounds bounds, const ipc::CommandStartResponse& start, std::uint64_t started_ms);

    /// The next request, or none when the watch is over. `now_ms` is read on the same clock.
    std::optional<ipc::IpcRequest> next(std::uint64_t now_ms);
    /// The reply to the request `next` gave last; it answers that request's method (the caller checked).
    void take(const ipc::IpcResponse& reply);

    /// {bucket_id, complete, exit_code, job_id, receipt, signal_count, signals, state, wait_exhausted}.
    Answer result() const;

  private:
    /// Whether a cycle started at `now_ms` ends its wait within the wall limit.
    bool cycle_fits(std::uint64_t now_ms) const;
    /// Whether a drain page (no waiting) may still be asked for at `now_ms`.
    bool drain_fits(std::uint64_t now_ms) const;
    /// The job has finished, its bucket was read to an empty page and the cap left no signal behind.
    bool complete() const { return finished_ && drained_ && !left_behind_; }

    RunWatchBounds bounds_;
    core::JobId job_id_;
    core::BucketId bucket_id_;
    std::uint64_t cursor_ = 0;
    std::uint64_t started_ms_ = 0;
    std::uint64_t cycles_used_ = 0;
    bool status_next_ = true;
    bool over_ = false;
    bool finished_ = false;
    /// A drain page came back empty: nothing past the cursor is left.
    bool drained_ = false;
    /// A rule event came that the cap had no room for.
    bool left_behind_ = false;
    // The JSON texts of the last status's members and of each signal, keys sorted.
    std::string state_ = "\"running\"";
    std::string exit_code_ = "null";
    std::string receipt_ = "null";
    std::vector<std::string> signals_;
    std::optional<McpError> write_failure_;
};

}  // namespace cw::mcp::tools
