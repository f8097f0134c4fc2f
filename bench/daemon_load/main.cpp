// Load on the real daemon: starts `cinderwickd` on a temporary state directory and socket, stores
// events across buckets through real commands (the daemon's RSS is read after that), then runs 64
// concurrent clients × 10,000 mixed requests (health, bucket reads, bucket waits with timeout 0, registry
// search, command status), one connection per request as the clients of the system do. Prints errors,
// requests/s, p50/p99 overall and per method; the reference run is the same clients sending health
// only, and the last line is the headline ratio (mixed / health-only requests per second).
//
// Arguments: [requests per client = 10000] [clients = 64] [events = 1000000] [buckets = 10]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/frame_codec.h"
#include "ipc/request.h"

// Read so that the benchmark's own environment, minus CW_ variables, can be passed to the spawned
// daemon.
extern char** environ;

namespace {

using namespace cw;
using Clock = std::chrono::steady_clock;
using ipc::IpcRequest;
using ipc::Method;

// Why the last round trip of this thread got no reply.
thread_local std::string no_reply_reason;

// One request on a fresh connection: returns the reply payload, or nothing with no_reply_reason
// naming the last stage reached.
std::optional<std::string> round_trip(const std::string& path, const std::string& frame) {
    // The reason is set before each stage, so a failure leaves the one that applies: socket
    // creation, then connect or send, then the reads.
    no_reply_reason = "socket";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is cut to fit sun_path while keeping its terminating zero, which the zeroed address
    // supplies.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    std::optional<std::string> payload;
    no_reply_reason = "connect or send";
    // A single send must take the whole frame; a partial send counts as a failure just like a
    // refused connect.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
        auto read_exact = [fd](char* data, std::size_t size) {
            for (std::size_t done = 0; done < size;) {
                const ssize_t n = ::recv(fd, data + done, size - done, 0);
                if (n <= 0) {
                    no_reply_reason =
                        n == 0 ? "closed unanswered" : std::string("recv: ") + std::strerror(errno);
                    return false;
                }
                done += static_cast<std::size_t>(n);
            }
            return true;
        };
        // The 4-byte prefix gives the payload length through ipc::read_frame_length; the payload
        // is returned only when all of it arrived.
        unsigned char prefix[4];
        if (read_exact(reinterpret_cast<char*>(prefix), 4)) {
            std::string body(ipc::read_frame_length(prefix), '\0');
            if (read_exact(body.data(), body.size())) payload = std::move(body);
        }
    }
    ::close(fd);
    return payload;
}

/// The ok result of one request, or none (transport failure, undecodable reply or an err result).
std::optional<ipc::IpcResponse> call(const std::string& path, const IpcRequest& request) {
    // Every request goes with id 1, each on its own connection.
    auto payload = round_trip(path, *ipc::encode_request_frame(1, request));
    if (!payload) return std::nullopt;
    auto envelope = ipc::decode_response_payload(*payload);
    if (!envelope) return std::nullopt;
    // An err reply is printed with the method name before it becomes a plain failure for the
    // caller.
    if (!envelope->result) {
        std::fprintf(stderr, "daemon_load: %s refused: %s\n", std::string(request.name()).c_str(),
                     envelope->result.error().message.c_str());
        return std::nullopt;
    }
    return std::move(*envelope->result);
}

// Narrows an ok reply to one response type; a reply of any other type yields nothing.
template <typename Response>
std::optional<Response> call_for(const std::string& path, const IpcRequest& request) {
    auto response = call(path, request);
    if (!response) return std::nullopt;
    if (auto* typed = std::get_if<Response>(&*response)) return std::move(*typed);
    return std::nullopt;
}

double rss_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}

// Index b of buckets and jobs belongs to the same command; events sums the buckets' stored counts
// as the daemon reports them.
struct Seeded {
    std::vector<core::BucketId> buckets;
    std::vector<core::JobId> jobs;
    std::uint64_t events = 0;
};

/// What turns every seeded line into a stored event: without a rule a command keeps only its exit.
core::RuleDefinition error_rule() {
    // Every seeded line contains the keyword, so each one matches this single active keyword rule.
    core::RuleDefinition rule;
    rule.id = "bench.compile-error";
    rule.version = 1;
    rule.kind = core::RuleKind::Keyword;
    rule.status = core::RuleStatus::Active;
    rule.severity = core::Severity::High;
    rule.event_kind = "compile_error";
    rule.keywords = std::vector<std::string>{"error"};
    rule.summary_template = "${line}";
    return rule;
}

/// One command per bucket, each printing its share of compiler error lines.
std::optional<Seeded> seed(const std::string& path, std::uint64_t events, std::uint64_t buckets) {
    Seeded seeded;
    // Integer division drops the remainder: 1,000,000 events over 10 buckets give 100,000 lines
    // each, and 1,000,005 would still give 100,000.
    const std::uint64_t per_bucket = events / buckets;
    for (std::uint64_t b = 0; b < buckets; ++b) {
        ipc::CommandStartParams params;
        params.argv = {"seq", "-f", "src/unit" + std::to_string(b) + ".c:%.0f:5: error: expected ';'", "1",
                       std::to_string(per_bucket)};
        // The first field, the capacity, equals the command's line count, so the bucket has room
        // for one event per line.
        params.bucket_config = core::BucketConfig{per_bucket, 86'400};
        params.rules = {error_rule()};
        // All commands are started before any is awaited, so they run together.
        auto started = call_for<ipc::CommandStartResponse>(
            path, IpcRequest::make<Method::command_start_combed>(std::move(params)));
        if (!started) return std::nullopt;
        seeded.buckets.push_back(started->bucket_id);
        seeded.jobs.push_back(started->job_id);
    }
    for (std::size_t i = 0; i < seeded.jobs.size(); ++i) {
        // A busy daemon may refuse a connection now and then; only a run of failures ends the seeding.
        for (int failures = 0;;) {
            auto status = call_for<ipc::CommandStatusResponse>(
                path, IpcRequest::make<Method::command_status>({seeded.jobs[i]}));
            if (!status && ++failures > 100) return std::nullopt;
            // A job counts as ended once it reports an exit code or a signal.
            if (status && (status->exit_code || status->signal)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        auto summary = call_for<ipc::BucketSummaryResponse>(
            path, IpcRequest::make<Method::bucket_summary>({seeded.buckets[i]}));
        // A failed summary call is skipped, so events can come out lower than what was stored.
        if (summary) seeded.events += summary->event_count;
    }
    return seeded;
}

struct Figures {
    // One vector per request kind, indexed like the frame lists given to load; failed requests are
    // timed here too.
    std::vector<std::vector<double>> by_kind;  // microseconds
    std::size_t errors = 0;
    double seconds = 0;
    std::size_t requests() const {
        std::size_t n = 0;
        for (const auto& samples : by_kind) n += samples.size();
        return n;
    }
};

// Takes index floor(n × p), capped at n − 1: with 1,000 samples p50 is index 500 and p99 index
// 990; an empty kind reports 0.
double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(samples.size() * p))];
}

// Each of `clients` threads sends per_client requests back to back, rotating through the kinds
// and, within a kind, through its frames.
Figures load(const std::string& path, const std::vector<std::vector<std::string>>& frames_by_kind,
             int clients, int per_client) {
    const std::size_t kinds = frames_by_kind.size();
    // Samples are indexed [client][kind], so each thread writes only its own vectors; they are
    // merged after join.
    std::vector<std::vector<std::vector<double>>> samples(clients, std::vector<std::vector<double>>(kinds));
    std::atomic<std::size_t> errors{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < per_client; ++i) {
                const std::size_t kind = static_cast<std::size_t>(i + c) % kinds;
                const auto& frames = frames_by_kind[kind];
                const std::string& frame = frames[static_cast<std::size_t>(i / kinds + c) % frames.size()];
                const auto t0 = Clock::now();
                auto payload = round_trip(path, frame);
                const auto t1 = Clock::now();
                bool ok = false;
                if (payload) {
                    auto envelope = ipc::decode_response_payload(*payload);
                    ok = envelope && envelope->result.has_value();
                }
                // fetch_add returns the earlier count, so only the first 5 failures across all
                // threads are printed, while every failure is counted.
                if (!ok && errors.fetch_add(1) < 5) {
                    std::string why = no_reply_reason;
                    if (payload) {
                        auto envelope = ipc::decode_response_payload(*payload);
                        // A reply that did arrive is decoded again to tell an undecodable one from
                        // an err result; otherwise the transport reason stands.
                        why = !envelope ? "undecodable reply" : envelope->result.error().message;
                    }
                    std::fprintf(stderr, "daemon_load: request kind %zu failed: %s\n", kind, why.c_str());
                }
                samples[c][kind].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    Figures f;
    // Wall time from before the threads started until all of them joined, thread start-up
    // included.
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.errors = errors.load();
    f.by_kind.resize(kinds);
    for (auto& client : samples) {
        for (std::size_t k = 0; k < kinds; ++k) {
            f.by_kind[k].insert(f.by_kind[k].end(), client[k].begin(), client[k].end());
        }
    }
    return f;
}

}  // namespace

// Exit code 1 when start-up or seeding fails, 2 when the mixed run had errors or the daemon had
// died by the end, else 0.
int main(int argc, char** argv) {
    // atoi and strtoull give 0 for non-numeric arguments.
    const int per_client = argc > 1 ? std::atoi(argv[1]) : 10'000;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 64;
    const std::uint64_t events = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1'000'000;
    const std::uint64_t buckets = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 10;

    char pattern[] = "/tmp/cw-bench-load-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;
    const std::string socket_path = (dir / "d.sock").string();
    const std::string data_dir = (dir / "data").string();

    // The daemon, with its output in files beside its state.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // Inherited CW_ variables are dropped, so CW_SOCKET below is the only one the daemon
        // receives.
        if (entry.rfind("CW_", 0) != 0) env_text.push_back(entry);
    }
    env_text.push_back("CW_SOCKET=" + socket_path);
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
    // posix_spawn reports failure through its return value, not errno.
    const int spawned = posix_spawn(&daemon, CW_DAEMON_BINARY, &files, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
        std::fprintf(stderr, "daemon_load: cannot start %s\n", CW_DAEMON_BINARY);
        return 1;
    }
    // Removes the temporary directory on every path and returns the exit code to use.
    auto finish = [&](int code) {
        int status = 0;
        // A daemon that died under the load says why in its own output; show it before the directory goes.
        if (::waitpid(daemon, &status, WNOHANG) == daemon) {
            std::fprintf(stderr, "daemon_load: the daemon ended (%s %d)\n",
                         WIFSIGNALED(status) ? "signal" : "status",
                         WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
            for (const auto& name :
                 {dir / "stderr", std::filesystem::path(data_dir) / "logs" / "cinderwickd.log"}) {
                std::ifstream in(name);
                std::vector<std::string> lines;
                for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
                // Prints at most the last 20 lines of each file; a missing file prints nothing.
                for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i)
                    std::fprintf(stderr, "  %s\n", lines[i].c_str());
            }
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
            // A code of 0 becomes 2, so a run whose daemon died never reports success.
            return code == 0 ? 2 : code;
        }
        (void)call(socket_path, IpcRequest::make<Method::shutdown>());
        for (int i = 0; i < 300 && ::waitpid(daemon, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (::waitpid(daemon, &status, WNOHANG) == 0) {
            ::kill(daemon, SIGKILL);
            ::waitpid(daemon, &status, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        return code;
    };

    bool up = false;
    // Up to 600 health calls 50 ms apart before giving up.
    for (int i = 0; i < 600 && !up; ++i) {
        up = call(socket_path, IpcRequest::make<Method::health>()).has_value();
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) {
        std::fprintf(stderr, "daemon_load: the daemon did not answer\n");
        return finish(1);
    }
    // RSS is taken idle, after seeding and after the load, and all three are printed.
    const double rss_start = rss_mib(daemon);

    const auto seed_start = Clock::now();
    auto seeded = seed(socket_path, events, buckets);
    if (!seeded) {
        std::fprintf(stderr, "daemon_load: storing the events failed\n");
        return finish(1);
    }
    const double seed_seconds = std::chrono::duration<double>(Clock::now() - seed_start).count();
    const double rss_seeded = rss_mib(daemon);

    // The request mix; each kind cycles through the buckets and jobs.
    std::vector<std::vector<std::string>> mixed(5);
    // The names are index-aligned with mixed, and so with Figures::by_kind.
    const char* kind_names[] = {"health", "bucket_events_since", "bucket_wait", "registry_search",
                                "command_status"};
    mixed[0].push_back(*ipc::encode_request_frame(1, IpcRequest::make<Method::health>()));
    for (std::size_t b = 0; b < seeded->buckets.size(); ++b) {
        ipc::BucketEventsSinceParams since;
        since.bucket_id = seeded->buckets[b];
        // Half the requested per-bucket line count: with 100,000 lines a read starts at 50,000 and
        // asks for 50 events.
        since.cursor = (events / buckets) / 2;
        since.limit = 50;
        mixed[1].push_back(
            *ipc::encode_request_frame(1, IpcRequest::make<Method::bucket_events_since>(std::move(since))));
        ipc::BucketWaitParams wait;
        wait.bucket_id = seeded->buckets[b];
        wait.cursor = events / buckets;  // at the tail: nothing new, answered at once with timeout 0
        wait.timeout_ms = 0;
        mixed[2].push_back(
            *ipc::encode_request_frame(1, IpcRequest::make<Method::bucket_wait>(std::move(wait))));
        mixed[4].push_back(
            *ipc::encode_request_frame(1, IpcRequest::make<Method::command_status>({seeded->jobs[b]})));
    }
    // Four search queries, each with limit 10, make up kind 3.
    for (const char* query : {"error", "warning", "npm", "cargo"}) {
        mixed[3].push_back(*ipc::encode_request_frame(
            1, IpcRequest::make<Method::registry_search>({query, std::uint64_t{10}})));
    }

    // With 5 kinds rotated evenly, each client sends per_client / 5 health requests in the mixed
    // run, e.g. 2,000 of 10,000, and the health-only run sends the same count.
    const Figures health_only = load(socket_path, {mixed[0]}, clients, per_client / 5);
    const Figures mix = load(socket_path, mixed, clients, per_client);
    const double rss_loaded = rss_mib(daemon);

    std::vector<double> all;
    for (const auto& samples : mix.by_kind) all.insert(all.end(), samples.begin(), samples.end());
    // Both rates are all timed requests over wall time, failed ones included.
    const double mix_rate = static_cast<double>(mix.requests()) / mix.seconds;
    const double health_rate = static_cast<double>(health_only.requests()) / health_only.seconds;

    std::printf("clients: %d\n", clients);
    std::printf("requests: %zu\n", mix.requests());
    std::printf("errors: %zu\n", mix.errors);
    std::printf("req_per_s: %.0f\n", mix_rate);
    std::printf("p50_us: %.1f\n", percentile(all, 0.50));
    std::printf("p99_us: %.1f\n", percentile(all, 0.99));
    for (std::size_t k = 0; k < mix.by_kind.size(); ++k) {
        std::printf("%s_p99_us: %.1f\n", kind_names[k], percentile(mix.by_kind[k], 0.99));
    }
    std::printf("health_only_errors: %zu\n", health_only.errors);
    std::printf("health_only_req_per_s: %.0f\n", health_rate);
    std::printf("health_only_p99_us: %.1f\n", percentile(health_only.by_kind[0], 0.99));
    std::printf("events_stored: %llu\n", static_cast<unsigned long long>(seeded->events));
    std::printf("events_store_seconds: %.1f\n", seed_seconds);
    std::printf("rss_idle_mib: %.1f\n", rss_start);
    std::printf("rss_after_events_mib: %.1f\n", rss_seeded);
    std::printf("rss_after_load_mib: %.1f\n", rss_loaded);
    // The headline ratio: e.g. 40,000 mixed against 50,000 health-only requests/s prints 0.80.
    std::printf("mixed_vs_health_req_per_s_ratio: %.2f\n", mix_rate / health_rate);
    // Only the mixed run's errors decide the exit code; health-only errors are printed but do not
    // fail the run.
    return finish(mix.errors == 0 ? 0 : 2);
}
