/*
 * Implements the update command: decides whether the daemon at this endpoint and data directory
 * must be replaced, brings one of this program up, and reports the result with exit code 0 or 2. A
 * daemon that answers and records a version not older than ours is left alone unless forced.
 * Otherwise the bring-up lock in the state directory picks the path. The holder replaces, then
 * probes or spawns. A contended caller waits for the other bring-up. A lock failure replaces and
 * ensures without single-flight.
 */
#include "daemon/host/update.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/host/runtime.h"
#include "daemon/server/dispatcher.h"
#include "log/log.h"
#include "platform/os_error.h"
#include "platform/system.h"
#include "supervisor/bring_up_lock.h"
#include "supervisor/ensure.h"
#include "supervisor/pidfile.h"
#include "supervisor/probe.h"
#include "supervisor/replace.h"
#include "supervisor/version.h"

namespace cw::daemon {

namespace asio = boost::asio;

namespace {

// Log target for this command's debug and warning lines.
constexpr std::string_view kUpdateTarget = "cinderwickd::update";

// Falls back to the bare program name when /proc/self/exe cannot be read or reads empty.
std::filesystem::path own_binary() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return "cinderwickd";
    return path;
}

// The pid recorded in the state directory's pidfile, or nullopt when none can be read.
std::optional<std::uint32_t> live_pid(const std::filesystem::path& data_dir) {
    if (auto running = supervisor::read_pidfile(data_dir)) return running->pid;
    return std::nullopt;
}

/// A recorded version that is not older than ours: nothing to replace.
asio::awaitable<bool> current_daemon_answers(const supervisor::EnsureOptions& options) {
    // A pidfile whose daemon does not answer counts as nothing current. A version unparsable on
    // either side also gives false, so it is replaced. An older recorded version gives false; an
    // equal or newer one gives true.
    if (!co_await supervisor::ensure::probe(options.endpoint)) co_return false;
    const auto running = supervisor::read_pidfile(options.state_dir);
    if (!running) co_return false;
    const auto theirs = supervisor::parse_version(running->version);
    const auto ours = supervisor::parse_version(kDaemonVersion);
    if (!theirs || !ours) co_return false;
    co_return !(*theirs < *ours);
}

}  // namespace

asio::awaitable<int> ensure_or_replace(const DaemonConfig& config, bool force) {
    supervisor::EnsureOptions options;
    options.daemon_binary = own_binary();
    options.state_dir = config.daemon.data_dir;
    options.log_dir = supervisor::daemon_log_path().parent_path();
    options.endpoint = supervisor::endpoint_kind(resolve_endpoint(config));
    options.bind_timeout = std::chrono::seconds(10);
    options.allow_spawn = true;
    // Taken before any work, so `bind_timeout` bounds the contended wait counted from the
    // command's start, not from when the lock was tried.
    const auto started_at = std::chrono::steady_clock::now();
    const std::string own_version(kDaemonVersion);

    // Stays Unavailable unless a branch below sets it; `decided` skips the bring-up when the
    // running daemon is current.
    supervisor::EnsureOutcome outcome = supervisor::Unavailable{};
    bool decided = false;
    // With `force` the version check is skipped and the running daemon is always a replacement
    // candidate.
    if (!force && co_await current_daemon_answers(options)) {
        outcome = supervisor::AlreadyRunning{options.endpoint, live_pid(options.state_dir)};
        decided = true;
    }
    if (!decided) {
        // Missing parts are made private; an existing directory is left as it is.
        (void)platform::real_system().create_directories(options.state_dir);
        // The lock file serialises concurrent bring-ups on the same state directory.
        auto lock = supervisor::try_lock_file((options.state_dir / supervisor::kLockFileName).string());
        switch (lock.outcome) {
            case platform::LockAttempt::Outcome::Acquired: {
                auto replaced = co_await supervisor::replace::replace(options.clone(), own_version, force);
                log::debug(kUpdateTarget, "ensure_or_replace: replace outcome = {}", replaced.debug_text());
                // Whatever `replace` did, an answering endpoint now is reported as running; only
                // silence leads to a spawn.
                if (co_await supervisor::ensure::probe(options.endpoint)) {
                    outcome = supervisor::AlreadyRunning{options.endpoint, live_pid(options.state_dir)};
                } else {
                    outcome = co_await supervisor::ensure::spawn_and_wait(options.clone(), started_at);
                }
                // Released only after the spawn has waited, so a contended caller polling
                // meanwhile finds the new daemon answering.
                lock.handle.reset();
                break;
            }
            case platform::LockAttempt::Outcome::Contended: {
                // Someone else is bringing a daemon up: wait for theirs instead of replacing anything.
                asio::steady_timer timer(co_await asio::this_coro::executor);
                bool answered = false;
                // Polls every `kBindPoll` until `bind_timeout` since `started_at`. With the 10 s
                // timeout and contention found 3 s in, about 7 s of polling remain.
                while (std::chrono::steady_clock::now() - started_at < options.bind_timeout) {
                    if (co_await supervisor::ensure::probe(options.endpoint)) {
                        answered = true;
                        break;
                    }
                    timer.expires_after(supervisor::ensure::kBindPoll);
                    boost::system::error_code error;
                    // A timer error is ignored; only the elapsed time or an answer ends the loop.
                    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
                }
                if (answered) {
                    outcome = supervisor::AlreadyRunning{options.endpoint, live_pid(options.state_dir)};
                } else {
                    // The other bring-up produced nothing in time, so the regular ensure runs,
                    // which may spawn itself.
                    outcome = co_await supervisor::ensure::ensure(options.clone());
                }
                break;
            }
            case platform::LockAttempt::Outcome::Failed: {
                log::warn(kUpdateTarget,
                          "bring-up lock unavailable ({}); replace+ensure without single-flight",
                          platform::os_error_text(lock.error.code));
                (void)co_await supervisor::replace::replace(options.clone(), own_version, force);
                outcome = co_await supervisor::ensure::ensure(options.clone());
                break;
            }
        }
    }

    // Exit 0 with the success line on stdout.
    if (outcome.reachable()) {
        std::fputs("cinderwickd: daemon running\n", stdout);
        std::fflush(stdout);
        co_return 0;
    }
    // An outcome that is not reachable carries the unavailable reason printed with exit code 2.
    const auto& unavailable = std::get<supervisor::Unavailable>(outcome);
    std::fprintf(stderr, "cinderwickd: daemon unavailable after update: %s\n",
                 std::string(supervisor::display(unavailable.reason)).c_str());
    std::fflush(stderr);
    co_return 2;
}

}  // namespace cw::daemon
