// Commands through the real daemon, with the eight built-in rule packs active globally.
// 1. Short commands: 1,000 `true` started and awaited (a bucket_wait for the exit event) over the
//    socket by 4 clients: starts/s, and the daemon's RSS growth per finished job after a warm-up.
// 2. One command printing 10^7 lines: lines/s into its bucket (the job's frames over its duration)
//    against the same program under a bare process probe in this process (no rules, no sink), run
//    right before. Last line: that ratio.
//
// Arguments: [commands = 1000] [lines = 10000000]

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ipc/pipe_client.h"
#include "ipc/request.h"
#include "platform/process.h"
#include "probes/process.h"
#include "sifters/rule_set.h"
#include "store/builtin_packs.h"

namespace {

using namespace cw;
using Clock = std::chrono::steady_clock;
using ipc::IpcRequest;
using ipc::Method;

// Client threads that share the short-command work in run_short_commands.
constexpr int kClients = 4;
// Short commands run before the RSS baseline, so growth from the daemon's first jobs is not
// charged to the measured ones.
constexpr int kWarmUp = 100;

// Set once in main before any request; every helper below reads it.
std::string socket_path;

// One blocking request with a 60 s timeout and id 1; a failed exchange is printed, while a reply
// of another response type returns nothing silently.
template <typename Response>
std::optional<Response> call(const IpcRequest& request) {
    auto exchange = ipc::pipe_client::request_blocking(socket_path, std::chrono::seconds(60), request, 1);
    if (!exchange.result) {
        std::fprintf(stderr, "commands: %s\n",
                     ipc::pipe_client::as_reported(exchange.result.error()).message.c_str());
        return std::nullopt;
    }
    if (auto* typed = std::get_if<Response>(&*exchange.result)) return std::move(*typed);
    return std::nullopt;
}

// Reads the VmRSS line of /proc/<pid>/status, whose value the kernel gives in kB; strtod skips the
// spaces after the 6-character label, and 0 comes back if the file or line is missing.
double rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
    }
    return 0;
}

/// Starts `true` and waits for its exit event; false on any failure.
bool run_short_command() {
    ipc::CommandStartParams params;
    params.argv = {"true"};
    auto started = call<ipc::CommandStartResponse>(IpcRequest::make<Method::command_start_combed>(params));
    if (!started) return false;
    // Each bucket_wait resumes at the cursor the previous one returned, so no event is read twice.
    std::uint64_t cursor = 0;
    // Up to 100 waits of up to 30 s each; a job whose end never shows within them counts as a
    // failure.
    for (int round = 0; round < 100; ++round) {
        ipc::BucketWaitParams wait;
        wait.bucket_id = started->bucket_id;
        wait.cursor = cursor;
        wait.timeout_ms = 30'000;
        auto waited = call<ipc::BucketWaitResponse>(IpcRequest::make<Method::bucket_wait>(wait));
        if (!waited) return false;
        for (const auto& event : waited->events) {
            // A failed command also returns true: the job has ended either way, which is all this
            // count needs.
            if (event.kind == "command_exited" || event.kind == "command_failed") return true;
        }
        cursor = waited->next_cursor;
    }
    return false;
}

/// Runs `count` short commands over `kClients` clients; the failures.
int run_short_commands(int count) {
    // next hands out job slots: each fetch_add claims one and a client stops once its claim
    // reaches count, so exactly count commands run, e.g. 1,000 across 4 clients with next ending
    // at 1,004.
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            while (next.fetch_add(1) < count) {
                if (!run_short_command()) failures.fetch_add(1);
            }
        });
    }
    for (auto& client : clients) client.join();
    return failures.load();
}

// Sink for the bare probe: append stores nothing and patch reports success, so the probe's own
// work is measured without any storage.
class NullSink final : public probes::ProbeSink {
  public:
    std::optional<std::uint64_t> append(core::PendingEvent) override { return std::nullopt; }
    probes::PatchOutcome patch(const core::BucketId&, const sifters::NoisePatch&) override {
        return probes::PatchOutcome::Applied;
    }
};

// seq prints one formatted line per number from 1 to lines, the first being "compiling unit 1 of
// the build".
std::vector<std::string> printer(std::uint64_t lines) {
    return {"seq", "-f", "compiling unit %.0f of the build", "1", std::to_string(lines)};
}

/// Lines/s of the printer under a bare process probe: no rules, events dropped.
double bare_lines_per_second(std::uint64_t lines) {
    // The probe runs on its own io_context thread; the work guard keeps run() from returning
    // before the probe has posted work.
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread thread([&] { io.run(); });
    // Compiled from an empty rule list, so the probe matches no line.
    auto rules = sifters::compile({});
    auto slot = std::make_shared<sifters::SifterSlot>(std::move(*rules));
    probes::process::ProcessProbeOptions options;
    options.bucket_id = core::BucketId::generate();
    // Timing starts before the spawn, so process start-up is part of the measured seconds.
    const auto start = Clock::now();
    auto handle =
        probes::process::spawn(io, printer(lines), std::move(options), std::make_shared<core::ContextRings>(),
                               slot, std::make_shared<NullSink>());
    double rate = 0;
    // rate stays 0 if the spawn failed or wait reported failure.
    if (handle && handle->wait()) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        rate = static_cast<double>(handle->counters()->snapshot().frames_total) / seconds;
    }
    // Releasing the guard lets io.run() return once no work remains, so the join completes before
    // io is destroyed.
    work.reset();
    thread.join();
    return rate;
}

/// Lines/s of the printer as a daemon command: its frames over its duration.
double daemon_lines_per_second(std::uint64_t lines, std::uint64_t* frames) {
    ipc::CommandStartParams params;
    params.argv = printer(lines);
    auto started = call<ipc::CommandStartResponse>(IpcRequest::make<Method::command_start_combed>(params));
    if (!started) return 0;
    // Polls command_status every 50 ms; the job counts as done once it reports a duration and has
    // left the Running state.
    for (;;) {
        auto status =
            call<ipc::CommandStatusResponse>(IpcRequest::make<Method::command_status>({started->job_id}));
        // A failed status call returns 0 and leaves *frames at its caller's value, so main's frame
        // check then fails.
        if (!status) return 0;
        if (status->duration_ms && status->state != core::JobState::Running) {
            *frames = status->frames_total;
            // Frames over the daemon's own measured duration: e.g. 10,000,000 frames in 2,500 ms
            // give 4,000,000 lines/s; the max keeps a 0 ms duration from dividing by zero.
            return static_cast<double>(status->frames_total) * 1000.0 /
                   static_cast<double>(std::max<std::uint64_t>(*status->duration_ms, 1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

// Exit code 1 when start-up, a pack import or the warm-up fails, 2 when a short command failed or
// the daemon's job reported a frame count other than lines, else 0.
int main(int argc, char** argv) {
    const int commands = argc > 1 ? std::atoi(argv[1]) : 1000;
    const std::uint64_t lines = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10'000'000;

    char pattern[] = "/tmp/cw-bench-commands-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;
    socket_path = (dir / "d.sock").string();

    platform::SpawnOptions spawn;
    spawn.argv = {CW_DAEMON_BINARY, "--data-dir", (dir / "data").string(), "start", "--mode", "ipc-server"};
    spawn.env = {{"CW_SOCKET", socket_path}, {"CW_IDLE_TTL_SECS", "0"}};
    // The daemon's output goes to a file beside its state, kept when the run fails.
    const int output = ::open((dir / "daemon.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    spawn.stdout_target = platform::StdioTarget::to_fd(output);
    spawn.stderr_target = platform::StdioTarget::to_fd(output);
    auto daemon = platform::spawn_process(spawn);
    // The benchmark closes its own descriptor once spawn_process has returned.
    if (output >= 0) ::close(output);
    if (!daemon) {
        std::fprintf(stderr, "commands: cannot start the daemon: %s\n", daemon.error().display().c_str());
        return 1;
    }
    const pid_t pid = daemon->pid();
    // finish always asks the daemon to shut down over the socket with a 5 s timeout and waits for
    // it; the temporary directory is removed only when code is 0.
    auto finish = [&](int code) {
        (void)ipc::pipe_client::request_blocking(socket_path, std::chrono::seconds(5),
                                                 IpcRequest::make<Method::shutdown>(), 1);
        (void)daemon->wait();
        if (code != 0) {
            std::fprintf(stderr, "commands: the daemon's state and output are kept in %s\n", dir.c_str());
            return code;
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        return code;
    };

    bool up = false;
    // Up to 600 health requests, each with a 1 s timeout, 50 ms apart after a failure.
    for (int i = 0; i < 600 && !up; ++i) {
        up = ipc::pipe_client::request_blocking(socket_path, std::chrono::seconds(1),
                                                IpcRequest::make<Method::health>(), 1)
                 .result.has_value();
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) {
        std::fprintf(stderr, "commands: the daemon did not answer\n");
        return finish(1);
    }
    std::size_t activated = 0;
    // Imports every built-in pack through the daemon with true and a default ActivationScope;
    // activated sums the entries each import reports as activated.
    for (const auto& pack : store::builtin_rule_packs()) {
        ipc::RegistryImportPackParams params{std::string(pack.name), true, core::ActivationScope{}};
        auto imported =
            call<ipc::RegistryImportPackResponse>(IpcRequest::make<Method::registry_import_pack>(params));
        if (!imported) return finish(1);
        activated += imported->activated.size();
    }

    if (run_short_commands(kWarmUp) != 0) return finish(1);
    // RSS is sampled after the warm-up and after the timed commands; growth per job divides the
    // difference by commands, e.g. 2,048 KiB over 1,000 commands prints 2.05.
    const double rss_before = rss_kib(pid);
    const auto start = Clock::now();
    const int failures = run_short_commands(commands);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double rss_after = rss_kib(pid);

    const double bare = bare_lines_per_second(lines);
    std::uint64_t frames = 0;
    const double through_daemon = daemon_lines_per_second(lines, &frames);

    std::printf("rules_active: %zu\n", activated);
    std::printf("short_commands: %d\n", commands);
    std::printf("short_command_failures: %d\n", failures);
    std::printf("starts_per_s: %.0f\n", commands / seconds);
    std::printf("rss_before_kib: %.0f\n", rss_before);
    std::printf("rss_after_kib: %.0f\n", rss_after);
    std::printf("rss_growth_per_job_kib: %.2f\n", (rss_after - rss_before) / commands);
    // Prints the frame count the daemon reported, which the exit code compares with the requested
    // lines.
    std::printf("lines: %llu\n", static_cast<unsigned long long>(frames));
    std::printf("bare_probe_lines_per_s: %.0f\n", bare);
    std::printf("daemon_lines_per_s: %.0f\n", through_daemon);
    // The ratio prints 0 when the bare run produced no rate.
    std::printf("daemon_vs_bare_lines_ratio: %.3f\n", bare > 0 ? through_daemon / bare : 0.0);
    return finish(failures == 0 && frames == lines ? 0 : 2);
}
