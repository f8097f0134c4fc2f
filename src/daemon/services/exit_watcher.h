#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/ids.h"
#include "core/job.h"
#include "daemon/services/bucket_router.h"
#include "daemon/services/live_jobs.h"
#include "probes/pipeline.h"
#include "probes/process.h"
#include "store/audit_sink.h"

namespace cw::daemon {

/// Records how one command job ended, once its process probe has finished: the job table (exit code or
/// failure text, duration), the exit event in the job's bucket, the final counters and, for a job that
/// produced no events, a receipt with its last lines in the live entry, and one "command_exit" row.
/// Holds shared references only, so it can run after the runtime that started it is gone.
struct ExitWatcher {
    core::JobId job_id;
    core::BucketId bucket_id;
    core::ProbeId probe_id;
    std::vector<std::string> argv;
    std::string profile_name;
    std::shared_ptr<Router> router;
    std::shared_ptr<core::JobTable> jobs;
    std::shared_ptr<LiveJobs> live;
    std::shared_ptr<core::ContextRings> contexts;
    std::shared_ptr<store::AuditSink> audit;
    std::shared_ptr<probes::SharedCounters<probes::ProbeCounters>> counters;

    /// Hands its audit rows to the store without waiting for them; runs on a probe thread.
    void record(const probes::process::ProcessOutcome& outcome) const;
};

/// The receipt's tail: at most 5 lines and 4096 bytes.
inline constexpr std::uint64_t kReceiptTailLines = 5;
inline constexpr std::uint64_t kReceiptTailBytes = 4096;

}  // namespace cw::daemon
