#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/event.h"
#include "core/ids.h"
#include "core/time.h"

namespace cw::core {

/// The life state of a job; the names are also its wire words.
enum class JobState : std::uint8_t { Starting = 0, Running, Exited, Cancelled, Failed };

inline constexpr std::array<std::string_view, 5> JOB_STATE_NAMES = {"starting", "running", "exited",
                                                                    "cancelled", "failed"};

/// What the caller hands over at insert; kept unchanged. A file watch passes the one-element argv
/// "file_watch:<path>" and `grace_secs` 0.
struct JobLaunch {
    std::vector<std::string> argv;
    JobId job_id;
    BucketId bucket_id;
    ProbeId probe_id;
    std::uint64_t grace_secs = 0;
    friend bool operator==(const JobLaunch&, const JobLaunch&) = default;
};

/// How a job ended. `signal` names an end from outside ("CANCELLED" from `finish_without_code`).
struct JobExit {
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> signal;
    std::uint64_t duration_ms = 0;
    friend bool operator==(const JobExit&, const JobExit&) = default;
};

/// One job: the launch fields, timing, counters and state.
struct JobRecord {
    std::vector<std::string> argv;
    JobId job_id;
    BucketId bucket_id;
    ProbeId probe_id;
    std::uint64_t grace_secs = 0;
    std::optional<JobExit> exit;
    Timestamp started_at;
    std::optional<Timestamp> ended_at;
    std::uint64_t events_emitted = 0;
    JobState state = JobState::Starting;
    friend bool operator==(const JobRecord&, const JobRecord&) = default;
};

/// The register of every job (command or file watch) started since the daemon began: a
/// reader-writer lock over a map from `JobId`; `get` shared, everything else exclusive, never held
/// while calling out. No operation fails and nothing removes a record; an unknown id makes the
/// changing operations do nothing and the readers return none. Thread-safe.
class JobTable {
  public:
    explicit JobTable(Clock clock = system_clock());

    /// Stores a new record (`starting`, started now, no exit, 0 events); replaces one with the same id.
    JobId insert(JobLaunch launch);
    /// `starting` becomes `running`; any other state stays.
    void mark_running(const JobId& job_id);
    /// Adds 1 to `events_emitted`, saturating.
    void increment_events(const JobId& job_id);
    /// A complete copy of the record.
    std::optional<JobRecord> get(const JobId& job_id) const;
    /// Records the end: `exited` when the exit code is 0 and there is no signal, else `failed`.
    /// Returns the command-exit event (not stored anywhere), or none for an unknown id.
    std::optional<PendingEvent> finish(const JobId& job_id, std::optional<std::int32_t> exit_code,
                                       std::optional<std::string> signal);
    /// Records a cancelled end (no code, signal "CANCELLED") and returns the failed exit event.
    std::optional<PendingEvent> finish_without_code(const JobId& job_id);

  private:
    std::optional<PendingEvent> finish_locked_then_build(const JobId& job_id,
                                                         std::optional<std::int32_t> exit_code,
                                                         std::optional<std::string> signal, bool cancelled);

    Clock clock_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<JobId, JobRecord> jobs_;
};

/// "synthetic command-exit lifecycle event"
inline constexpr std::string_view EXIT_EVENT_POINTER_REASON = "synthetic command-exit lifecycle event";

/// The file-name part of argv[0] by Windows path rules ("/" and "\" both separate; "." skipped; a
/// drive, share, device or verbatim prefix is never a name), or "<unknown>" when argv is empty or the
/// last component is not an ordinary name (a root, a drive such as "C:", "..", or empty).
std::string exit_event_program_name(const std::vector<std::string>& argv);

/// The command-exit event: kind "command_exited" (low) when clean, "command_failed" (critical,
/// with the synthetic pointer reason) when failed; captures exit_code, signal, duration_ms as
/// present; source process/meta with the job id; first_seen = started_at, last_seen = started_at +
/// duration_ms. `now` is the event's timestamp.
PendingEvent exit_event(const JobLaunch& launch, const JobExit& exit, bool failed, Timestamp started_at,
                        Timestamp now);

}  // namespace cw::core
