/*
 * Builds and tears down the command runtime and answers read-only questions about its jobs. Job
 * records come from the jobs store, live counters from the shared `LiveJobs` table, and watcher
 * handles from the `Watchers` map under its mutex. `job_snapshot` merges a stored record with the
 * live counters, `live_ids` and `watching` only read, and `audit` writes one row tagged with the
 * profile name and this runtime as actor.
 */
#include "daemon/command_runtime.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "daemon/command_watchers.h"

namespace cw::daemon {

CommandRuntime::CommandRuntime(RuntimeMembers members)
    : members_(std::move(members)),
      profile_name_(profile_config_word(members_.policy.profile)),
      live_(std::make_shared<LiveJobs>()),
      watchers_(std::make_shared<Watchers>()) {}

CommandRuntime::~CommandRuntime() {
    // The children die with their handles; their watchers find the abort and record nothing.
    watchers_->aborted.store(true, std::memory_order_release);
    std::unordered_map<core::JobId, probes::process::ProcessProbeHandle> handles;
    {
        std::lock_guard lock(watchers_->mutex);
        // Swaps the handles out under the lock and destroys them after it is released, so no
        // handle is destroyed while the mutex is held.
        handles.swap(watchers_->handles);
    }
    handles.clear();
}

void CommandRuntime::audit(std::string action, std::string subject, std::string decision,
                           std::optional<std::string> reason, std::optional<std::string> metadata) const {
    store::NewAuditRecord row;
    row.action = std::move(action);
    row.subject = std::move(subject);
    row.decision = std::move(decision);
    row.profile = profile_name_;
    row.reason = std::move(reason);
    row.actor = "command_runtime";
    row.metadata_json = std::move(metadata);
    (void)members_.audit->record(row);
}

std::expected<cw::ipc::CommandStatusResponse, CommandRuntimeError> CommandRuntime::job_snapshot(
    const core::JobId& job_id) const {
    auto record = members_.jobs->get(job_id);
    // Only the jobs store decides whether a job exists; the live table is not consulted for that.
    if (!record) return std::unexpected(CommandRuntimeError{CommandRuntimeError::UnknownJob{job_id}});
    cw::ipc::CommandStatusResponse status;
    status.job_id = job_id;
    status.bucket_id = record->bucket_id;
    status.probe_id = record->probe_id;
    status.state = record->state;
    // Counters and receipt are filled only while the job is still in the live table; otherwise
    // they keep the response's defaults.
    live_->read(job_id, [&](const LiveCommandJob& job) {
        status.frames_total = job.counters.frames_total;
        status.frames_stdout = job.counters.frames_stdout;
        status.frames_stderr = job.counters.frames_stderr;
        status.bytes_total = job.counters.bytes_total;
        status.events_emitted = job.counters.events_emitted;
        status.frames_suppressed = job.counters.frames_suppressed;
        status.frames_suppressed_progress = job.counters.frames_suppressed_progress;
        status.frames_suppressed_dedupe = job.counters.frames_suppressed_dedupe;
        status.receipt = job.receipt;
    });
    // Exit code, signal and duration are set only once the stored record has an exit.
    if (record->exit) {
        status.exit_code = record->exit->exit_code;
        status.signal = record->exit->signal;
        status.duration_ms = record->exit->duration_ms;
    }
    return status;
}

std::vector<LiveJobIds> CommandRuntime::live_ids() const {
    std::vector<LiveJobIds> ids;
    live_->for_each([&](const core::JobId& job_id, const LiveCommandJob& job) {
        ids.push_back({job_id, job.bucket_id, job.probe_id});
    });
    return ids;
}

std::size_t CommandRuntime::watching() const {
    std::lock_guard lock(watchers_->mutex);
    return watchers_->handles.size();
}

}  // namespace cw::daemon
