/*
 * Finds which process holds the endpoint's flock by matching the lock file's device and inode
 * against /proc/locks, and judges whether that process is the daemon of this state directory
 * through replace::not_daemon_of. watch_silent_daemon then alternates the health probe with a
 * recheck of the holder. It compares the holder's context-switch total at the first unanswered
 * probe with the total once the silence has passed, so only a holder whose threads did not run at
 * all is called Wedged.
 */
#include "supervisor/silent_daemon.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/endpoint.h"
#include "supervisor/probe.h"
#include "supervisor/process.h"

namespace cw::supervisor {
namespace asio = boost::asio;

namespace {

template <typename T>
bool parse_number(std::string_view text, T& out, int base) {
    // Accepts only when the whole text is consumed, so "12x" or an empty field fails instead of
    // yielding 12 or 0.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return error == std::errc() && end == text.data() + text.size();
}

/// "MAJ:MIN:INODE" with the device numbers in hexadecimal, as /proc/locks writes them.
bool names_file(std::string_view text, dev_t device, ino_t inode) {
    const auto first = text.find(':');
    // Without a first colon this search starts at npos and also finds nothing, so the single check
    // below covers both cases.
    const auto second = text.find(':', first == std::string_view::npos ? first : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) return false;
    unsigned int major_number = 0;
    unsigned int minor_number = 0;
    unsigned long long inode_number = 0;
    // Example: device 8:1 and inode 1234 match "08:01:1234"; the device parts are read as
    // hexadecimal and the inode as decimal.
    return parse_number(text.substr(0, first), major_number, 16) &&
           parse_number(text.substr(first + 1, second - first - 1), minor_number, 16) &&
           parse_number(text.substr(second + 1), inode_number, 10) && major_number == major(device) &&
           minor_number == minor(device) && inode_number == inode;
}

asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    boost::system::error_code ignored;
    // An aborted wait ends the pause early instead of throwing.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

std::optional<std::uint32_t> lock_holder_in(std::string_view proc_locks, dev_t device, ino_t inode) {
    while (!proc_locks.empty()) {
        const auto end = proc_locks.find('\n');
        const std::string_view line = proc_locks.substr(0, end);
        // A last line without a newline consumes the whole rest, which ends the loop.
        proc_locks.remove_prefix(end == std::string_view::npos ? proc_locks.size() : end + 1);
        // "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE START END"; a waiter has "->" after "N:".
        const auto words = blank_separated_words(line);
        // A waiter line has "->" as its second word, so this test skips it, as it does POSIX and
        // OFD lock lines.
        if (words.size() < 6 || words[1] != "FLOCK") continue;
        std::uint32_t pid = 0;
        if (names_file(words[5], device, inode) && parse_number(words[4], pid, 10) && pid != 0) return pid;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> lock_holder(const std::filesystem::path& path, platform::System& system) {
    struct stat info {};
    // stat follows links, so the device and inode are those of the file the lock is really on.
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    auto locks = system.read_file("/proc/locks");
    if (!locks) return std::nullopt;
    return lock_holder_in(*locks, info.st_dev, info.st_ino);
}

std::optional<std::filesystem::path> endpoint_lock_path(const EnsureOptions& options) {
    auto location = platform::locate_endpoint(options.endpoint.endpoint_text());
    if (!location) return std::nullopt;
    return std::filesystem::path(location->lock_path);
}

std::optional<EndpointLockHolder> endpoint_lock_holder(const EnsureOptions& options,
                                                       platform::System& system) {
    const auto lock_path = endpoint_lock_path(options);
    if (!lock_path) return std::nullopt;
    auto holder = lock_holder(*lock_path, system);
    // A lock held by this very process is no rival daemon and is reported as no holder.
    if (!holder || *holder == system.own_pid()) return std::nullopt;
    return EndpointLockHolder{*holder,
                              replace::not_daemon_of(*holder, options.state_dir, *lock_path, system)};
}

std::optional<std::uint32_t> endpoint_holder(const EnsureOptions& options, platform::System& system) {
    auto holder = endpoint_lock_holder(options, system);
    if (!holder || holder->not_ours) return std::nullopt;
    return holder->pid;
}

std::optional<std::uint64_t> context_switches(std::uint32_t pid, platform::System& system) {
    const std::filesystem::path tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    auto names = system.list_directory(tasks);
    // An empty or unreadable task list makes the count unknown, not zero.
    if (!names || names->empty()) return std::nullopt;
    std::uint64_t total = 0;
    for (const auto& name : *names) {
        auto status = system.read_file(tasks / name / "status");
        if (!status) continue;  // a thread that ended meanwhile
        std::string_view text = *status;
        for (std::string_view key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            auto at = text.find(key);
            // The line-start test keeps "voluntary_ctxt_switches:" from matching inside
            // "nonvoluntary_ctxt_switches:"; a key found only mid-line adds nothing.
            if (at == std::string_view::npos || (at > 0 && text[at - 1] != '\n')) continue;
            std::string_view rest = text.substr(at + key.size());
            rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
            std::uint64_t count = 0;
            (void)std::from_chars(rest.data(), rest.data() + rest.size(), count);
            total += count;
        }
    }
    return total;
}

asio::awaitable<SilentDaemon> watch_silent_daemon(EnsureOptions options, SilenceWatch watch,
                                                  platform::System* system) {
    using Verdict = SilentDaemon::Verdict;
    const auto started = system->now();
    const auto holder = endpoint_lock_holder(options, *system);
    // No holder, or a holder that is not ours, ends the watch before any probe.
    if (!holder) co_return SilentDaemon{Verdict::NotHeld, 0, {}};
    if (holder->not_ours) co_return SilentDaemon{Verdict::Foreign, holder->pid, *holder->not_ours};
    const std::uint32_t pid = holder->pid;
    // The outer optional says whether the baseline was taken yet, the inner one whether it could
    // be read.
    std::optional<std::optional<std::uint64_t>> switches_at_start;
    for (;;) {
        if (co_await ensure::probe(options.endpoint)) co_return SilentDaemon{Verdict::Answered, pid, {}};
        // Rechecked every round, because a holder that let go, ended or gave way to another pid no
        // longer stands in the way.
        if (endpoint_holder(options, *system) != pid) co_return SilentDaemon{Verdict::NotHeld, 0, {}};
        // Counted from the first probe it did not answer on: a process told to stop a moment ago still
        // switches once as it stops.
        if (!switches_at_start) switches_at_start = context_switches(pid, *system);
        // The silence counts from the start of the watch: with 10 s of silence and 1 s pauses, a
        // silent holder gets roughly ten probes before a verdict.
        if (system->now() - started >= watch.silence) {
            const auto switches_now = context_switches(pid, *system);
            // Progress unknown is progress: only a daemon seen not to run at all is replaced.
            if (*switches_at_start && switches_now && *switches_now == **switches_at_start) {
                co_return SilentDaemon{Verdict::Wedged, pid, {}};
            }
            co_return SilentDaemon{Verdict::Busy, pid, {}};
        }
        co_await pause_for(watch.pause);
    }
}

}  // namespace cw::supervisor
