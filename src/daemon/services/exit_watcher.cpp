/*
 * Records how one command job ended. One counters snapshot is written into the live entry,
 * together with a receipt when the job emitted no events. The job is then closed in the job table,
 * the resulting exit event is appended to the job's bucket, and the live counters are rewritten
 * with that event counted. Last, one audit row is submitted.
 */
#include "daemon/services/exit_watcher.h"

#include <fmt/format.h>

#include "daemon/services/command_audit.h"
#include "daemon/services/probe_sinks.h"
#include "daemon/services/runtime_audit.h"
#include "platform/saturating.h"

namespace cw::daemon {

namespace {

// `lines_suppressed` is the probe's total frame count. The tail is taken from the probe's context
// ring. When no tail exists, the receipt carries only the exit code and that count.
// `tail_incomplete` is set when frames were evicted or bytes were cut to fit the tail limits.
cw::ipc::CommandReceipt receipt_of(const core::ContextRings& contexts, const core::ProbeId& probe_id,
                                   std::optional<std::int32_t> exit_code, std::uint64_t frames_total) {
    cw::ipc::CommandReceipt receipt;
    receipt.exit_code = exit_code;
    receipt.lines_suppressed = frames_total;
    if (auto tail = contexts.tail(probe_id, kReceiptTailLines, kReceiptTailBytes)) {
        receipt.tail = std::move(tail->lines);
        receipt.tail_incomplete = tail->evicted_frames > 0 || tail->bytes_truncated;
    }
    return receipt;
}

}  // namespace

void ExitWatcher::record(const probes::process::ProcessOutcome& outcome) const {
    const auto counted = counters->snapshot();

    std::optional<std::int32_t> exit_code;
    if (outcome) exit_code = static_cast<std::int32_t>(*outcome);
    // The counters go in before the job is marked ended, so no status shows an ended job without them.
    std::optional<cw::ipc::CommandReceipt> receipt;
    // A receipt is built only for a job whose pipeline emitted no events; jobs that did emit
    // events get no receipt.
    if (counted.events_emitted == 0)
        receipt = receipt_of(*contexts, probe_id, exit_code, counted.frames_total);
    live->update(job_id, [&](LiveCommandJob& job) {
        job.counters = counted;
        if (receipt) job.receipt = std::move(*receipt);
    });

    std::optional<core::PendingEvent> exit_event;
    // There are three endings. A process outcome gives its exit code; a cancelled probe finishes
    // without a code; any other probe error finishes with no code and an "error:" text.
    if (outcome) {
        exit_event = jobs->finish(job_id, exit_code, std::nullopt);
    } else if (outcome.error().code == probes::ProbeError::Code::Cancelled) {
        exit_event = jobs->finish_without_code(job_id);
    } else {
        exit_event = jobs->finish(job_id, std::nullopt, "error:" + outcome.error().display());
    }

    auto final_counters = counted;
    // "no draft" stays when `finish` returns no event or returns a kind other than the two tested.
    // The reason is cleared for a clean exit and carries the summary for a failing one.
    std::optional<std::string> reason = "no draft";
    if (exit_event) {
        if (exit_event->kind == "command_exited") {
            reason.reset();
        } else if (exit_event->kind == "command_failed") {
            reason = fmt::format("nonzero exit: {}", exit_event->summary);
        }
        exit_event->bucket_id = bucket_id;
        // `events_emitted` is raised only when the append succeeds. The addition saturates, so a
        // counter already at the maximum stays there.
        if (append_through(*router, std::move(*exit_event))) {
            jobs->increment_events(job_id);
            final_counters.events_emitted =
                platform::saturating_add<std::uint64_t>(final_counters.events_emitted, 1);
        }
    }
    // This second write makes the live counters include the exit event just appended. The first
    // write, which came before `finish`, could not include it.
    live->update(job_id, [&](LiveCommandJob& job) { job.counters = final_counters; });

    submit_runtime_audit(*audit, "command_runtime", profile_name, "command_exit", job_id.to_string(), "info",
                         std::move(reason), command::argv_metadata(argv));
}

}  // namespace cw::daemon
