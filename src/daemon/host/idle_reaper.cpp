/*
 * Runs a detached coroutine that shuts the daemon down once it has been idle for a configured
 * number of seconds. `spawn_idle_reaper` reads the TTL from the config and returns without
 * spawning anything when it is 0. Otherwise it derives the wake period with `idle_tick_secs` and
 * hands both values to `idle_reaper`. On each wake the reaper marks the server active while any
 * probe runtime is busy, then compares the daemon's idle seconds with the TTL. Once the TTL is
 * reached it logs, triggers the shutdown signal and ends.
 */
#include "daemon/host/idle_reaper.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/services/command_runtime.h"
#include "daemon/services/probe_runtime.h"
#include "daemon/services/watch_runtime.h"
#include "log/log.h"

namespace cw::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kReaperTarget = "cinderwickd::runtime";

/// A long build that nobody polls is still work: its output would be lost and the build killed if
/// the daemon went away under it.
bool has_running_work(const BuiltDaemon& daemon) {
    const auto runtimes = daemon.state->probe_runtimes();
    return std::any_of(runtimes.begin(), runtimes.end(),
                       [](const ProbeRuntime* runtime) { return runtime->busy(); });
}

asio::awaitable<void> idle_reaper(std::shared_ptr<BuiltDaemon> daemon, std::uint64_t tick,
                                  std::uint64_t ttl) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto period = std::chrono::seconds(tick);
    const auto first = std::chrono::steady_clock::now();
    const auto at = [&](std::uint64_t slot) { return first + period * static_cast<std::int64_t>(slot); };
    // The first tick is due at once; after it, missed ticks are skipped: the next one is the next slot
    // of the first tick's schedule.
    for (std::uint64_t n = 0;;) {
        if (n > 0) {
            const auto now = std::chrono::steady_clock::now();
            // With a 5 s period and a wake at 12 s past the first, slots is 2 and 12 > 10, so n
            // becomes 3 and the next wake is at 15 s; a wake exactly at 10 s keeps slots at 2, and
            // the max keeps n from moving back.
            const auto slots = static_cast<std::uint64_t>((now - first) / period);
            n = std::max(n, slots + (now > at(slots) ? 1 : 0));
        }
        timer.expires_at(at(n));
        boost::system::error_code ignored;
        // A timer error is ignored, and the checks below run anyway.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        ++n;
        // Touching the activity resets the idle count, so a busy runtime keeps the daemon alive
        // even when no client calls in.
        if (has_running_work(*daemon)) daemon->server->activity.touch();
        if (daemon->idle_secs() < ttl) continue;
        log::info(kReaperTarget, "idle TTL exceeded (idle_secs={}, ttl={}); triggering shutdown",
                  daemon->idle_secs(), ttl);
        daemon->shutdown->trigger();
        co_return;
    }
}

}  // namespace

std::uint64_t idle_tick_secs(std::uint64_t ttl) noexcept {
    if (ttl == 0) return 0;
    // Here ttl / 2 would be 0 and give a zero period; larger values halve up to the cap, so 90
    // gives 45 and 300 gives 60.
    if (ttl == 1) return 1;
    return std::min<std::uint64_t>(ttl / 2, 60);
}

void spawn_idle_reaper(asio::any_io_executor executor, std::shared_ptr<BuiltDaemon> daemon) {
    const std::uint64_t ttl = daemon->config.daemon.idle_ttl_secs;
    if (ttl == 0) {
        log::info(kReaperTarget, "idle self-reap disabled (idle_ttl_secs=0)");
        return;
    }
    const std::uint64_t tick = idle_tick_secs(ttl);
    log::info(kReaperTarget, "idle self-reap enabled: idle_ttl_secs={} tick={}s", ttl, tick);
    // The coroutine frame holds the moved shared_ptr, which keeps the daemon alive until the
    // reaper returns.
    asio::co_spawn(executor, idle_reaper(std::move(daemon), tick, ttl), asio::detached);
}

}  // namespace cw::daemon
