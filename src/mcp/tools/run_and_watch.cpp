#include "mcp/tools/run_and_watch.h"

#include <algorithm>
#include <utility>

#include "json/reader.h"
#include "json/writer.h"
#include "mcp/tools/results.h"

namespace cw::mcp::tools {

namespace {

/// The JSON text of the top-level member `key` of an object's text, "null" when it has none.
std::string member_text(std::string_view object, std::string_view key) {
    json::Reader in(object);
    if (in.peek() != '{' || !in.enter()) return "null";
    json::Cursor cursor;
    bool more = false;
    std::string_view name;
    while (in.next_member(cursor, more, name) && more) {
        const bool wanted = name == key;
        (void)in.peek();
        const std::size_t start = in.index();
        if (!in.skip_value()) break;
        if (wanted) return std::string(object.substr(start, in.index() - start));
    }
    return "null";
}

}  // namespace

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

bool RunAndWatch::drain_fits(std::uint64_t now_ms) const {
    const std::uint64_t elapsed = now_ms > started_ms_ ? now_ms - started_ms_ : 0;
    return elapsed < RunWatchBounds::kMaxWallMs;
}

std::optional<ipc::IpcRequest> RunAndWatch::next(std::uint64_t now_ms) {
    if (over_) return std::nullopt;
    if (finished_ && !drain_fits(now_ms)) {
        over_ = true;
        return std::nullopt;
    }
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
        auto text = sorted_record_text(*status);
        if (!text) {
            write_failure_ = std::move(text.error());
            over_ = true;
            return;
        }
        state_ = member_text(*text, "state");
        exit_code_ = member_text(*text, "exit_code");
        receipt_ = member_text(*text, "receipt");
        finished_ = status->state == core::JobState::Exited || status->state == core::JobState::Cancelled ||
                    status->state == core::JobState::Failed;
        status_next_ = false;
        return;
    }
    if (const auto* wait = std::get_if<ipc::BucketWaitResponse>(&reply)) {
        cursor_ = wait->next_cursor;
        for (const auto& event : wait->events) {
            // Only rule signals count; the daemon's own lifecycle events carry no rule.
            if (!event.rule) continue;
            if (signals_.size() >= bounds_.signal_cap) {
                left_behind_ = true;
                continue;
            }
            auto text = sorted_record_text(event);
            if (!text) {
                write_failure_ = std::move(text.error());
                over_ = true;
                return;
            }
            signals_.push_back(std::move(*text));
        }
        if (!finished_) {
            status_next_ = true;
            if (signals_.size() >= bounds_.signal_cap) over_ = true;
            return;
        }
        // The job has ended: its bucket is drained page after page (a page is cut to fit its frame)
        // until one comes back empty, or a signal is found that the cap leaves behind.
        if (wait->events.empty()) {
            drained_ = true;
            over_ = true;
        }
        if (left_behind_) over_ = true;
    }
}

Answer RunAndWatch::result() const {
    if (write_failure_) return std::unexpected(*write_failure_);
    // The keys in ascending order, as every result has them.
    std::string buffer;
    buffer.reserve(256);
    json::Writer writer(json::WriteOptions{}, std::move(buffer));
    writer.begin_object();
    writer.key("bucket_id");
    writer.string(bucket_id_.to_string());
    writer.key("complete");
    writer.boolean(complete());
    writer.key("exit_code");
    writer.raw(exit_code_);
    writer.key("job_id");
    writer.string(job_id_.to_string());
    writer.key("receipt");
    writer.raw(signals_.empty() ? receipt_ : std::string_view("null"));
    writer.key("signal_count");
    writer.unsigned_integer(signals_.size());
    writer.key("signals");
    writer.begin_array();
    for (const std::string& signal : signals_) writer.raw(signal);
    writer.end_array();
    writer.key("state");
    writer.raw(state_);
    writer.key("wait_exhausted");
    writer.boolean(!complete());
    writer.end_object();
    return writer.take();
}

}  // namespace cw::mcp::tools
