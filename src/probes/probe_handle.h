#pragma once

#include <functional>
#include <memory>

#include "core/ids.h"
#include "probes/outcome.h"
#include "probes/pipeline.h"

namespace cw::probes {

/// A probe's task as its handle sees it: something that can be told to stop.
class ProbeTask {
  public:
    virtual ~ProbeTask() = default;
    /// Stops the task at its next check; it then sets its outcome. Thread-safe.
    virtual void cancel() = 0;
};

/// What both probe handles share: the task, its outcome (taken once, by `wait` or `async_wait`; a second
/// attempt gets the error's `cancelled()` at once), the counters and the probe id. Destroying the handle,
/// like `cancel`, stops a task that has not ended. Thread-safe.
template <class Outcome, class Counters>
class ProbeHandle {
  public:
    ProbeHandle(ProbeHandle&&) noexcept = default;
    ProbeHandle& operator=(ProbeHandle&& other) noexcept {
        if (this != &other) {
            cancel();
            task_ = std::move(other.task_);
            outcome_ = std::move(other.outcome_);
            counters_ = std::move(other.counters_);
            probe_id_ = other.probe_id_;
        }
        return *this;
    }
    ~ProbeHandle() { cancel(); }

    void cancel() {
        if (task_ && outcome_ && !outcome_->is_set()) task_->cancel();
    }

    const std::shared_ptr<SharedCounters<Counters>>& counters() const noexcept { return counters_; }
    const core::ProbeId& probe_id() const noexcept { return probe_id_; }

    /// Blocks until the task ends. Must not be called from the thread that runs a single-threaded
    /// io_context of the probe.
    Outcome wait() {
        if (!outcome_) return cancelled();
        auto outcome = outcome_->take();
        if (!outcome) return cancelled();
        return *outcome;
    }

    /// Calls `done` with the outcome when the task ends (at once if it has), on the task's thread.
    void async_wait(std::function<void(Outcome)> done) {
        if (!outcome_ || !outcome_->take_async(done)) done(cancelled());
    }

  protected:
    ProbeHandle() = default;

    static Outcome cancelled() { return std::unexpected(Outcome::error_type::cancelled()); }

    std::shared_ptr<ProbeTask> task_;
    std::shared_ptr<TaskOutcome<Outcome>> outcome_;
    std::shared_ptr<SharedCounters<Counters>> counters_;
    core::ProbeId probe_id_;
};

}  // namespace cw::probes
