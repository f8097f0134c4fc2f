// What the audit row costs a request: the real daemon (`cinderwickd` on a temporary state directory and
// socket, its database on disk) answers `policy_status` only once the request's audit row is committed,
// while `health` writes no row. Both are timed over the socket, one connection per request as the
// clients of the system do, with 1 and 32 blocking clients; `health` at the same count is the reference
// of each figure. Prints p50/p99 and requests/s of both, the rows stored, and ends with the headline
// ratio (audited policy_status p50 / health p50 at 32 clients).
//
// Usage: bench_audit_rtt [MS per phase = 3000]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.h"
#include "ipc/frame_codec.h"
#include "ipc/request.h"

// Read so that the benchmark's own environment, filtered, can be handed to the daemon through
// posix_spawn.
extern char** environ;

namespace {

using namespace cw;
using Clock = std::chrono::steady_clock;
using ipc::IpcRequest;
using ipc::Method;

/// One exchange; false unless an ok reply came back.
bool round_trip(const std::string& path, const std::string& frame) {
    // bench::connect_to retries every 200 µs until a connect succeeds, so this call blocks for as
    // long as nothing accepts on the socket.
    const int fd = bench::connect_to(path);
    std::string payload;
    // The read runs only after the whole frame was sent; a short read or a closed connection
    // leaves sent false.
    const bool sent = bench::write_all(fd, frame) && bench::read_frame(fd, payload);
    ::close(fd);
    // Success is a substring test: any reply whose payload contains the quoted word ok counts,
    // without decoding the envelope.
    return sent && payload.find("\"ok\"") != std::string::npos;
}

struct Figures {
    double p50_us = 0;
    double p99_us = 0;
    double per_second = 0;
    std::size_t requests = 0;
    // Failed exchanges are counted here and are still timed into the percentiles and into
    // requests.
    std::size_t failures = 0;
};

// Runs one phase: after a sequential warm-up, `clients` threads send the same frame back to back
// until `duration` has passed, each exchange on a fresh connection.
Figures measure(const std::string& path, const std::string& frame, int clients,
                std::chrono::milliseconds duration) {
    // The 100 warm-up exchanges are neither timed nor counted, but a policy_status warm-up still
    // writes its audit rows.
    for (int i = 0; i < 100; ++i) round_trip(path, frame);  // warm-up
    // Each client has its own sample vector, written only by its thread, so the timed loop needs
    // no lock; the vectors are merged after join.
    std::vector<std::vector<double>> samples(clients);
    std::atomic<std::size_t> failures{0};
    const auto start = Clock::now();
    const auto end = start + duration;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            // The deadline is checked only before each exchange, so the last one may finish after
            // `end`; elapsed is therefore taken after every thread has joined.
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                if (!round_trip(path, frame)) failures.fetch_add(1);
                samples[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    // The per-second figure divides by this wall time, thread start-up and overrun included: e.g.
    // 96,000 exchanges over 3.0 s give 32,000 requests/s.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
    Figures f;
    // bench::percentile sorts a copy and takes index floor(p × (n − 1)): with 1,000 samples p50 is
    // index 499 and p99 index 989; it needs at least one sample.
    f.p50_us = bench::percentile(all, 0.50);
    f.p99_us = bench::percentile(all, 0.99);
    f.requests = all.size();
    f.per_second = static_cast<double>(all.size()) / elapsed;
    f.failures = failures.load();
    return f;
}

void print(const char* name, int clients, const Figures& f) {
    std::printf("%s_c%d_p50_us: %.1f\n", name, clients, f.p50_us);
    std::printf("%s_c%d_p99_us: %.1f\n", name, clients, f.p99_us);
    std::printf("%s_c%d_req_per_s: %.0f\n", name, clients, f.per_second);
    std::printf("%s_c%d_failures: %zu\n", name, clients, f.failures);
}

/// The audit row count, from the `self_check` report's last line.
long long audit_count(const std::string& path) {
    const int fd = bench::connect_to(path);
    std::string payload;
    const bool ok =
        bench::write_all(fd, *ipc::encode_request_frame(1, IpcRequest::make<Method::self_check>())) &&
        bench::read_frame(fd, payload);
    ::close(fd);
    const auto at = payload.find("audit_count: ");
    // 13 is the length of "audit_count: ", so atoll starts at the digits; -1 marks a failed
    // exchange or a report without the label.
    return ok && at != std::string::npos ? std::atoll(payload.c_str() + at + 13) : -1;
}

}  // namespace

// Exit code 1 when the temporary directory, the spawn or the start-up wait fails, 2 when any timed
// exchange failed, else 0.
int main(int argc, char** argv) {
    // atoi gives 0 for a non-numeric argument, which ends each phase right after its warm-up.
    const auto duration = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 3000);
    char pattern[] = "/tmp/cw-bench-audit-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;
    const std::string socket_path = (dir / "d.sock").string();
    const std::string data_dir = (dir / "data").string();

    std::vector<std::string> env_text;
    // Every inherited variable starting with CW_ is dropped, so the two appended below are the
    // only CW_ settings the daemon receives.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("CW_", 0) != 0) env_text.push_back(entry);
    }
    env_text.push_back("CW_SOCKET=" + socket_path);
    env_text.push_back("CW_IDLE_TTL_SECS=0");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {CW_DAEMON_BINARY, "--data-dir", data_dir,
                                     "start",          "--mode",     "ipc-server"};
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t daemon = -1;
    const int spawned = posix_spawn(&daemon, CW_DAEMON_BINARY, &files, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
        std::fprintf(stderr, "audit_rtt: cannot start %s\n", CW_DAEMON_BINARY);
        return 1;
    }

    const std::string health = *ipc::encode_request_frame(1, IpcRequest::make<Method::health>());
    const std::string audited = *ipc::encode_request_frame(1, IpcRequest::make<Method::policy_status>());
    bool up = false;
    // Up to 600 tries 50 ms apart, about 30 s; an exit of the daemon ends the wait early.
    for (int i = 0; i < 600 && !up; ++i) {
        if (::waitpid(daemon, nullptr, WNOHANG) == daemon) break;
        // The socket file is checked first because round_trip would otherwise block in
        // connect_to's retry loop until something binds.
        up = ::access(socket_path.c_str(), F_OK) == 0 && round_trip(socket_path, health);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int code = 0;
    if (!up) {
        std::fprintf(stderr, "audit_rtt: the daemon did not answer\n");
        code = 1;
    } else {
        // Counted before the phases, so the difference covers them and their warm-ups.
        const long long rows_before = audit_count(socket_path);
        Figures reference[2];
        Figures rows[2];
        const int counts[2] = {1, 32};
        // Phases run health then policy_status at 1 client, then both at 32; each health phase is
        // the reference for the policy_status phase at the same count.
        for (int i = 0; i < 2; ++i) {
            reference[i] = measure(socket_path, health, counts[i], duration);
            rows[i] = measure(socket_path, audited, counts[i], duration);
        }
        // Every answered policy_status has its row, warm-up included (the self_check rows too).
        const long long rows_after = audit_count(socket_path);
        for (int i = 0; i < 2; ++i) {
            print("health", counts[i], reference[i]);
            print("audited_policy_status", counts[i], rows[i]);
        }
        // Answered audited requests over both phases plus 200 for the two 100-exchange warm-ups:
        // e.g. 9,000 and 90,000 requests with no failure give 99,200.
        const std::size_t answered =
            rows[0].requests - rows[0].failures + rows[1].requests - rows[1].failures + 200;
        std::printf("audit_rows_written: %lld\n", rows_after - rows_before);
        std::printf("audited_requests_answered: %zu\n", answered);
        std::printf("p99_ratio_c32 (audited/health): %.2f\n", rows[1].p99_us / reference[1].p99_us);
        std::printf("p50_ratio_c1 (audited/health): %.2f\n", rows[0].p50_us / reference[0].p50_us);
        std::printf("p50_ratio_c32 (audited/health): %.2f\n", rows[1].p50_us / reference[1].p50_us);
        if (rows[0].failures + rows[1].failures + reference[0].failures + reference[1].failures) code = 2;
    }
    ::kill(daemon, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300 && ::waitpid(daemon, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A daemon already reaped by the loop makes waitpid return -1 here, not 0, so SIGKILL goes
    // only to a daemon still running.
    if (::waitpid(daemon, &status, WNOHANG) == 0) {
        ::kill(daemon, SIGKILL);
        ::waitpid(daemon, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return code;
}
