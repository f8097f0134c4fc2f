/*
 * Probes the default endpoint for a daemon with spawning off, then fills and prints a status
 * report. cmd_status sets the report's paths and endpoint, awaits probe_status on a multi-threaded
 * runtime, and reads the pid file only when the daemon answered without the outcome carrying a
 * pid. settle_pid chooses the pid to show, render_status formats the lines, and the exit code
 * follows whether a daemon answered.
 */
#include "cli/status.h"

#include <utility>

#include <fmt/format.h>

#include "cli/command_line.h"
#include "cli/output.h"
#include "cli/run.h"
#include "cli/runtime.h"
#include "platform/endpoint.h"
#include "platform/utf8.h"
#include "supervisor/locations.h"

namespace cw::cli {
namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kStatusBindTimeout{1};

// Only AlreadyRunning and Started carry a pid; any other outcome yields none, which sends
// cmd_status to the pid file.
std::optional<std::uint32_t> outcome_pid(const supervisor::EnsureOutcome& outcome) {
    if (const auto* running = std::get_if<supervisor::AlreadyRunning>(&outcome)) return running->pid;
    if (const auto* started = std::get_if<supervisor::Started>(&outcome)) return started->pid;
    return std::nullopt;
}

}  // namespace

asio::awaitable<supervisor::EnsureOutcome> probe_status(const supervisor::EndpointKind& endpoint,
                                                        const std::filesystem::path& state_dir) {
    supervisor::EnsureOptions options;
    options.daemon_binary = "cinderwickd";
    options.log_dir = state_dir / "logs";
    options.state_dir = state_dir;
    options.endpoint = endpoint;
    options.bind_timeout = kStatusBindTimeout;
    // Spawning is off, so a status check never starts a daemon.
    options.allow_spawn = false;
    co_return co_await supervisor::ensure::ensure(std::move(options));
}

void settle_pid(StatusReport& report, const supervisor::EnsureOutcome& outcome,
                const std::optional<supervisor::RunningDaemon>& pidfile) {
    report.running = outcome.reachable();
    // Both are cleared first, so an unreachable daemon shows neither a pid nor a version, even in
    // a reused report.
    report.pid.reset();
    report.daemon_version.reset();
    if (!report.running) return;
    if (auto pid = outcome_pid(outcome)) {
        report.pid = pid;
        return;
    }
    // The pid file is used only when it records exactly this endpoint text; a file left by a
    // daemon on another endpoint is ignored.
    if (pidfile && pidfile->endpoint == report.endpoint) {
        report.pid = pidfile->pid;
        report.daemon_version = pidfile->version;
    }
}

std::string render_status(const StatusReport& report) {
    std::string out = "cinderwick status:\n";
    out += fmt::format("  version       : {}\n", kVersion);
    out += fmt::format("  endpoint      : {}{}\n", report.endpoint,
                       report.socket ? fmt::format(" (socket {})", *report.socket) : std::string());
    out += fmt::format("  daemon        : {}\n", report.running ? "running" : "unavailable");
    out +=
        fmt::format("  pid           : {}\n", report.pid ? fmt::format("{}", *report.pid) : std::string("-"));
    if (report.daemon_version) out += fmt::format("  daemon_version: {}\n", *report.daemon_version);
    out += fmt::format("  log_path      : {}\n", platform::path_to_utf8_lossy(report.log_path));
    out += fmt::format("  state_dir     : {}\n", platform::path_to_utf8_lossy(report.state_dir));
    return out;
}

int cmd_status() {
    StatusReport report;
    report.state_dir = supervisor::default_state_dir();
    report.log_path = report.state_dir / "logs" / "cinderwickd.log";
    report.endpoint = supervisor::default_endpoint();
    report.socket = platform::pipe_socket_path(report.endpoint);
    // The endpoint and path live in shared_ptrs captured by value, so the references probe_status
    // takes stay valid while the coroutine runs.
    auto endpoint = std::make_shared<supervisor::EndpointKind>(supervisor::endpoint_kind(report.endpoint));
    auto state_dir = std::make_shared<std::filesystem::path>(report.state_dir);

    std::optional<supervisor::EnsureOutcome> outcome;
    const int built = run_multi_threaded([&outcome, endpoint, state_dir]() -> asio::awaitable<int> {
        outcome = co_await probe_status(*endpoint, *state_dir);
        co_return kExitOk;
    });
    // A runtime failure returns its own code; a run that returned ok yet left no outcome counts as
    // a failure.
    if (built != kExitOk || !outcome) return built == kExitOk ? kExitFailure : built;

    std::optional<supervisor::RunningDaemon> pidfile;
    if (outcome->reachable() && !outcome_pid(*outcome)) pidfile = supervisor::read_pidfile(report.state_dir);
    settle_pid(report, *outcome, pidfile);
    if (print_result(render_status(report)) != kExitOk) return kExitFailure;
    // A failed print already returned failure; otherwise the exit is ok only when a daemon
    // answered.
    return report.running ? kExitOk : kExitFailure;
}

}  // namespace cw::cli
