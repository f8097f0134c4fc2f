/*
 * Makes sure a daemon answers at an endpoint: ensure probes first, and when nothing answers,
 * spawning is allowed and the state directory passes the privacy check, it tries the bring-up
 * lock. The holder, or any caller when locking itself fails, runs spawn_and_wait, which starts the
 * daemon with its output appended to a log and probes every kBindPoll until bind_timeout. A caller
 * that finds the lock contended polls for the holder's daemon instead, until started_at plus
 * bind_timeout. Failures come back as an Unavailable value carrying the reason, a message and the
 * elapsed time, not as an error.
 */
#include "supervisor/ensure.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <thread>

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "platform/file_open.h"
#include "platform/os_error.h"
#include "platform/private_dir.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "supervisor/bring_up_lock.h"
#include "supervisor/probe.h"

namespace cw::supervisor {
namespace asio = boost::asio;

std::string_view display(EnsureError error) {
    switch (error) {
        case EnsureError::SpawnFailed:
            return "SpawnFailed";
        case EnsureError::StartupTimeout:
            return "StartupTimeout";
        case EnsureError::EndpointBindFailed:
            return "EndpointBindFailed";
        case EnsureError::BinaryNotFound:
            return "BinaryNotFound";
    }
    // Reached only for a value outside the enumerators, which falls back to "SpawnFailed".
    return "SpawnFailed";
}

namespace ensure {
namespace {

constexpr std::string_view kLogTarget = "cinderwick_supervisor::ensure";

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point from,
                         std::chrono::steady_clock::time_point to) {
    // A clock reading earlier than the start gives 0 rather than a wrapped unsigned count.
    if (to < from) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // A timer error such as cancellation is swallowed, so a pause cut short just returns instead
    // of throwing.
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

Unavailable unavailable(const EnsureOptions& options, EnsureError reason, std::string last_error,
                        std::optional<std::filesystem::path> log_path, bool attempted,
                        std::uint64_t elapsed) {
    return Unavailable{options.endpoint, std::move(log_path), std::move(last_error),
                       elapsed,          attempted,           reason};
}

/// A checked binary has a directory part or is absolute; a bare name is left to the PATH search.
bool must_exist(const std::filesystem::path& binary) {
    // For example "/usr/bin/x" and "bin/x" are checked, while "cinderwickd" is not.
    return binary.is_absolute() || binary.has_parent_path();
}

/// The adapter may live for hours after starting a daemon: reap it so a dead daemon never lingers
/// as our zombie.
void reap_in_background(platform::ChildProcess child) {
    // The thread owns the child and blocks in wait; once detached, nothing joins it.
    std::thread([child = std::move(child)]() mutable { (void)child.wait(); }).detach();
}

}  // namespace

asio::awaitable<EnsureOutcome> ensure(EnsureOptions options, platform::System* system) {
    const auto started_at = system->now();
    if (co_await probe(options.endpoint)) co_return AlreadyRunning{options.endpoint, std::nullopt};
    if (!options.allow_spawn) {
        co_return unavailable(options, EnsureError::EndpointBindFailed,
                              "endpoint unreachable; spawn disabled", std::nullopt, false,
                              elapsed_ms(started_at, system->now()));
    }
    (void)system->create_directories(options.state_dir);
    // The daemon refuses a state directory that others can write to; nothing of ours (the bring-up
    // lock, the log) goes into it either, where another user could replace or redirect it.
    if (auto trusted = platform::verify_private_dir(options.state_dir.string(), ::geteuid(),
                                                    platform::DirAccess::OthersMayRead);
        !trusted) {
        co_return unavailable(options, EnsureError::SpawnFailed, trusted.error().display(), std::nullopt,
                              false, elapsed_ms(started_at, system->now()));
    }
    // The lock is tried, not waited on; the Contended outcome falls through to the waiting loop
    // below.
    LockAttempt lock = try_lock_file((options.state_dir / kLockFileName).string());
    switch (lock.outcome) {
        case LockAttempt::Outcome::Acquired: {
            // A peer may have finished its bring-up just before we took the lock.
            if (co_await probe(options.endpoint)) co_return AlreadyRunning{options.endpoint, std::nullopt};
            EnsureOutcome outcome = co_await spawn_and_wait(std::move(options), started_at, system);
            // Released only after spawn_and_wait returns, so a peer that takes the lock next finds
            // the daemon answering on its first probe instead of starting another.
            lock.handle.reset();
            co_return outcome;
        }
        case LockAttempt::Outcome::Failed: {
            // With no lock to coordinate them, concurrent callers may each spawn a daemon; this is
            // logged as a warning.
            cw::log::warn(kLogTarget, "bring-up lock unavailable ({}); spawning without single-flight",
                          platform::os_error_text(lock.error.code));
            co_return co_await spawn_and_wait(std::move(options), started_at, system);
        }
        case LockAttempt::Outcome::Contended:
            break;
    }
    // This deadline counts from the start of ensure, so the time spent on the first probes and
    // checks shares the same bind_timeout budget.
    const auto deadline = started_at + options.bind_timeout;
    for (;;) {
        if (system->now() >= deadline) {
            co_return unavailable(options, EnsureError::StartupTimeout, "lock contended; peer did not bind",
                                  std::nullopt, false, elapsed_ms(started_at, system->now()));
        }
        // With the default 10 s timeout and 50 ms pauses, this comes to about two hundred probes
        // at most.
        if (co_await probe(options.endpoint)) co_return AlreadyRunning{options.endpoint, std::nullopt};
        co_await pause(kBindPoll);
    }
}

asio::awaitable<EnsureOutcome> spawn_and_wait(EnsureOptions options,
                                              std::chrono::steady_clock::time_point started_at,
                                              platform::System* system) {
    auto elapsed = [&] { return elapsed_ms(started_at, system->now()); };
    if (must_exist(options.daemon_binary) &&
        system->path_kind(options.daemon_binary) == platform::PathKind::Missing) {
        co_return unavailable(
            options, EnsureError::BinaryNotFound,
            fmt::format("daemon binary not found: {}", platform::path_to_utf8_lossy(options.daemon_binary)),
            std::nullopt, false, elapsed());
    }
    (void)system->create_directories(options.log_dir);
    // O_NOFOLLOW refuses a symlink at the log's name, a newly created log gets mode 0600, and
    // close-on-exec keeps the descriptor from leaking into other exec'd programs.
    const std::filesystem::path log_path = options.log_dir / "cinderwickd.log";
    auto log = platform::open_cloexec(log_path.string(),
                                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY, 0600);
    if (!log) {
        co_return unavailable(options, EnsureError::SpawnFailed,
                              fmt::format("open log: {}", platform::os_error_text(log.error().code)),
                              log_path, false, elapsed());
    }
    // A second descriptor for the same open file, given to stderr, so stdout and stderr get
    // distinct descriptors that both append to the one log.
    platform::UniqueFd log_copy(::fcntl(log->get(), F_DUPFD_CLOEXEC, 0));
    if (!log_copy) {
        co_return unavailable(options, EnsureError::SpawnFailed,
                              fmt::format("clone log fd: {}", platform::os_error_text(errno)), log_path,
                              false, elapsed());
    }

    platform::SpawnOptions spawn;
    spawn.argv = {options.daemon_binary.string(),
                  "--data-dir",
                  options.state_dir.string(),
                  "start",
                  "--mode",
                  "ipc-server"};
    spawn.env.emplace_back("CW_SOCKET", options.endpoint.endpoint_text());
    for (auto& [name, value] : session_env()) spawn.env.emplace_back(name, value);
    spawn.stdout_target = platform::StdioTarget::to_fd(log->get());
    spawn.stderr_target = platform::StdioTarget::to_fd(log_copy.get());
    spawn.detach = platform::SpawnOptions::Detach::Session;
    auto child = platform::spawn_process(spawn);
    // Both of the parent's log descriptors are closed here, whether or not the spawn succeeded.
    log->reset();
    log_copy.reset();
    if (!child) {
        co_return unavailable(options, EnsureError::SpawnFailed,
                              fmt::format("spawn: {}", child.error().display()), log_path, true, elapsed());
    }
    // The pid is read before the child is moved into the reaper thread.
    const auto pid = static_cast<std::uint32_t>(child->pid());
    reap_in_background(std::move(*child));

    // This deadline counts from after the spawn, while the reported elapsed time still counts from
    // started_at.
    const auto deadline = system->now() + options.bind_timeout;
    for (;;) {
        if (system->now() >= deadline) {
            const auto timeout_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(options.bind_timeout);
            co_return unavailable(options, EnsureError::StartupTimeout,
                                  fmt::format("endpoint did not bind within {}ms", timeout_ms.count()),
                                  log_path, true, elapsed());
        }
        if (co_await probe(options.endpoint)) co_return Started{log_path, options.endpoint, pid};
        co_await pause(kBindPoll);
    }
}

}  // namespace ensure
}  // namespace cw::supervisor
