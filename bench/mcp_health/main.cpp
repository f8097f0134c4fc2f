// A `health` tool call through cinderwick-mcp against the same daemon request sent directly, in one
// run against one daemon: p50 and p99 of each, and their ratios (the p50 ratio last). Arguments: the
// rounds (500) and another adapter binary to measure instead of the built one.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ipc/pipe_client.h"
#include "proc_cpu.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs argv[0] as a path, since posix_spawn does no PATH search. extra_env is put ahead of the
// inherited environment; in and out become stdin and stdout when non-negative. Any spawn failure
// exits the whole benchmark with status 1.
pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& extra_env, int in = -1,
            int out = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    // The child's stderr goes to /dev/null, so its logging never mixes with this program's output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_text = extra_env;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp, args;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Picks by truncated index with no interpolation, from a copy so the caller's order is kept. With
// 500 values, p = 0.99 gives index 494 (from 494.01) and p = 0.5 gives 249 (from 249.5).
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

/// What a process's threads have used so far: time on a CPU and how often they were put on one.
struct ProcessCost {
    double cpu_us = 0;
    double runs = 0;
};

// A snapshot summed over the process's threads at this moment; the difference of two snapshots is
// the cost spent between them.
ProcessCost cost_of(pid_t pid) {
    const cw::bench::SchedCount count = cw::bench::threads_sched_count(pid);
    return {count.cpu_seconds * 1e6, count.runs};
}

// Reads one reply up to the newline and drops it. At EOF it returns what was read so far, which
// may be empty.
std::string read_line(FILE* in) {
    std::string line;
    for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 500;
    const std::string adapter_binary = argc > 2 ? argv[2] : CW_ADAPTER_BINARY;
    char pattern[] = "/tmp/cw-bench-mcp-XXXXXX";
    // A fresh directory per run holds the socket and the daemon's state, and it is removed on both
    // the success and the failure path.
    const std::filesystem::path root = ::mkdtemp(pattern);
    const std::string socket = (root / "d.sock").string();
    const std::string data = (root / "state").string();
    const std::vector<std::string> env = {"CW_SOCKET=" + socket, "CW_DATA=" + data};
    const pid_t daemon = spawn({CW_DAEMON_BINARY, "start"}, env);
    const cw::ipc::IpcRequest health;
    // Waits for the daemon to answer: up to 300 tries, 1 s timeout each, 20 ms apart. If none
    // succeeds, the first timed round fails and fail() ends the run.
    for (int i = 0; i < 300; ++i) {
        if (cw::ipc::pipe_client::request_blocking(socket, std::chrono::seconds(1), health, 1).result) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    int to_adapter[2], from_adapter[2];
    // Close-on-exec keeps the extra pipe ends out of the adapter. Only the copies dup'd onto its
    // stdin and stdout survive its exec.
    if (::pipe2(to_adapter, O_CLOEXEC) != 0 || ::pipe2(from_adapter, O_CLOEXEC) != 0) return 1;
    const pid_t adapter =
        spawn({adapter_binary, "--socket", socket, "--state-dir", data}, env, to_adapter[0], from_adapter[1]);
    ::close(to_adapter[0]);
    ::close(from_adapter[1]);
    // Wrapped in a stdio stream so read_line can take replies a character at a time through the
    // buffer.
    FILE* replies = ::fdopen(from_adapter[0], "r");
    // Appends the newline the adapter reads lines by. The write's result is ignored, so a short
    // write is not retried.
    auto send = [&](const std::string& line) {
        std::string whole = line + "\n";
        (void)!::write(to_adapter[1], whole.data(), whole.size());
    };
    // The handshake: initialize, whose reply is read and discarded, then the initialized
    // notification, which gets no reply, so nothing is read after it.
    send(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    (void)read_line(replies);
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

    // A failed round ends the run without leaving the daemon behind (it holds the caller's stdout).
    auto fail = [&](const std::string& why) {
        // Kills and reaps both children, removes the directory and returns 1, which main returns
        // as its exit status.
        std::fprintf(stderr, "bench_mcp_health: %s\n", why.c_str());
        ::kill(adapter, SIGKILL);
        ::waitpid(adapter, nullptr, 0);
        ::kill(daemon, SIGKILL);
        ::waitpid(daemon, nullptr, 0);
        std::filesystem::remove_all(root);
        return 1;
    };
    std::vector<double> direct, through;
    std::uint64_t id = 1;
    ProcessCost before;
    // 20 warm-up rounds come before the measured ones. Each round times the direct request, then
    // the same call through the adapter, one after the other against the one daemon.
    for (int round = 0; round < rounds + 20; ++round) {
        // The adapter's cost is snapshotted when warm-up ends, so the per-call CPU and wakeups
        // exclude the first 20 rounds.
        if (round == 20) before = cost_of(adapter);
        auto start = Clock::now();
        auto reply = cw::ipc::pipe_client::request_blocking(socket, std::chrono::seconds(5), health, id++);
        const double direct_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!reply.result)
            return fail("direct health failed: " +
                        cw::ipc::pipe_client::as_reported(reply.result.error()).message);
        start = Clock::now();
        send(R"({"jsonrpc":"2.0","id":)" + std::to_string(round + 1) +
             R"(,"method":"tools/call","params":{"name":"health"}})");
        const std::string line = read_line(replies);
        const double through_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        // Only a line containing "uptime_secs" counts as an answer. An error reply, or the empty
        // string read at EOF, ends the run.
        if (line.find("uptime_secs") == std::string::npos) return fail("adapter answered: " + line);
        if (round < 20) continue;  // warm-up
        direct.push_back(direct_us);
        through.push_back(through_us);
    }
    // Taken before shutdown, so exit work is not charged. Closing the adapter's stdin then lets it
    // exit, before the daemon is asked to shut down.
    const ProcessCost after = cost_of(adapter);
    ::close(to_adapter[1]);
    ::waitpid(adapter, nullptr, 0);
    (void)cw::ipc::pipe_client::request_blocking(
        socket, std::chrono::seconds(5), cw::ipc::IpcRequest::make<cw::ipc::Method::shutdown>(), id++);
    ::waitpid(daemon, nullptr, 0);
    std::filesystem::remove_all(root);

    const double direct_p50 = percentile(direct, 0.50), direct_p99 = percentile(direct, 0.99);
    const double through_p50 = percentile(through, 0.50), through_p99 = percentile(through, 0.99);
    std::printf("rounds: %d\n", rounds);
    std::printf("direct_p50_us: %.1f\ndirect_p99_us: %.1f\n", direct_p50, direct_p99);
    std::printf("adapter_p50_us: %.1f\nadapter_p99_us: %.1f\n", through_p50, through_p99);
    // The adapter's own share of a call: its CPU time, and how often one of its threads was woken.
    std::printf("adapter_cpu_us_per_call: %.1f\n", (after.cpu_us - before.cpu_us) / rounds);
    // Both per-call figures divide the change since round 20 by rounds, the measured calls only.
    std::printf("adapter_wakeups_per_call: %.2f\n", (after.runs - before.runs) / rounds);
    std::printf("p99_ratio: %.2f\n", through_p99 / direct_p99);
    // Above 1 means the adapter is slower. For example, 300 us through it against 100 us direct
    // prints 3.00.
    std::printf("p50_ratio: %.2f\n", through_p50 / direct_p50);
    return 0;
}
