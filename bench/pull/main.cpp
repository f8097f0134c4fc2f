// One subscription pulling continuously while 8 commands each print matching lines at a fixed rate:
// how many of the events the buckets took reach the client by the time the commands are done, and
// whether any is lost or repeated. The commands are this program itself (`--emit RATE SECONDS`),
// started through the daemon's command runtime over a real store. The pulls go over the daemon's real
// socket server (its runtime on 4 threads, as the daemon's) from a blocking client on one connection
// that decodes every reply, as a client of the system does; the client's own CPU per pull is reported
// apart, so a slow client shows as such.
//
// Arguments: [seconds = 10] [--rate LINES_PER_SECOND_PER_COMMAND] [--in-flight N = 1]. `--in-flight 2`
// keeps a second pull queued on the connection while the client decodes a reply (the daemon answers
// them in order, each from the cursors the one before committed), which takes the client's decoding
// off the daemon's path. Without --rate: the 10,000 lines/s run, then a search (doubling, then halving
// the gap) for the highest rate that still delivers >= 0.99 with nothing lost, repeated or evicted;
// last line the 10,000 lines/s ratio. With --rate: that rate only, its ratio last.

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.h"
#include "daemon/handlers/subscription_handlers.h"
#include "daemon/server/listener.h"
#include "daemon/services/command_runtime.h"
#include "daemon/services/state.h"
#include "ipc/frame_codec.h"
#include "platform/endpoint.h"
#include "store/audit_sink.h"
#include "store/store_actor.h"

using namespace cw;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCommands = 8;

int emit(long rate, long seconds) {
    // 100 batches a second, each flushed at its own instant so the pace holds however long a write takes.
    const long per_batch = std::max(1L, rate / 100);
    const auto start = Clock::now();
    long line = 0;
    std::string batch;
    for (long tick = 0; tick < seconds * 100; ++tick) {
        batch.clear();
        for (long i = 0; i < per_batch; ++i) batch += "tick " + std::to_string(++line) + "\n";
        std::fwrite(batch.data(), 1, batch.size(), stdout);
        std::fflush(stdout);
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (tick + 1)));
    }
    return 0;
}

core::RuleDefinition tick_rule() {
    core::RuleDefinition rule;
    rule.id = "bench.tick";
    rule.version = 1;
    rule.kind = core::RuleKind::Keyword;
    rule.status = core::RuleStatus::Active;
    rule.severity = core::Severity::Info;
    rule.event_kind = "tick";
    rule.keywords = std::vector<std::string>{"tick"};
    rule.summary_template = "${line}";
    return rule;
}

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Figures {
    std::uint64_t appended = 0;
    std::uint64_t delivered_at_end = 0;
    std::uint64_t delivered = 0;
    std::uint64_t lost = 0;
    std::uint64_t repeated = 0;
    std::uint64_t evicted = 0;
    std::uint64_t pulls = 0;
    std::uint64_t failed_pulls = 0;
    int in_flight = 1;
    double pull_wall_s = 0;   ///< the client's time from each request sent to its reply decoded
    double client_cpu_s = 0;  ///< the client thread's CPU over the run (encode, socket calls, decode)
    double ratio() const { return appended == 0 ? 0.0 : double(delivered_at_end) / double(appended); }
    bool holds() const {
        return ratio() >= 0.99 && lost == 0 && repeated == 0 && evicted == 0 && failed_pulls == 0;
    }
};

Figures run(const std::string& self, long rate, long seconds, int in_flight) {
    char pattern[] = "/tmp/cw-bench-pull-XXXXXX";
    if (!::mkdtemp(pattern)) std::exit(1);
    const std::filesystem::path dir = pattern;
    Figures figures;
    figures.in_flight = in_flight;
    {
        auto store = store::StoreClient::spawn(dir / "cinderwick.db");
        if (!store || !store->ensure_audit() || !store->ensure_registry()) std::exit(1);
        auto audit = std::make_shared<store::PersistentAudit>(*store);
        auto state = std::make_shared<daemon::DaemonState>(daemon::RouterPolicy{}, *store, audit);
        auto registry = std::make_shared<daemon::SubscriptionRegistry>();
        auto opened = daemon::handlers::subscription::open(*state, *registry, {});
        const std::string sub_id = std::get<ipc::SubscriptionOpenResponse>(*opened).sub_id;

        bench::Runtime runtime;
        auto server = std::make_shared<daemon::ServerState>();
        server->audit = audit;
        daemon::register_subscription_handlers(server->methods, state, registry);
        daemon::ServeOptions options;
        options.environment.run_user_root = (dir / "run").string();
        options.environment.temp_root = dir.string();
        options.diagnostics = [](std::string_view) {};
        const std::string endpoint = R"(\\.\pipe\cw-bench-pull)";
        auto handle = daemon::serve(runtime.io.get_executor(), endpoint, server, options);
        const auto location = platform::locate_endpoint(endpoint, options.environment);
        if (!location) std::exit(1);
        const int fd = bench::connect_to(location->socket_path);

        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> delivered{0};
        std::thread puller([&] {
            ::pthread_setname_np(::pthread_self(), "bench-puller");
            std::map<core::BucketId, std::uint64_t> last_seq;
            std::string payload;
            std::uint64_t sent = 0;
            const auto send = [&] {
                const auto request = ipc::IpcRequest::make<ipc::Method::subscription_pull>({sub_id, 50, 200});
                auto frame = ipc::encode_request_frame(sent + 1, request);
                if (!frame || !bench::write_all(fd, *frame)) return false;
                ++sent;
                return true;
            };
            const double cpu_start = thread_cpu_seconds();
            const auto wall_start = Clock::now();
            for (int i = 0; i < in_flight; ++i) {
                if (!send()) ++figures.failed_pulls;
            }
            // Every pull sent is read back, those still out when the run stops too: each reply's
            // cursors were committed, so its events count.
            while (figures.pulls < sent) {
                if (!bench::read_frame(fd, payload)) {
                    ++figures.failed_pulls;
                    break;
                }
                ++figures.pulls;
                // The next pull goes out before this reply is decoded (with more than one in flight,
                // the daemon works on it meanwhile).
                if (!stop.load() && !send()) ++figures.failed_pulls;
                auto reply = ipc::decode_response_payload(payload);
                if (!reply || !reply->result) {
                    ++figures.failed_pulls;
                    continue;
                }
                for (const auto& event : std::get<ipc::SubscriptionPullResponse>(*reply->result).events) {
                    auto& last = last_seq[event.bucket_id];
                    if (event.seq <= last) ++figures.repeated;
                    last = std::max(last, event.seq);
                    delivered.fetch_add(1);
                }
            }
            figures.client_cpu_s = thread_cpu_seconds() - cpu_start;
            figures.pull_wall_s = std::chrono::duration<double>(Clock::now() - wall_start).count();
        });

        std::vector<core::JobId> jobs;
        for (int i = 0; i < kCommands; ++i) {
            daemon::CommandStartRequest request;
            request.argv = {self, "--emit", std::to_string(rate), std::to_string(seconds)};
            request.rules = {tick_rule()};
            // Room for the whole run, so any eviction would be the puller falling behind.
            request.bucket_config =
                core::BucketConfig{static_cast<std::uint64_t>(rate * seconds) * 2, 86'400};
            auto started = state->commands->start(std::move(request));
            if (!started) {
                std::fprintf(stderr, "bench_pull: command start failed: %s\n",
                             started.error().to_string().c_str());
                std::exit(1);
            }
            jobs.push_back(started->job_id);
        }
        const auto ended = [&] {
            for (const auto& job : jobs) {
                auto status = state->commands->job_snapshot(job);
                if (status &&
                    (status->state == core::JobState::Starting || status->state == core::JobState::Running))
                    return false;
            }
            return true;
        };
        while (!ended()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto tails = [&] {
            std::uint64_t total = 0;
            for (const auto& bucket : state->buckets->list_ids()) {
                auto snapshot = state->buckets->snapshot(bucket);
                if (!snapshot) continue;
                total += snapshot->tail_seq;
                if (snapshot->head_seq > 1 || snapshot->dropped_count > 0) ++figures.evicted;
            }
            return total;
        };
        figures.appended = tails();
        figures.delivered_at_end = delivered.load();
        // Then let it drain while it makes progress, to tell late events from lost ones.
        auto last_progress = Clock::now();
        for (std::uint64_t seen = delivered.load(); seen < figures.appended;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const std::uint64_t now_seen = delivered.load();
            if (now_seen != seen) {
                seen = now_seen;
                last_progress = Clock::now();
            } else if (Clock::now() - last_progress > std::chrono::seconds(2)) {
                break;
            }
        }
        stop = true;
        puller.join();
        ::close(fd);
        figures.delivered = delivered.load();
        const std::uint64_t unique = figures.delivered - figures.repeated;
        figures.lost = figures.appended > unique ? figures.appended - unique : 0;
        handle.stop.raise();
        handle.task->wait_for(std::chrono::seconds(10));
        (void)store->shutdown();
    }
    std::filesystem::remove_all(dir);
    return figures;
}

void print(const char* name, long rate, const Figures& f) {
    const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    const double pulls = f.pulls == 0 ? 1.0 : static_cast<double>(f.pulls);
    std::printf("%s_rate_per_command: %ld\n", name, rate);
    std::printf("%s_pulls_in_flight: %d\n", name, f.in_flight);
    std::printf("%s_appended: %llu\n", name, u(f.appended));
    std::printf("%s_delivered_at_end: %llu\n", name, u(f.delivered_at_end));
    std::printf("%s_delivered_after_drain: %llu\n", name, u(f.delivered));
    std::printf("%s_lost: %llu\n", name, u(f.lost));
    std::printf("%s_repeated: %llu\n", name, u(f.repeated));
    std::printf("%s_evicting_buckets: %llu\n", name, u(f.evicted));
    std::printf("%s_failed_pulls: %llu\n", name, u(f.failed_pulls));
    std::printf("%s_pulls: %llu\n", name, u(f.pulls));
    std::printf("%s_events_per_pull: %.1f\n", name, static_cast<double>(f.delivered) / pulls);
    std::printf("%s_us_per_pull: %.0f\n", name, f.pull_wall_s * 1e6 / pulls);
    std::printf("%s_client_cpu_us_per_pull: %.0f\n", name, f.client_cpu_s * 1e6 / pulls);
    std::printf("%s_ratio: %.4f\n", name, f.ratio());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--emit") return emit(std::atol(argv[2]), std::atol(argv[3]));
    long seconds = 10;
    long only_rate = 0;
    int in_flight = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rate" && i + 1 < argc) {
            only_rate = std::atol(argv[++i]);
        } else if (arg == "--in-flight" && i + 1 < argc) {
            in_flight = std::atoi(argv[++i]);
        } else {
            seconds = std::atol(argv[i]);
        }
    }
    if (seconds <= 0 || only_rate < 0 || in_flight < 1 || in_flight > 8) {
        std::fprintf(stderr,
                     "usage: bench_pull [seconds] [--rate LINES_PER_SECOND_PER_COMMAND] [--in-flight 1-8]\n");
        return 2;
    }
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();

    if (only_rate > 0) {
        const Figures f = run(self, only_rate, seconds, in_flight);
        print("run", only_rate, f);
        std::printf("holds: %d\n", f.holds() ? 1 : 0);
        std::printf("delivered_ratio: %.4f\n", f.ratio());
        return 0;
    }

    const Figures base = run(self, 10'000, seconds, in_flight);
    print("base", 10'000, base);

    // The highest holding rate lies in [holding, failing): double until one fails, then halve the gap
    // down to steps of 2,500 lines/s.
    long holding = base.holds() ? 10'000 : 0;
    long failing = base.holds() ? std::numeric_limits<long>::max() : 10'000;
    while (failing - holding > 2'500 && holding < 640'000) {
        const long rate =
            failing == std::numeric_limits<long>::max() ? holding * 2 : (holding + failing) / 2 / 500 * 500;
        const Figures f = run(self, rate, std::min(seconds, 3L), in_flight);
        print("search", rate, f);
        (f.holds() ? holding : failing) = rate;
    }
    std::printf("highest_holding_rate_per_command: %ld\n", holding);
    std::printf("delivered_ratio_10k: %.4f\n", base.ratio());
    return 0;
}
