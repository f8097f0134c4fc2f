/*
 * Replaces a running daemon and reports every refusal as Skipped with a reason rather than as an
 * error. replace acts only on a daemon that answers the probe and is older than this build, or on
 * any such daemon when forced. It finds the pid through the pid file or a process search, confirms
 * it with is_daemon_of, kills it and waits for the endpoint to go silent. replace_wedged stops a
 * daemon without probing it: it asks it to terminate, allows a grace period, then hard-kills it,
 * ends its recorded descendants and waits for the endpoint's lock to leave it.
 * replace_wedged_single_flight runs replace_wedged under the bring-up lock file, so concurrent
 * clients do not act together.
 */
#include "supervisor/replace.h"

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/describe.h"
#include "platform/utf8.h"
#include "supervisor/bring_up_lock.h"
#include "supervisor/pidfile.h"
#include "supervisor/probe.h"
#include "supervisor/process.h"
#include "supervisor/sessions.h"
#include "supervisor/silent_daemon.h"
#include "supervisor/terminate.h"
#include "supervisor/version.h"

namespace cw::supervisor {
namespace asio = boost::asio;

// The doubled braces in the formats are literal braces, and each string field goes through
// json::debug_quote.
std::string ReplaceOutcome::debug_text() const {
    struct Text {
        std::string operator()(const NoDaemonRunning&) const { return "NoDaemonRunning"; }
        std::string operator()(const UpToDate& o) const {
            return fmt::format("UpToDate {{ version: {} }}", json::debug_quote(o.version));
        }
        std::string operator()(const Replaced& o) const {
            return fmt::format("Replaced {{ old: {}, new: {} }}", json::debug_quote(o.old_version),
                               json::debug_quote(o.new_version));
        }
        std::string operator()(const Skipped& o) const {
            return fmt::format("Skipped {{ reason: {} }}", json::debug_quote(o.reason));
        }
    };
    return std::visit(Text{}, static_cast<const variant&>(*this));
}

namespace replace {
namespace {

// The wait's error, cancellation included, is ignored, so the pause never throws.
asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

asio::awaitable<ReplaceOutcome> replace(EnsureOptions options, std::string own_version, bool force,
                                        platform::System* system) {
    // An unreachable endpoint ends here with NoDaemonRunning, and the pid file is not read.
    if (!co_await ensure::probe(options.endpoint)) co_return NoDaemonRunning{};
    const std::string target = options.endpoint.display_text();

    std::uint32_t candidate = 0;
    std::string old_version;
    if (auto record = read_pidfile(options.state_dir, *system)) {
        auto recorded = parse_version(record->version);
        auto own = parse_version(own_version);
        // A version that fails to parse, on either side, counts as stale. A recorded version not
        // below ours gives UpToDate unless forced.
        const bool stale = !recorded || !own || *recorded < *own;
        if (!stale && !force) co_return UpToDate{record->version};
        // A pid file that names a different endpoint from the one that answered is not trusted
        // with a kill.
        if (record->endpoint != target) {
            co_return Skipped{fmt::format("pidfile endpoint {} != target {}; refusing to kill",
                                          json::debug_quote(record->endpoint), json::debug_quote(target))};
        }
        candidate = record->pid;
        old_version = record->version;
    } else {
        auto found = find_daemon_pids(options.state_dir, *system);
        if (!found) co_return Skipped{"reachable daemon, no pidfile, no killable pid found"};
        candidate = *found;
        old_version = "pre-pidfile";
    }

    const auto endpoint_lock = endpoint_lock_path(options);
    // Identity is checked again just before the kill, and a missing endpoint-lock path also
    // refuses.
    if (!endpoint_lock || !is_daemon_of(candidate, options.state_dir, *endpoint_lock, *system)) {
        co_return Skipped{fmt::format(
            "pid {} no longer a cinderwickd bound to {}; refusing to kill (pid may have been recycled)",
            candidate, json::debug_quote(platform::path_to_utf8_lossy(options.state_dir)))};
    }
    // Only an OS error from the kill stops here, with its display text in the reason.
    if (auto killed = hard_kill(candidate, *system); !killed) {
        co_return Skipped{fmt::format("hard-kill pid {} failed: {}", candidate, killed.error().display())};
    }

    // Up to kSilenceProbes probes run, each bounded by the probe budget and followed by
    // kSilencePause. The pid file is removed only once the endpoint stops answering.
    for (int attempt = 0; attempt < kSilenceProbes; ++attempt) {
        if (!co_await ensure::probe(options.endpoint)) {
            remove_pidfile(options.state_dir, *system);
            co_return Replaced{std::move(old_version), std::move(own_version)};
        }
        co_await pause_for(kSilencePause);
    }
    co_return Skipped{fmt::format("killed pid {} but endpoint still reachable after 3s", candidate)};
}

asio::awaitable<ReplaceOutcome> replace_wedged(EnsureOptions options, std::uint32_t pid,
                                               std::string own_version, platform::System* system,
                                               EndedProcesses* jobs) {
    // There is no probe here, so identity rests on not_daemon_of's tests alone.
    const auto endpoint_lock = endpoint_lock_path(options);
    if (!endpoint_lock || !is_daemon_of(pid, options.state_dir, *endpoint_lock, *system)) {
        co_return Skipped{fmt::format(
            "pid {} no longer a cinderwickd bound to {}; refusing to kill (pid may have been recycled)", pid,
            json::debug_quote(platform::path_to_utf8_lossy(options.state_dir)))};
    }
    std::string old_version = "pre-pidfile";
    // The old version comes from the pid file only when the file names this very pid.
    if (auto record = read_pidfile_raw(options.state_dir, *system); record && record->pid == pid) {
        old_version = record->version;
    }

    const uid_t uid = system->own_uid();
    auto ours = [uid](const platform::ProcessFacts& held) {
        return held.uid == uid && is_daemon_image(held.image);
    };
    // Its jobs run in process groups of their own: they are found now, while it is still their parent.
    const std::vector<ProcessMark> descendants = descendants_of(pid, *system);
    auto asked = terminate_process(pid, ours, std::chrono::milliseconds(0), *system);
    if (!asked) co_return Skipped{fmt::format("hard-kill pid {} failed: {}", pid, asked.error().display())};
    // Once the request is signalled, the process gets kTerminateGrace by the system's clock,
    // polled every kSilencePause, before hard_kill.
    if (*asked == platform::KillResult::Signalled) {
        const auto grace_end = system->now() + kTerminateGrace;
        while (system->pid_alive(pid) && system->now() < grace_end) co_await pause_for(kSilencePause);
        if (system->pid_alive(pid)) {
            if (auto killed = hard_kill(pid, *system); !killed) {
                co_return Skipped{fmt::format("hard-kill pid {} failed: {}", pid, killed.error().display())};
            }
        }
    }
    // At most kSilenceProbes further pauses give a killed process time to leave the process table.
    for (int attempt = 0; attempt < kSilenceProbes && system->pid_alive(pid); ++attempt) {
        co_await pause_for(kSilencePause);
    }
    // Descendants are ended only after the parent has stopped, and the result goes to the caller
    // when jobs is given.
    EndedProcesses ended = end_processes(descendants, *system);
    if (jobs != nullptr) *jobs = std::move(ended);

    // Its main thread reads as gone before its last threads have ended and closed the endpoint's lock,
    // and until then no successor can bind: replaced once the lock no longer names it.
    for (int attempt = 0; attempt < kSilenceProbes; ++attempt) {
        // Any other holder, or none, counts as replaced. The pid file is removed only if it still
        // names this pid, and the result of that removal is ignored.
        if (lock_holder(*endpoint_lock, *system) != pid) {
            (void)remove_pidfile_if_pid(options.state_dir, pid, *system);
            co_return Replaced{std::move(old_version), std::move(own_version)};
        }
        co_await pause_for(kSilencePause);
    }
    co_return Skipped{fmt::format("killed pid {} but endpoint still reachable after 3s", pid)};
}

asio::awaitable<WedgedReplacement> replace_wedged_single_flight(EnsureOptions options, std::uint32_t pid,
                                                                std::string own_version,
                                                                platform::System* system,
                                                                EndedProcesses* jobs) {
    using Action = WedgedReplacement::Action;
    const auto endpoint_lock = endpoint_lock_path(options);
    const std::filesystem::path bring_up = options.state_dir / kLockFileName;
    // All waiting is bounded by kReplacementWait from the start, measured by the system's clock.
    const auto deadline = system->now() + kReplacementWait;
    for (;;) {
        // If the wedged pid no longer holds the endpoint's lock, another client has already
        // replaced it.
        if (endpoint_lock && lock_holder(*endpoint_lock, *system) != pid)
            co_return WedgedReplacement{Action::FoundReplaced, NoDaemonRunning{}};
        LockAttempt lock = try_lock_file(bring_up.string());
        // Proceed when the bring-up lock was not contended, or when the wedged pid itself holds
        // it. Otherwise another client holds it, and this one waits.
        if (lock.outcome != LockAttempt::Outcome::Contended || lock_holder(bring_up, *system) == pid) {
            // Held, nobody else replaces it meanwhile: the look above still stands once it is taken.
            if (lock.acquired() && endpoint_lock && lock_holder(*endpoint_lock, *system) != pid)
                co_return WedgedReplacement{Action::FoundReplaced, NoDaemonRunning{}};
            // own_version is moved only on this path, and this path always returns.
            ReplaceOutcome outcome =
                co_await replace_wedged(options.clone(), pid, std::move(own_version), system, jobs);
            const bool replaced = std::holds_alternative<Replaced>(outcome);
            co_return WedgedReplacement{replaced ? Action::Replaced : Action::NotReplaced,
                                        std::move(outcome)};
        }
        // If the lock is still contended at the deadline, give up with a reason rather than act
        // alongside the other client.
        if (system->now() >= deadline) {
            co_return WedgedReplacement{
                Action::NotReplaced,
                Skipped{fmt::format("pid {} still holds the endpoint while another client holds the bring-up "
                                    "lock of {}",
                                    pid,
                                    json::debug_quote(platform::path_to_utf8_lossy(options.state_dir)))}};
        }
        // Retry after kSilencePause; the endpoint's lock is checked again first.
        co_await pause_for(kSilencePause);
    }
}

}  // namespace replace
}  // namespace cw::supervisor
