/*
 * Signals processes only through a pidfd, so a signal cannot reach a later process that got the
 * same id. terminate_process holds one pid, has `accept` judge its facts, sends SIGTERM and waits
 * on the pidfd for the end. descendants_of snapshots the process tree from the /proc stat files,
 * and end_processes sends SIGKILL to each marked process whose start time still matches.
 */
#include "supervisor/terminate.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "supervisor/process.h"

namespace cw::supervisor {
namespace {

int pidfd_send(int pidfd, int signal) {
    // A null siginfo and zero flags make this act like kill(2) on the process the pidfd holds.
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

/// The parent and the start time of a process from its /proc/<pid>/stat text.
struct StatFacts {
    std::uint32_t parent = 0;
    std::uint64_t start_ticks = 0;
};

std::optional<StatFacts> stat_facts(std::uint32_t pid, platform::System& system) {
    auto text = system.read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    // cutime cstime priority nice threads itrealvalue starttime ..."; comm may hold anything but the
    // last ')' ends it.
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    const auto fields = blank_separated_words(std::string_view(*text).substr(close + 1));
    if (fields.size() < 20) return std::nullopt;
    StatFacts facts;
    const auto parse = [](std::string_view field, auto& out) {
        return std::from_chars(field.data(), field.data() + field.size(), out).ec == std::errc();
    };
    // After the ')' the fields count from state at index 0, so ppid is index 1 and starttime, the
    // 22nd stat field, is index 19.
    if (!parse(fields[1], facts.parent) || !parse(fields[19], facts.start_ticks)) return std::nullopt;
    return facts;
}

}  // namespace

std::vector<ProcessMark> descendants_of(std::uint32_t pid, platform::System& system) {
    std::vector<ProcessMark> found;
    auto pids = system.list_pids();
    if (!pids) return found;
    std::multimap<std::uint32_t, ProcessMark> children;
    for (std::uint32_t each : *pids) {
        // A process that ends between the listing and this read, or whose stat does not parse, is
        // left out.
        if (auto facts = stat_facts(each, system))
            children.emplace(facts->parent, ProcessMark{each, facts->start_ticks});
    }
    // A depth-first walk with an explicit stack: pid 10 with child 11, which has child 12, yields
    // 11 and then 12.
    std::vector<std::uint32_t> parents{pid};
    while (!parents.empty()) {
        const std::uint32_t parent = parents.back();
        parents.pop_back();
        auto [from, to] = children.equal_range(parent);
        for (auto it = from; it != to; ++it) {
            found.push_back(it->second);
            parents.push_back(it->second.pid);
        }
    }
    return found;
}

EndedProcesses end_processes(const std::vector<ProcessMark>& marks, platform::System& system) {
    EndedProcesses result;
    for (const ProcessMark& mark : marks) {
        if (mark.pid == 0 || mark.pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
            continue;
        platform::UniqueFd pidfd(
            static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(mark.pid), 0)));
        if (!pidfd) {
            // ESRCH means the process has already ended, so it lands in neither list.
            if (errno != ESRCH) result.left.push_back(mark.pid);
            continue;
        }
        // Read while held: the same start time means the same process.
        const auto facts = stat_facts(mark.pid, system);
        // A different start time means the id now names another process, which is left alone and
        // unreported.
        if (!facts || facts->start_ticks != mark.start_ticks) continue;
        if (pidfd_send(pidfd.get(), SIGKILL) == 0) {
            result.ended.push_back(mark.pid);
        } else if (errno != ESRCH) {
            result.left.push_back(mark.pid);
        }
    }
    return result;
}

std::expected<platform::KillResult, platform::OsError> terminate_process(
    std::uint32_t pid, const std::function<bool(const platform::ProcessFacts&)>& accept,
    std::chrono::milliseconds wait_for_exit, platform::System& system) {
    using platform::KillResult;
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        return KillResult::Refused;
    }
    platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (!pidfd) {
        if (errno == ESRCH) return KillResult::Refused;
        return std::unexpected(platform::OsError::last());
    }
    auto facts = system.process_facts(pid);
    // Still alive through the pidfd after the facts were read: they are the held process's.
    if (!facts || pidfd_send(pidfd.get(), 0) != 0 || !accept(*facts)) return KillResult::Refused;
    if (pidfd_send(pidfd.get(), SIGTERM) != 0) {
        if (errno == ESRCH) return KillResult::Refused;
        return std::unexpected(platform::OsError::last());
    }
    // A pidfd becomes readable when its process ends, so waiting for POLLIN is the wait for the
    // exit.
    pollfd ready{pidfd.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + wait_for_exit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is recomputed each round and clamped at zero, so an EINTR retry never
        // stretches the deadline, and a deadline already past gives one poll that does not block.
        const int timeout = static_cast<int>(
            std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, std::numeric_limits<int>::max()));
        const int rc = ::poll(&ready, 1, timeout);
        if (rc > 0) return KillResult::Exited;
        if (rc == 0) return KillResult::Signalled;
        if (errno != EINTR) return std::unexpected(platform::OsError::last());
    }
}

}  // namespace cw::supervisor
