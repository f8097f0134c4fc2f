/*
 * Reaps daemon sessions. session_reap checks that exactly one selection mode was given and lists
 * the sessions under the data root. It narrows them to the named token if there is one and runs
 * the stops on a single-threaded runtime. Sessions are stopped one at a time through
 * shutdown_session, and each outcome becomes one line on the context's out or err stream. Any
 * error line sets the context's failed flag, which alone decides the exit status. The --idle mode
 * probes each live session first and stops only those whose reported idle time reaches the
 * threshold.
 */
#include "cli/session_reap.h"

#include <iostream>

#include "cli/runtime.h"
#include "cli/session_list.h"
#include "platform/utf8.h"
#include "supervisor/probe.h"

namespace cw::cli {
namespace asio = boost::asio;

namespace {

struct OutcomeLine {
    std::string text;
    bool to_err;
};

// The daemon prefix is built for every outcome but only the last two use it; AckButStillRunning
// names the pid inside its own text.
OutcomeLine line_of(ReapOutcome outcome, std::uint32_t pid) {
    const std::string daemon = ": daemon pid " + std::to_string(pid);
    switch (outcome) {
        case ReapOutcome::ReapedGraceful:
            return {": reaped (graceful shutdown)\n", false};
        case ReapOutcome::ReapedForceKill:
            return {": reaped (force-kill; daemon was wedged)\n", false};
        case ReapOutcome::RefusedNonDaemon:
            return {": endpoint occupied by a non-daemon process, refusing to kill\n", true};
        case ReapOutcome::StalePidfileRemoved:
            return {": stale pidfile removed\n", false};
        case ReapOutcome::StalePidfileRaced:
            return {": stale pidfile raced (left in place)\n", false};
        case ReapOutcome::AckButStillReachable:
            return {": shutdown ACK received but endpoint still reachable; not escalating\n", true};
        case ReapOutcome::AckButStillRunning:
            return {": shutdown ACK received but daemon pid " + std::to_string(pid) +
                        " is still running after its drain window; not escalating\n",
                    true};
        case ReapOutcome::ExitedUnacknowledged:
            return {daemon + " exited without acknowledging the shutdown\n", false};
        case ReapOutcome::AliveButUnreachable:
            return {daemon + " is alive but could not be reached; not escalating\n", true};
    }
    // Reached only for a value outside the listed enumerators, which is treated as an error line.
    return {": unknown outcome\n", true};
}

asio::awaitable<int> reap_selected(std::vector<supervisor::SessionEntry> sessions, bool idle,
                                   std::uint64_t idle_secs, ReapContext* context) {
    if (idle) {
        co_await reap_idle_session(std::move(sessions), idle_secs, context);
    } else {
        co_await reap_session(std::move(sessions), context);
    }
    // The status comes from failed alone, so skip lines and reaped sessions both leave it at 0.
    co_return context->failed ? 1 : 0;
}

}  // namespace

void print_reap_outcome(std::string_view token, ReapOutcome outcome, std::uint32_t pid,
                        ReapContext& context) {
    const OutcomeLine line = line_of(outcome, pid);
    std::ostream& stream = line.to_err ? *context.err : *context.out;
    stream << token << line.text;
    stream.flush();
    // failed is never reset, so a single error line anywhere in a batch makes the whole command
    // return 1.
    if (line.to_err) context.failed = true;
}

asio::awaitable<void> reap_session(std::vector<supervisor::SessionEntry> entries, ReapContext* context) {
    for (auto& entry : entries) {
        // The token and pid are copied before entry is moved into shutdown_session, so the line
        // can still name them.
        const std::string label = entry.token;
        const std::uint32_t pid = entry.daemon.pid;
        const ReapOutcome outcome =
            co_await shutdown_session(std::move(entry), context->system, context->timings);
        print_reap_outcome(label, outcome, pid, *context);
    }
}

asio::awaitable<void> reap_idle_session(std::vector<supervisor::SessionEntry> entries,
                                        std::uint64_t threshold_secs, ReapContext* context) {
    std::ostream& out = *context->out;
    for (auto& entry : entries) {
        // Dead entries are skipped with no line, so --idle never clears stale pidfiles, while a
        // token or --all passes them to shutdown_session.
        if (!entry.alive) continue;
        const std::string label = entry.token;
        auto reply =
            co_await supervisor::ensure::probe_health(supervisor::endpoint_kind(entry.daemon.endpoint));
        if (!reply) {
            out << label << ": unresponsive, skipped under --idle\n";
        } else if (!reply->idle_secs) {
            out << label << ": idle unknown (legacy daemon), skipped under --idle\n";
        } else if (*reply->idle_secs < threshold_secs) {
            out << label << ": idle " << *reply->idle_secs << "s < " << threshold_secs
                << "s threshold, skipped\n";
        } else {
            const std::uint32_t pid = entry.daemon.pid;
            const ReapOutcome outcome =
                co_await shutdown_session(std::move(entry), context->system, context->timings);
            print_reap_outcome(label, outcome, pid, *context);
            // continue skips the flush below, since print_reap_outcome has already flushed its own
            // stream.
            continue;
        }
        out.flush();
    }
}

int cmd_session_reap(const SessionReap& reap) {
    ReapContext context;
    context.out = &std::cout;
    context.err = &std::cerr;
    return session_reap(reap.token, reap.all, reap.idle, reap.idle_secs, context);
}

int session_reap(const std::optional<std::string>& token, bool all, bool idle, std::uint64_t idle_secs,
                 ReapContext& context) {
    std::ostream& err = *context.err;
    // Exactly one mode is required; a token together with --all counts 2 and returns the usage
    // status.
    const int modes = (token ? 1 : 0) + (all ? 1 : 0) + (idle ? 1 : 0);
    if (modes == 0) {
        err << "cinderwick: session reap requires <TOKEN> or --all or --idle [SECS]\n";
        return 2;
    }
    if (modes > 1) {
        err << "cinderwick: session reap: <TOKEN>, --all, and --idle are mutually exclusive\n";
        return 2;
    }
    const auto data_root = supervisor::default_data_root();
    auto sessions =
        supervisor::list_sessions(data_root, daemon_image_check(*context.system), *context.system);

    if (token) {
        // Token matching is exact, and every other session is dropped before any runtime is built,
        // so an unknown token returns 1 with no probe.
        std::erase_if(sessions, [&](const supervisor::SessionEntry& entry) { return entry.token != *token; });
        if (sessions.empty()) {
            err << "cinderwick: session reap: no session " << *token << " under "
                << platform::path_to_utf8_lossy(data_root) << '\n';
            return 1;
        }
    }
    // sessions and context are captured by reference; the runtime finishes the coroutine before
    // session_reap returns.
    return run_single_threaded([&] { return reap_selected(std::move(sessions), idle, idle_secs, &context); });
}

}  // namespace cw::cli
