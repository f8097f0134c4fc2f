#include "core/job.h"

#include <mutex>

#include <fmt/format.h>

#include "platform/saturating.h"

namespace cw::core {
namespace {

// Debug quoting of a text: a backslash before '"' and '\', \t \r \n \0 by name, other control
// characters as \u{hex}.
std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", byte);
                } else if (byte == 0xc2 && i + 1 < text.size() &&
                           static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
                    // C1 controls U+0080..U+009F are not printable either.
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
                    ++i;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace

std::string exit_event_program_name(const std::vector<std::string>& argv) {
    static constexpr std::string_view unknown = "<unknown>";
    if (argv.empty()) return std::string(unknown);
    std::string_view path = argv.front();
    // A drive prefix such as "C:" is a component of its own, never a name.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
        path.remove_prefix(2);
    }
    std::string_view last;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(start, end - start);
        if (!component.empty() && component != ".") last = component;
        start = end + 1;
    }
    if (last.empty() || last == "..") return std::string(unknown);
    return std::string(last);
}

PendingEvent exit_event(const JobLaunch& launch, const JobExit& exit, bool failed, Timestamp started_at,
                        Timestamp now) {
    PendingEvent event;
    CaptureMap captures;
    if (exit.exit_code) captures.insert_or_assign("exit_code", std::to_string(*exit.exit_code));
    if (exit.signal) captures.insert_or_assign("signal", *exit.signal);
    captures.insert_or_assign("duration_ms", std::to_string(exit.duration_ms));

    const std::string description =
        fmt::format("program={} argc={}", exit_event_program_name(launch.argv), launch.argv.size());
    if (!failed) {
        event.summary = fmt::format("command exited cleanly: {} (dur_ms={})", description, exit.duration_ms);
    } else {
        const std::string code = exit.exit_code ? fmt::format("Some({})", *exit.exit_code) : "None";
        const std::string signal = exit.signal ? fmt::format("Some({})", debug_quote(*exit.signal)) : "None";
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
    std::unique_lock lock(mutex_);
    jobs_.insert_or_assign(id, std::move(record));
    return id;
}

void JobTable::mark_running(const JobId& job_id) {
    std::unique_lock lock(mutex_);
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
    const Timestamp now = clock_();
    {
        std::unique_lock lock(mutex_);
        auto it = jobs_.find(job_id);
        if (it == jobs_.end()) return std::nullopt;
        JobRecord& record = it->second;
        record.ended_at = now;
        exit.duration_ms = duration_ms_between(record.started_at, now);
        if (cancelled) {
            record.state = JobState::Cancelled;
            exit.signal = "CANCELLED";
        } else {
            failed = !(exit_code && *exit_code == 0 && !signal);
            record.state = failed ? JobState::Failed : JobState::Exited;
            exit.exit_code = exit_code;
            exit.signal = std::move(signal);
        }
        record.exit = exit;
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
