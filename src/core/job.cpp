/*
 * Keeps the table of jobs and builds the event announcing each job's end. A record enters through
 * `insert` with its start time read from the clock, may move from starting to running, counts its
 * events, and ends through `finish` or `finish_without_code`. Both share one helper that stamps
 * the end and state under the exclusive lock, copies the launch fields out, and builds the event
 * from that copy after unlocking. The event's program name comes from argv[0], read by Windows
 * path rules with the prefix helpers in the anonymous namespace.
 */
#include "core/job.h"

#include <mutex>

#include <fmt/format.h>

#include "core/debug_text.h"
#include "platform/saturating.h"

namespace cw::core {
namespace {

bool is_separator(char c) noexcept {
    return c == '/' || c == '\\';
}

bool starts_with_drive(std::string_view path) noexcept {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
}

// Drops the component at the front of `path` (up to the next separator) and returns it.
std::string_view take_component(std::string_view& path, bool backslash_only) noexcept {
    const std::size_t end = backslash_only ? path.find('\\') : path.find_first_of("/\\");
    const std::string_view component = path.substr(0, end);
    path.remove_prefix(end == std::string_view::npos ? path.size() : end);
    return component;
}

// Removes a Windows path prefix (a drive "C:", a share "\\server\share", a device "\\.\COM1" or a
// verbatim "\\?\..." prefix), which is never a file name. True for a verbatim path, whose
// components are split at backslashes only and where "." is a component of its own.
bool strip_prefix(std::string_view& path) noexcept {
    // Anything that does not start with two separators can carry only a drive prefix, so "C:x.exe"
    // keeps "x.exe".
    if (path.size() < 2 || !is_separator(path[0]) || !is_separator(path[1])) {
        if (starts_with_drive(path)) path.remove_prefix(2);
        return false;
    }
    std::string_view rest = path.substr(2);
    // Verbatim form: for "\\?\UNC\srv\shr\x" the steps drop server and share and leave "\x". A
    // drive is dropped only when a backslash or the end follows it, and any other verbatim form
    // loses its first component.
    if (path.starts_with("\\\\?\\")) {
        rest.remove_prefix(2);
        if (rest.starts_with("UNC\\")) {
            rest.remove_prefix(4);
            take_component(rest, true);
            if (!rest.empty()) rest.remove_prefix(1);
            take_component(rest, true);
        } else if (starts_with_drive(rest) && (rest.size() == 2 || rest[2] == '\\')) {
            rest.remove_prefix(2);
        } else {
            take_component(rest, true);
        }
        path = rest;
        return true;
    }
    // Device form: "\\.\COM1" drops "." and the device name and leaves nothing, so the program
    // name becomes "<unknown>".
    if (rest.size() >= 2 && rest[0] == '.' && is_separator(rest[1])) {
        rest.remove_prefix(2);
        take_component(rest, false);
        path = rest;
        return false;
    }
    // Share form: "\\srv\shr\x.exe" leaves "\x.exe".
    const std::string_view server = take_component(rest, false);
    if (!rest.empty()) rest.remove_prefix(1);
    const std::string_view share = take_component(rest, false);
    // "\\server" alone, or "\\\\x", is no prefix: its parts are ordinary components.
    if (!server.empty() && !share.empty()) path = rest;
    return false;
}

}  // namespace

std::string exit_event_program_name(const std::vector<std::string>& argv) {
    static constexpr std::string_view unknown = "<unknown>";
    if (argv.empty()) return std::string(unknown);
    std::string_view path = argv.front();
    const bool verbatim = strip_prefix(path);
    std::string_view last;
    bool last_is_name = false;
    // Leading separators are skipped one at a time, so a run such as "a//b" yields no empty
    // component. Inside a verbatim path only backslashes separate.
    while (!path.empty()) {
        if (path.front() == '\\' || (!verbatim && path.front() == '/')) {
            path.remove_prefix(1);
            continue;
        }
        const std::string_view component = take_component(path, verbatim);
        // Outside verbatim paths "." is skipped and the previous name stands, so "tools\." gives
        // "tools". In a verbatim path "." becomes the last component and yields "<unknown>".
        if (component == "." && !verbatim) continue;
        last = component;
        last_is_name = component != "." && component != "..";
    }
    // Empty when the prefix was the whole path, as with "C:" or "\\.\COM1".
    if (!last_is_name || last.empty()) return std::string(unknown);
    return std::string(last);
}

PendingEvent exit_event(const JobLaunch& launch, const JobExit& exit, bool failed, Timestamp started_at,
                        Timestamp now) {
    PendingEvent event;
    CaptureMap captures;
    // Captures are strings, and an absent code or signal leaves its key out.
    if (exit.exit_code) captures.insert_or_assign("exit_code", std::to_string(*exit.exit_code));
    if (exit.signal) captures.insert_or_assign("signal", *exit.signal);
    captures.insert_or_assign("duration_ms", std::to_string(exit.duration_ms));

    const std::string description =
        fmt::format("program={} argc={}", exit_event_program_name(launch.argv), launch.argv.size());
    if (!failed) {
        event.summary = fmt::format("command exited cleanly: {} (dur_ms={})", description, exit.duration_ms);
    } else {
        // The code is written as "Some(n)" or "None", so a missing code stays distinct from any
        // number.
        const std::string code = exit.exit_code ? fmt::format("Some({})", *exit.exit_code) : "None";
        const std::string signal = debug_optional(exit.signal);
        event.summary = fmt::format("command failed: {} (exit={}, signal={}, dur_ms={})", description, code,
                                    signal, exit.duration_ms);
        event.pointer_unavailable_reason = std::string(EXIT_EVENT_POINTER_REASON);
    }
    event.kind = failed ? "command_failed" : "command_exited";
    event.severity = failed ? Severity::Critical : Severity::Low;
    event.captures = std::move(captures);
    event.count = 1;
    event.suppressed = false;
    event.timestamp = now;
    event.first_seen = started_at;
    // A sum past the representable range cannot come from a measured duration; keep the start then.
    event.last_seen = started_at.checked_add_millis(exit.duration_ms).value_or(started_at);
    event.source = EventSource{launch.probe_id, SourceType::Process, Stream::Meta, launch.job_id};
    event.bucket_id = launch.bucket_id;
    return event;
}

JobTable::JobTable(Clock clock) : clock_(std::move(clock)) {}

JobId JobTable::insert(JobLaunch launch) {
    const JobId id = launch.job_id;
    JobRecord record;
    record.argv = std::move(launch.argv);
    record.job_id = launch.job_id;
    record.bucket_id = launch.bucket_id;
    record.probe_id = launch.probe_id;
    record.grace_secs = launch.grace_secs;
    record.started_at = clock_();
    // The clock is read before locking, so the lock covers only the map update.
    std::unique_lock lock(mutex_);
    jobs_.insert_or_assign(id, std::move(record));
    return id;
}

void JobTable::mark_running(const JobId& job_id) {
    std::unique_lock lock(mutex_);
    // Only the starting state moves, so a call after the job finished leaves its end state intact.
    if (auto it = jobs_.find(job_id); it != jobs_.end() && it->second.state == JobState::Starting) {
        it->second.state = JobState::Running;
    }
}

void JobTable::increment_events(const JobId& job_id) {
    std::unique_lock lock(mutex_);
    if (auto it = jobs_.find(job_id); it != jobs_.end()) {
        it->second.events_emitted = platform::saturating_add<std::uint64_t>(it->second.events_emitted, 1);
    }
}

std::optional<JobRecord> JobTable::get(const JobId& job_id) const {
    std::shared_lock lock(mutex_);
    // The record is copied out under the shared lock, so the caller's copy stays fixed while the
    // table keeps changing.
    if (auto it = jobs_.find(job_id); it != jobs_.end()) return it->second;
    return std::nullopt;
}

std::optional<PendingEvent> JobTable::finish_locked_then_build(const JobId& job_id,
                                                               std::optional<std::int32_t> exit_code,
                                                               std::optional<std::string> signal,
                                                               bool cancelled) {
    JobLaunch launch;
    JobExit exit;
    Timestamp started_at;
    bool failed = true;
    // This reading is the recorded end and the duration's end point. The event's own timestamp is
    // read again after the lock is released, so it can be slightly later.
    const Timestamp now = clock_();
    {
        std::unique_lock lock(mutex_);
        auto it = jobs_.find(job_id);
        // Unknown id: nothing is changed and no event is built.
        if (it == jobs_.end()) return std::nullopt;
        JobRecord& record = it->second;
        record.ended_at = now;
        exit.duration_ms = duration_ms_between(record.started_at, now);
        // A cancelled end keeps `failed` true, so its event is "command_failed" at critical
        // severity with signal "CANCELLED".
        if (cancelled) {
            record.state = JobState::Cancelled;
            exit.signal = "CANCELLED";
        } else {
            // Clean only for code 0 with no signal. Code 0 with signal "TERM", code 1, or no code
            // at all each count as failed.
            failed = !(exit_code && *exit_code == 0 && !signal);
            record.state = failed ? JobState::Failed : JobState::Exited;
            exit.exit_code = exit_code;
            exit.signal = std::move(signal);
        }
        record.exit = exit;
        // The fields are copied while locked, so `exit_event` works on the copy outside the lock
        // and a later `insert` with this id cannot change it mid-build.
        launch = JobLaunch{record.argv, record.job_id, record.bucket_id, record.probe_id, record.grace_secs};
        started_at = record.started_at;
    }
    return exit_event(launch, exit, failed, started_at, clock_());
}

std::optional<PendingEvent> JobTable::finish(const JobId& job_id, std::optional<std::int32_t> exit_code,
                                             std::optional<std::string> signal) {
    return finish_locked_then_build(job_id, exit_code, std::move(signal), false);
}

std::optional<PendingEvent> JobTable::finish_without_code(const JobId& job_id) {
    return finish_locked_then_build(job_id, std::nullopt, std::nullopt, true);
}

}  // namespace cw::core
