/*
 * Handles the command runtime's work apart from starting jobs: ending watched jobs at shutdown,
 * status snapshots, probe listings and audit rows. Two shared maps hold the jobs. The live-job map
 * keeps each job's counters, receipt, slot and inline rules. The watcher map, guarded by its
 * mutex, keeps each watched job's probe handle, pidfd and pid. A snapshot joins a live job's
 * counters to its job-table record, and that record alone decides whether the job exists. Each
 * shutdown step sets the aborted flag before it signals.
 */
#include "daemon/services/command_runtime.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "daemon/services/command_watchers.h"
#include "daemon/services/runtime_audit.h"
#include "ipc/response_probe.h"

namespace cw::daemon {

namespace {

// Maps a status's job state to a probe liveness; Exited with no exit code reads as exit code 0.
core::Liveness liveness_of(const cw::ipc::CommandStatusResponse& status) {
    switch (status.state) {
        case core::JobState::Starting:
            return {core::Liveness::Starting{}};
        case core::JobState::Running:
            return {core::Liveness::Running{}};
        case core::JobState::Exited:
            return {core::Liveness::Exited{status.exit_code.value_or(0)}};
        case core::JobState::Cancelled:
            return {core::Liveness::Cancelled{}};
        case core::JobState::Failed:
            break;
    }
    // Reached for Failed and for any state the switch does not name; the optional exit code and
    // signal pass through unchanged.
    return {core::Liveness::Failed{status.exit_code, status.signal}};
}

}  // namespace

// profile_name_ reads members_, not the moved-from argument; this works because members_ is
// declared first and so is initialised first.
CommandRuntime::CommandRuntime(RuntimeMembers members)
    : members_(std::move(members)),
      profile_name_(profile_config_word(members_.policy.profile)),
      live_(std::make_shared<LiveJobs>()),
      watchers_(std::make_shared<Watchers>()) {}

CommandRuntime::~CommandRuntime() {
    // Only jobs started after the shutdown steps are left here. Their handles' cancellation runs on the
    // probe threads, which may stop before it does, so the children are killed here first.
    watchers_->aborted.store(true, std::memory_order_release);
    // The map is swapped out under the lock and signalled outside it, so the watcher mutex is not
    // held while the groups are killed.
    std::unordered_map<core::JobId, WatchedJob> jobs;
    {
        std::lock_guard lock(watchers_->mutex);
        jobs.swap(watchers_->jobs);
    }
    for (const auto& [job_id, job] : jobs) job.signal(SIGKILL);
    jobs.clear();
}

WatchedJob WatchedJob::of(probes::process::ProcessProbeHandle handle) {
    const auto pid = static_cast<pid_t>(handle.pid());
    // pidfd_open ties the fd to this exact process; if it fails, the fd holds -1.
    platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return WatchedJob{std::move(handle), std::move(pidfd), pid};
}

void WatchedJob::signal(int number) const {
    // With a pid of 0, kill(-pid) would reach the daemon's own process group, so such a job is
    // never signalled.
    if (!pidfd || pid <= 0) return;
    // Signal 0 through the pidfd proves the pid is still this job's before its group is signalled;
    // the leader then gets the signal once, from the group.
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) != 0) return;
    ::kill(-pid, number);
}

// Returns the size of the map, which also counts jobs whose signal was skipped because their pidfd
// was missing or its check failed.
std::size_t CommandRuntime::Watchers::signal_all(int number) const {
    std::lock_guard lock(mutex);
    for (const auto& [job_id, job] : jobs) job.signal(number);
    return jobs.size();
}

std::size_t CommandRuntime::terminate_running() {
    // The flag is stored before SIGTERM goes out, so it is already set for any job that exits
    // because of this signal.
    watchers_->aborted.store(true, std::memory_order_release);
    return watchers_->signal_all(SIGTERM);
}

std::size_t CommandRuntime::kill_running() {
    watchers_->aborted.store(true, std::memory_order_release);
    const std::size_t signalled = watchers_->signal_all(SIGKILL);
    // The probes stop reading and reap; a child that escaped its group's signal is killed there too.
    std::lock_guard lock(watchers_->mutex);
    for (auto& [job_id, job] : watchers_->jobs) job.handle.cancel();
    return signalled;
}

// audit hands the row off with submit_runtime_audit; audit_stored below uses record_runtime_audit,
// the variant that waits for the store's answer.
void CommandRuntime::audit(std::string action, std::string subject, std::string decision,
                           std::optional<std::string> reason, std::optional<std::string> metadata) const {
    submit_runtime_audit(*members_.audit, "command_runtime", profile_name_, std::move(action),
                         std::move(subject), std::move(decision), std::move(reason), std::move(metadata));
}

void CommandRuntime::audit_stored(std::string action, std::string subject, std::string decision,
                                  std::optional<std::string> reason,
                                  std::optional<std::string> metadata) const {
    record_runtime_audit(*members_.audit, "command_runtime", profile_name_, std::move(action),
                         std::move(subject), std::move(decision), std::move(reason), std::move(metadata));
}

std::expected<cw::ipc::CommandStatusResponse, CommandRuntimeError> CommandRuntime::job_snapshot(
    const core::JobId& job_id) const {
    // The job table decides existence: a job absent there is UnknownJob even if the live map still
    // has it.
    auto record = members_.jobs->get(job_id);
    if (!record) return std::unexpected(CommandRuntimeError{CommandRuntimeError::UnknownJob{job_id}});
    cw::ipc::CommandStatusResponse status;
    status.job_id = job_id;
    status.bucket_id = record->bucket_id;
    status.probe_id = record->probe_id;
    status.state = record->state;
    // Counters and receipt are copied inside the live map's read; a job missing from that map
    // leaves these fields as the response was built.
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

std::vector<cw::ipc::ProbeListEntry> CommandRuntime::probe_entries() const {
    std::vector<cw::ipc::ProbeListEntry> entries;
    for (const auto& ids : live_ids()) {
        cw::ipc::ProbeListEntry entry;
        entry.kind = cw::ipc::ProbeKind::Command;
        entry.job_id = ids.job_id;
        entry.bucket_id = ids.bucket_id;
        entry.probe_id = ids.probe_id;
        // Running stays as the liveness when the snapshot fails, that is, when the job table has
        // no record for a live job.
        entry.liveness = {core::Liveness::Running{}};
        if (auto status = job_snapshot(ids.job_id)) {
            entry.frames_total = status->frames_total;
            entry.events_emitted = status->events_emitted;
            entry.frames_suppressed = status->frames_suppressed;
            entry.frames_suppressed_progress = status->frames_suppressed_progress;
            entry.frames_suppressed_dedupe = status->frames_suppressed_dedupe;
            entry.liveness = liveness_of(*status);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::size_t CommandRuntime::watching() const {
    std::lock_guard lock(watchers_->mutex);
    return watchers_->jobs.size();
}

// Targets are gathered first, so rebind_targets and its audit callback run only after the live-map
// traversal has returned.
RebindReport CommandRuntime::sifter_rebind(const core::ActivationScope& scope) {
    std::vector<RebindTarget> targets;
    live_->for_each([&](const core::JobId& job_id, const LiveCommandJob& job) {
        if (scope_selects(scope, job_id, job.bucket_id, job.probe_id)) {
            targets.push_back({job_id, job.bucket_id, job.probe_id, job.slot, job.inline_rules});
        }
    });
    return rebind_targets(targets, scope, *members_.active_rules, *members_.compiled,
                          [this](std::string subject, std::string decision, std::optional<std::string> reason,
                                 std::optional<std::string> metadata) {
                              audit("command_sifter_rebind", std::move(subject), std::move(decision),
                                    std::move(reason), std::move(metadata));
                          });
}

}  // namespace cw::daemon
