#include "mcp/tools/run_and_watch.h"

#include <algorithm>
#include <utility>

#include "mcp/tools/results.h"

namespace cw::mcp::tools {

RunWatchBounds RunWatchBounds::from(std::optional<std::uint64_t> wait_ms,
                                    std::optional<std::uint64_t> max_signals) {
    RunWatchBounds bounds;
    bounds.wait_budget_ms = wait_ms ? std::min(*wait_ms, kMaxWaitMs) : kDefaultWaitMs;
    bounds.signal_cap = max_signals ? std::min(*max_signals, kMaxSignals) : kDefaultSignals;
    bounds.cycles_allowed = std::max<std::uint64_t>(1, (bounds.wait_budget_ms + kCycleMs - 1) / kCycleMs);
    return bounds;
}

RunAndWatch::RunAndWatch(RunWatchBounds bounds, const ipc::CommandStartResponse& start,
                         std::uint64_t started_ms)
    : bounds_(bounds),
      job_id_(start.job_id),
      bucket_id_(start.bucket_id),
      cursor_(start.cursor),
      started_ms_(started_ms) {}

bool RunAndWatch::cycle_fits(std::uint64_t now_ms) const {
    const std::uint64_t elapsed = now_ms > started_ms_ ? now_ms - started_ms_ : 0;
    return elapsed + RunWatchBounds::kCycleMs <= RunWatchBounds::kMaxWallMs;
}

std::optional<ipc::IpcRequest> RunAndWatch::next(std::uint64_t now_ms) {
    if (over_) return std::nullopt;
    if (status_next_) {
        // The first cycle always runs, so even a zero budget reports the job's state once.
        if (cycles_used_ >= bounds_.cycles_allowed || (cycles_used_ > 0 && !cycle_fits(now_ms))) {
            over_ = true;
            return std::nullopt;
        }
        ++cycles_used_;
        return ipc::IpcRequest::make<ipc::Method::command_status>(ipc::CommandStatusParams{job_id_});
    }
    std::uint64_t collected = signals_.size();
    ipc::BucketWaitParams wait;
    wait.bucket_id = bucket_id_;
    wait.cursor = cursor_;
    wait.limit =
        std::max<std::uint64_t>(1, bounds_.signal_cap > collected ? bounds_.signal_cap - collected : 0);
    // A running job's wait is a whole cycle even when the budget is smaller (wait_ms 0 still waits
    // for a line printed a moment after the start); a finished job's is a final drain.
    wait.timeout_ms = finished_ ? 0 : RunWatchBounds::kCycleMs;
    return ipc::IpcRequest::make<ipc::Method::bucket_wait>(std::move(wait));
}

void RunAndWatch::take(const ipc::IpcResponse& reply) {
    if (const auto* status = std::get_if<ipc::CommandStatusResponse>(&reply)) {
        auto value = record_value(*status);
        if (!value) {
            write_failure_ = value.error();
            over_ = true;
            return;
        }
        auto pick = [&](std::string_view key) {
            const json::Value* v = value->find(key);
            return v ? *v : json::Value();
        };
        state_ = pick("state");
        exit_code_ = pick("exit_code");
        receipt_ = pick("receipt");
        finished_ = status->state == core::JobState::Exited || status->state == core::JobState::Cancelled ||
                    status->state == core::JobState::Failed;
        status_next_ = false;
        return;
    }
    if (const auto* wait = std::get_if<ipc::BucketWaitResponse>(&reply)) {
        cursor_ = wait->next_cursor;
        for (const auto& event : wait->events) {
            // Only rule signals count; the daemon's own lifecycle events carry no rule.
            if (!event.rule || signals_.size() >= bounds_.signal_cap) continue;
            auto value = record_value(event);
            if (!value) {
                write_failure_ = value.error();
                over_ = true;
                return;
            }
            signals_.push_back(std::move(*value));
        }
        status_next_ = true;
        if (finished_ || signals_.size() >= bounds_.signal_cap) over_ = true;
    }
}

ToolOutcome RunAndWatch::result() const {
    if (write_failure_) return std::unexpected(serialize_error(*write_failure_));
    json::Value result(json::Object{});
    result.set("bucket_id", bucket_id_.to_string());
    result.set("complete", finished_);
    result.set("exit_code", exit_code_);
    result.set("job_id", job_id_.to_string());
    result.set("receipt", signals_.empty() ? receipt_ : json::Value());
    result.set("signal_count", static_cast<std::uint64_t>(signals_.size()));
    result.set("signals", json::Value(json::Array(signals_.begin(), signals_.end())));
    result.set("state", state_);
    result.set("wait_exhausted", !finished_);
    return json_result(result);
}

}  // namespace cw::mcp::tools
