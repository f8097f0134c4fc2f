/*
 * Decides what to do about a daemon that did not answer, then asks the supervisor's ensure for the
 * final outcome. The silence watch gives a verdict. An answer ends the call at once as already
 * running. A foreign holder or a busy daemon yields unavailable, and nothing is stopped. A wedged
 * daemon is replaced under single flight, with one line passed to `say`, before ensure runs. Each
 * supervisor call gets its own clone of the shared options.
 */
#include "mcp/revival.h"

// Asio coroutine frames: g++ 12's false mismatched new/delete report (see src/daemon/CMakeLists.txt).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/describe.h"
#include "platform/utf8.h"

#include "mcp/adapter_server.h"
#include "supervisor/replace.h"

namespace cw::mcp {
namespace asio = boost::asio;

asio::awaitable<supervisor::EnsureOutcome> revive_daemon(supervisor::EnsureOptions options,
                                                         std::function<void(const std::string&)> say,
                                                         supervisor::SilenceWatch watch) {
    // The options live in one shared object for the whole coroutine, so they survive every
    // suspension, and each call below works on a clone.
    auto shared = std::make_shared<const supervisor::EnsureOptions>(std::move(options));
    const supervisor::SilentDaemon silent = co_await supervisor::watch_silent_daemon(shared->clone(), watch);
    if (silent.verdict == supervisor::SilentDaemon::Verdict::Answered) {
        co_return supervisor::AlreadyRunning{shared->endpoint, std::nullopt};
    }
    // Whole seconds, truncated toward zero: a silence of 2500 ms reads as "2s" in the lines below.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(watch.silence).count();
    if (silent.verdict == supervisor::SilentDaemon::Verdict::Foreign ||
        silent.verdict == supervisor::SilentDaemon::Verdict::Busy) {
        // Nothing is stopped and nothing started: a successor could not bind while it holds the endpoint.
        std::string why =
            silent.verdict == supervisor::SilentDaemon::Verdict::Foreign
                ? fmt::format(
                      "the endpoint is held by pid {}, which is not the daemon of state directory {}: {}; "
                      "nothing was stopped",
                      silent.pid, json::debug_quote(platform::path_to_utf8_lossy(shared->state_dir)),
                      silent.reason)
                : fmt::format(
                      "daemon pid {} did not answer health for {}s but is running (busy or draining); "
                      "it was not replaced",
                      silent.pid, seconds);
        // Foreign and busy map to the same error kind, so only the reason text tells them apart.
        co_return supervisor::Unavailable{shared->endpoint,
                                          std::nullopt,
                                          std::move(why),
                                          0,
                                          false,
                                          supervisor::EnsureError::EndpointBindFailed};
    }
    if (silent.verdict == supervisor::SilentDaemon::Verdict::Wedged) {
        using Action = supervisor::replace::WedgedReplacement::Action;
        // The replacement fills this with the job processes it ended and those it could not end,
        // and each list appears in the line only when it is non-empty.
        supervisor::EndedProcesses jobs;
        const auto done = co_await supervisor::replace::replace_wedged_single_flight(
            shared->clone(), silent.pid, std::string(kAdapterVersion), &platform::real_system(), &jobs);
        std::string line =
            fmt::format("cinderwick-mcp: daemon pid {} did not answer health for {}s; ", silent.pid, seconds);
        switch (done.action) {
            case Action::Replaced:
                line += "replaced it";
                if (!jobs.ended.empty())
                    line += fmt::format("; ended the processes of its jobs: {}", fmt::join(jobs.ended, ", "));
                if (!jobs.left.empty()) {
                    line += fmt::format("; could not end the processes of its jobs: {}",
                                        fmt::join(jobs.left, ", "));
                }
                break;
            case Action::FoundReplaced:
                line += "found it replaced";
                break;
            case Action::NotReplaced:
                // For this action `std::get` requires the outcome to hold `Skipped`, and its
                // reason is appended verbatim.
                line += "not replaced: " + std::get<supervisor::Skipped>(done.outcome).reason;
                break;
        }
        say(line);
    }
    // Reached after a wedged verdict, whatever the replacement did, and after any verdict not
    // handled above.
    supervisor::EnsureOutcome outcome = co_await supervisor::ensure::ensure(shared->clone());
    co_return outcome;
}

}  // namespace cw::mcp
