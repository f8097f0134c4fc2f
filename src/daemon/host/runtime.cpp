#include "daemon/host/runtime.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/host/idle_reaper.h"
#include "daemon/host/logging.h"
#include "daemon/host/self_check.h"
#include "daemon/server/dispatcher.h"
#include "daemon/server/listener.h"
#include "daemon/services/command_runtime.h"
#include "log/log.h"
#include "platform/endpoint.h"
#include "platform/os_error.h"
#include "platform/utf8.h"
#include "supervisor/bring_up_lock.h"
#include "supervisor/locations.h"
#include "supervisor/pidfile.h"
#include "supervisor/probe.h"
#include "supervisor/sessions.h"
#include "supervisor/silent_daemon.h"
#include "supervisor/state_dir_lock.h"

namespace cw::daemon {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kRuntimeTarget = "cinderwickd::runtime";
constexpr auto kDrainDeadline = std::chrono::seconds(10);
constexpr auto kTerminateGrace = std::chrono::seconds(2);
// Only a child stuck in the kernel outlives SIGKILL for long; shutdown must not hang on it.
constexpr auto kReapGuard = std::chrono::seconds(10);
constexpr auto kBindWait = std::chrono::seconds(30);
constexpr auto kPoll = std::chrono::milliseconds(20);

void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

/// The self-check report as one record: without its final line feed.
std::string report_record(const SelfCheckReport& report) {
    std::string text = report.render();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

enum class BindOutcome { Bound, Unanswered, Failed };

/// The pid file may name this process only once its own listener serves the endpoint: a daemon that
/// lost the race must never overwrite the winner's record. The listener says nothing when it has
/// bound, so the endpoint is probed while the listener task still runs (a listener that could not
/// bind ends its task at once).
asio::awaitable<BindOutcome> wait_until_bound(const std::string& endpoint,
                                              std::shared_ptr<ListenerTask> task) {
    const auto kind = supervisor::endpoint_kind(endpoint);
    const auto deadline = std::chrono::steady_clock::now() + kBindWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (task->ended()) co_return BindOutcome::Failed;
        const bool answered = co_await supervisor::ensure::probe(kind);
        if (answered) {
            co_await sleep_for(kPoll);
            co_return task->ended() ? BindOutcome::Failed : BindOutcome::Bound;
        }
        co_await sleep_for(kPoll);
    }
    co_return BindOutcome::Unanswered;
}

/// The live daemon other than this one that the pid file names for `endpoint`, if any.
std::optional<std::uint32_t> recorded_peer(const std::string& data_dir, const std::string& endpoint) {
    const auto running = supervisor::read_pidfile(data_dir);
    if (running && running->pid != static_cast<std::uint32_t>(::getpid()) && running->endpoint == endpoint)
        return running->pid;
    return std::nullopt;
}

/// `recorded_peer` while it still holds the endpoint's lock: a daemon that gave its endpoint up at a
/// shutdown is only draining, and a successor takes its place.
std::optional<std::uint32_t> serving_peer(const std::string& data_dir, const std::string& endpoint) {
    const auto peer = recorded_peer(data_dir, endpoint);
    if (!peer) return std::nullopt;
    const auto location = platform::locate_endpoint(endpoint);
    if (location && supervisor::lock_holder(location->lock_path) != *peer) {
        log::info(kRuntimeTarget,
                  "the daemon (pid {}) recorded for {} has given the endpoint up; taking its place", *peer,
                  endpoint);
        return std::nullopt;
    }
    return peer;
}

/// After losing the race to bind `endpoint`: the daemon that won it, once its pid file names it (it
/// writes the file right after its first answer). None when nobody answers on the endpoint for about
/// a second, or when it answers but no pid file here names it within about two (a daemon of another
/// data directory).
asio::awaitable<std::optional<std::uint32_t>> race_winner(const std::string& data_dir,
                                                          const std::string& endpoint) {
    const auto kind = supervisor::endpoint_kind(endpoint);
    const auto deadline = std::chrono::steady_clock::now() + kBindWait;
    int answered = 0;
    int unanswered = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto peer = recorded_peer(data_dir, endpoint)) co_return peer;
        if (co_await supervisor::ensure::probe(kind)) {
            if (++answered > 100) break;
        } else if (++unanswered > 50) {
            break;
        }
        co_await sleep_for(kPoll);
    }
    co_return recorded_peer(data_dir, endpoint);
}

/// What the daemon found at its state directory's own lock (supervisor/state_dir_lock.h).
struct StateDirLock {
    enum class Kind {
        Held,          ///< `lock` holds it
        Unavailable,   ///< it could not be tried (`error`): go on without it
        SameEndpoint,  ///< the daemon `pid` holds it and serves this endpoint: leave it alone, with success
        InUse,         ///< another daemon holds it: `pid` when it can be told, `endpoint` once recorded
    };
    Kind kind = Kind::Unavailable;
    platform::UniqueFd lock;
    platform::OsError error;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> endpoint;
};

/// Takes the state directory's lock before anything in the directory is opened. A holder is a daemon
/// that serves the directory, or one starting up, which records its endpoint in the pid file once it
/// serves: until then (at most the bind wait) the lock is tried again, since that one may still fail
/// to bind and end.
asio::awaitable<StateDirLock> take_state_dir_lock(const DataDir& dir, const std::string& endpoint) {
    const std::string anchored = dir.anchored();
    const auto deadline = std::chrono::steady_clock::now() + kBindWait;
    StateDirLock found;
    for (;;) {
        auto attempt = supervisor::try_lock_directory(dir.fd->get());
        if (attempt.outcome != platform::LockAttempt::Outcome::Contended) {
            found.kind = attempt.acquired() ? StateDirLock::Kind::Held : StateDirLock::Kind::Unavailable;
            found.lock = std::move(attempt.handle);
            found.error = attempt.error;
            co_return found;
        }
        found.kind = StateDirLock::Kind::InUse;
        found.pid = supervisor::state_dir_holder(anchored);
        if (found.pid) {
            if (auto record = supervisor::read_pidfile(anchored); record && record->pid == *found.pid) {
                if (record->endpoint == endpoint) found.kind = StateDirLock::Kind::SameEndpoint;
                found.endpoint = std::move(record->endpoint);
                co_return found;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) co_return found;
        co_await sleep_for(kPoll);
    }
}

std::string in_use_text(const std::string& data_dir, const StateDirLock& found) {
    const std::string dir = platform::to_utf8_lossy(data_dir);
    const std::string remedy = "; stop it, or give this daemon another data directory";
    if (!found.pid) return fmt::format("data directory '{}' is in use by another daemon{}", dir, remedy);
    if (!found.endpoint) {
        return fmt::format(
            "data directory '{}' is in use by the daemon pid {}, which records no endpoint yet{}", dir,
            *found.pid, remedy);
    }
    return fmt::format("data directory '{}' is in use by the daemon pid {} serving {}{}", dir, *found.pid,
                       *found.endpoint, remedy);
}

/// Polls until every command's child is reaped or `limit` passes; true when none is left.
asio::awaitable<bool> commands_ended_within(const CommandRuntime& commands,
                                            std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (commands.watching() > 0 && std::chrono::steady_clock::now() < deadline) {
        co_await sleep_for(std::chrono::milliseconds(50));
    }
    co_return commands.watching() == 0;
}

/// Gives running commands the drain deadline to end on their own, then ends their process groups:
/// SIGTERM, SIGKILL after the grace, and waits for the reaping, so no command outlives the daemon
/// without a reader.
asio::awaitable<void> drain_commands(const BuiltDaemon& daemon) {
    CommandRuntime& commands = *daemon.state->commands;
    if (co_await commands_ended_within(commands, kDrainDeadline)) co_return;
    commands.terminate_running();
    if (co_await commands_ended_within(commands, kTerminateGrace)) co_return;
    commands.kill_running();
    if (!co_await commands_ended_within(commands, kReapGuard)) {
        log::warn(kRuntimeTarget, "{} killed commands were not reaped", commands.watching());
    }
}

std::string limit_text(rlim_t value) {
    return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
}

/// Every watch keeps its file open and every command its pipes: as servers do, the soft open-file
/// limit is raised to the hard one, and both are logged.
void raise_open_file_limit() {
    struct rlimit limits {};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) {
        log::warn(kRuntimeTarget, "open files limit unknown: {}", platform::OsError::last().display());
        return;
    }
    const rlim_t before = limits.rlim_cur;
    if (limits.rlim_cur != limits.rlim_max && limits.rlim_max != RLIM_INFINITY) {
        limits.rlim_cur = limits.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limits) != 0) {
            log::warn(kRuntimeTarget, "open files limit: soft {} not raised to the hard limit {}: {}",
                      limit_text(before), limit_text(limits.rlim_max), platform::OsError::last().display());
            return;
        }
    }
    log::info(kRuntimeTarget, "open files limit: soft {} (was {}), hard {}", limit_text(limits.rlim_cur),
              limit_text(before), limit_text(limits.rlim_max));
}

}  // namespace

std::string resolve_endpoint(const DaemonConfig& config) {
    if (config.daemon.socket_path) return platform::to_utf8_lossy(*config.daemon.socket_path);
    return platform::to_utf8_lossy(supervisor::default_endpoint());
}

BringUpLockOutcome acquire_bring_up_lock(const std::string& data_dir, const std::string& endpoint) {
    const std::string path = (std::filesystem::path(data_dir) / supervisor::kLockFileName).string();
    auto attempt = supervisor::try_lock_file(path);
    BringUpLockOutcome outcome;
    switch (attempt.outcome) {
        case platform::LockAttempt::Outcome::Acquired:
            outcome.kind = BringUpLockOutcome::Kind::Held;
            outcome.lock = std::move(attempt.handle);
            return outcome;
        case platform::LockAttempt::Outcome::Failed:
            log::warn(kRuntimeTarget, "bring-up lock unavailable ({}); proceeding to bind",
                      platform::os_error_text(attempt.error.code));
            return outcome;
        case platform::LockAttempt::Outcome::Contended:
            break;
    }
    if (const auto peer = serving_peer(data_dir, endpoint)) {
        log::info(
            kRuntimeTarget,
            "bring-up lock contended and a live daemon (pid {}) already serves {}; exiting without rebinding "
            "to avoid orphaning it",
            *peer, endpoint);
        outcome.kind = BringUpLockOutcome::Kind::LiveDaemon;
        return outcome;
    }
    log::debug(kRuntimeTarget, "bring-up lock contended (supervisor holds it); proceeding to bind");
    return outcome;
}

void write_own_pidfile(const std::string& data_dir, const std::string& endpoint) {
    const supervisor::RunningDaemon record{static_cast<std::uint32_t>(::getpid()),
                                           std::string(kDaemonVersion), endpoint};
    if (auto written = supervisor::write_pidfile(data_dir, record); !written) {
        log::warn(kRuntimeTarget, "pidfile write failed (non-fatal): {}",
                  platform::os_error_text(written.error().code));
    }
}

void shutdown_store(const BuiltDaemon& daemon) {
    if (auto stopped = daemon.store().shutdown(); stopped) {
        log::debug(kRuntimeTarget, "store actor shutdown complete");
    } else {
        log::warn(kRuntimeTarget, "store actor shutdown failed (non-fatal): {}", stopped.error().display());
    }
}

asio::awaitable<std::expected<void, RuntimeError>> run_ipc_server(DaemonConfig config) {
    auto executor = co_await asio::this_coro::executor;
    // Registered first, so that a SIGTERM during the start-up drains instead of killing.
    asio::signal_set signals(executor, SIGINT, SIGTERM);

    // Checked before the log is opened in it: a directory that is refused gets nothing inside it. From
    // here on everything in it is reached through the descriptor of the directory checked.
    auto prepared = prepare_data_dir(config.daemon.data_dir);
    if (!prepared) {
        co_return std::unexpected(
            RuntimeError{RuntimeError::Kind::Bootstrap, std::move(prepared.error()), {}});
    }
    // One daemon serves a data directory: a second one, whatever its endpoint, leaves before it opens
    // the log or the database there.
    const std::string endpoint = resolve_endpoint(config);
    StateDirLock state_lock = co_await take_state_dir_lock(*prepared, endpoint);
    if (state_lock.kind == StateDirLock::Kind::InUse) {
        co_return std::unexpected(RuntimeError{
            RuntimeError::Kind::DataDirInUse, {}, in_use_text(config.daemon.data_dir, state_lock)});
    }
    auto guard = init_logging(*prepared);
    if (!guard) co_return std::unexpected(RuntimeError{RuntimeError::Kind::Log, {}, guard.error()});
    if (state_lock.kind == StateDirLock::Kind::SameEndpoint) {
        log::info(
            kRuntimeTarget,
            "bring-up lock contended and a live daemon (pid {}) already serves {}; exiting without rebinding "
            "to avoid orphaning it",
            *state_lock.pid, endpoint);
        co_return std::expected<void, RuntimeError>{};
    }
    if (state_lock.kind == StateDirLock::Kind::Unavailable) {
        log::warn(kRuntimeTarget, "state directory lock unavailable ({}); serving without it",
                  platform::os_error_text(state_lock.error.code));
    }
    raise_open_file_limit();
    const std::string data_dir = prepared->anchored();

    // Before any rule set is compiled: the line scanners take the SIMD engine, and its pattern scan, only
    // once each has passed.
    if (const auto warning = simd_scan_warning(sifters::simd_check()))
        log::warn(kRuntimeTarget, "{}", *warning);
    auto checked = bootstrap_self_check(std::move(config), std::move(*prepared));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    log::emit(log::Level::Info, kRuntimeTarget, report_record(checked->second));
    auto daemon = std::make_shared<BuiltDaemon>(std::move(checked->first));

    const auto socket = platform::pipe_socket_path(endpoint);
    log::info(kRuntimeTarget, "binding named pipe at {}{}", endpoint,
              socket ? fmt::format(" (socket {})", *socket) : std::string());
    BringUpLockOutcome lock = acquire_bring_up_lock(data_dir, endpoint);
    if (lock.kind == BringUpLockOutcome::Kind::LiveDaemon) {
        shutdown_store(*daemon);
        co_return std::expected<void, RuntimeError>{};
    }

    daemon->server->started = std::chrono::steady_clock::now();
    // The bring-up lock is let go of once this daemon serves (or could not): from then on it is the
    // supervisors', for the next bring-up or the replacement of a daemon that stopped answering. Once
    // the listener has given the endpoint up at a shutdown, this daemon lets go of the state
    // directory's lock too, which would otherwise turn a successor away for the whole drain of
    // connections and commands; nor does this daemon's pid file (`acquire_bring_up_lock`), so a call
    // made meanwhile is served by the successor. The pid file stays until the successor writes its
    // own, so the draining daemon can still be found and waited for.
    struct Handover {
        std::mutex mutex;
        platform::UniqueFd bring_up;
        platform::UniqueFd state_dir;
    };
    auto handover = std::make_shared<Handover>();
    handover->bring_up = std::move(lock.lock);
    handover->state_dir = std::move(state_lock.lock);
    ServeOptions serve_options;
    serve_options.endpoint_released = [handover] {
        std::lock_guard held(handover->mutex);
        handover->bring_up.reset();
        handover->state_dir.reset();
        log::info(kRuntimeTarget, "endpoint given up; a successor may bind it while this daemon drains");
    };
    ListenerHandle listener = serve(executor, endpoint, daemon->server, std::move(serve_options));

    switch (co_await wait_until_bound(endpoint, listener.task)) {
        case BindOutcome::Bound:
            write_own_pidfile(data_dir, endpoint);
            break;
        case BindOutcome::Unanswered:
            log::warn(kRuntimeTarget, "the endpoint {} does not answer yet; no pid file is written",
                      endpoint);
            break;
        case BindOutcome::Failed: {
            {
                std::lock_guard held(handover->mutex);
                handover->bring_up.reset();
            }
            shutdown_store(*daemon);
            // Another daemon bound the endpoint first: one of another data directory, or of this one
            // when its lock could not be taken. It is left alone, as when its pid file had been found.
            if (const auto winner = co_await race_winner(data_dir, endpoint)) {
                if (lock.kind == BringUpLockOutcome::Kind::Held) {
                    log::info(kRuntimeTarget,
                              "a live daemon (pid {}) bound {} first; exiting without rebinding to avoid "
                              "orphaning it",
                              *winner, endpoint);
                } else {
                    log::info(kRuntimeTarget,
                              "bring-up lock contended and a live daemon (pid {}) already serves {}; exiting "
                              "without rebinding to avoid orphaning it",
                              *winner, endpoint);
                }
                co_return std::expected<void, RuntimeError>{};
            }
            if (co_await supervisor::ensure::probe(supervisor::endpoint_kind(endpoint))) {
                log::info(kRuntimeTarget, "another daemon already serves {}; exiting without touching it",
                          endpoint);
                co_return std::expected<void, RuntimeError>{};
            }
            co_return std::unexpected(
                RuntimeError{RuntimeError::Kind::Serve, {}, fmt::format("failed to bind {}", endpoint)});
        }
    }
    {
        std::lock_guard held(handover->mutex);
        handover->bring_up.reset();
    }
    log::info(kRuntimeTarget, "IPC server bound (Unix socket). Send Ctrl-C to shut down.");
    spawn_idle_reaper(executor, daemon);

    boost::system::error_code signal_error;
    auto which = co_await (signals.async_wait(asio::redirect_error(asio::use_awaitable, signal_error)) ||
                           daemon->shutdown->wait());
    if (which.index() == 0) {
        if (signal_error) {
            co_return std::unexpected(RuntimeError{
                RuntimeError::Kind::ShutdownSignal, {}, "ctrl-c listen: " + signal_error.message()});
        }
        log::info(kRuntimeTarget, "OS shutdown signal (Ctrl-C) received, draining...");
    } else {
        log::info(kRuntimeTarget, "internal shutdown (Shutdown IPC), draining...");
    }

    listener.stop.raise();
    co_await listener.task->wait();
    co_await drain_commands(*daemon);
    shutdown_store(*daemon);
    // A successor's pid file stays where it is.
    (void)supervisor::remove_pidfile_if_pid(data_dir, static_cast<std::uint32_t>(::getpid()));
    log::info(kRuntimeTarget, "IPC server exited cleanly.");
    co_return std::expected<void, RuntimeError>{};
}

asio::awaitable<std::expected<void, RuntimeError>> run_foreground_idle(DaemonConfig config) {
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
    auto checked = bootstrap_self_check(std::move(config));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    write_stderr(checked->second.render() + "\n");
    write_stderr(
        "cinderwickd: foreground idle. No IPC bound (operator chose foreground_idle mode). Send SIGINT "
        "(Ctrl-C) or "
        "SIGTERM to shut down.\n");
    boost::system::error_code signal_error;
    co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, signal_error));
    if (signal_error) {
        co_return std::unexpected(
            RuntimeError{RuntimeError::Kind::ShutdownSignal, {}, "ctrl_c listen: " + signal_error.message()});
    }
    shutdown_store(checked->first);
    write_stderr("cinderwickd: shutdown signal received, exiting cleanly.\n");
    co_return std::expected<void, RuntimeError>{};
}

}  // namespace cw::daemon
