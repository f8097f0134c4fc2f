// One subscription pulling continuously while 8 commands each print matching lines at a fixed rate:
// how many of the events the buckets took reach the client by the time the commands are done, and
// whether any is lost or repeated. The commands are this program itself (`--emit RATE SECONDS`),
// started through the daemon's command runtime over a real store; every pulled reply is encoded as
// its frame. First the 10,000 lines/s run, then rising rates for the highest one that still
// delivers >= 0.99 with nothing lost, repeated or evicted. Last line: the 10,000 lines/s ratio.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/handlers/subscription_handlers.h"
#include "daemon/state.h"
#include "ipc/frame_codec.h"
#include "store/audit_sink.h"
#include "store/store_actor.h"

namespace asio = boost::asio;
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

struct Figures {
    std::uint64_t appended = 0;
    std::uint64_t delivered_at_end = 0;
    std::uint64_t delivered = 0;
    std::uint64_t lost = 0;
    std::uint64_t repeated = 0;
    std::uint64_t evicted = 0;
    std::uint64_t pulls = 0;
    double ratio() const { return appended == 0 ? 0.0 : double(delivered_at_end) / double(appended); }
    bool holds() const { return ratio() >= 0.99 && lost == 0 && repeated == 0 && evicted == 0; }
};

Figures run(const std::string& self, long rate, long seconds) {
    char pattern[] = "/tmp/cw-bench-pull-XXXXXX";
    if (!::mkdtemp(pattern)) std::exit(1);
    const std::filesystem::path dir = pattern;
    Figures figures;
    {
        auto store = store::StoreClient::spawn(dir / "cinderwick.db");
        if (!store || !store->ensure_audit() || !store->ensure_registry()) std::exit(1);
        auto audit = std::make_shared<store::PersistentAudit>(*store);
        auto state = std::make_shared<daemon::DaemonState>(daemon::RouterPolicy{}, *store, audit);
        auto registry = std::make_shared<daemon::SubscriptionRegistry>();
        auto opened = daemon::handlers::subscription::open(*state, *registry, {});
        const std::string sub_id = std::get<ipc::SubscriptionOpenResponse>(*opened).sub_id;

        asio::io_context io;
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> delivered{0};
        std::map<core::BucketId, std::uint64_t> last_seq;
        std::thread puller([&] {
            auto strand = asio::make_strand(io);
            while (!stop.load()) {
                auto params = std::make_shared<const ipc::SubscriptionPullParams>(
                    ipc::SubscriptionPullParams{sub_id, 50, 200});
                auto future = asio::co_spawn(strand, daemon::subscriptions::pull(state, registry, params),
                                             asio::use_future);
                io.restart();
                io.run();
                auto result = future.get();
                ++figures.pulls;
                if (!result) continue;
                auto frame = ipc::encode_response_frame({figures.pulls, result});
                if (!frame) std::exit(2);
                for (const auto& event : std::get<ipc::SubscriptionPullResponse>(*result).events) {
                    auto& last = last_seq[event.bucket_id];
                    if (event.seq <= last) ++figures.repeated;
                    last = std::max(last, event.seq);
                    delivered.fetch_add(1);
                }
            }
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
        // Then let it drain, to tell late events from lost ones.
        const auto drain_until = Clock::now() + std::chrono::seconds(5);
        while (delivered.load() < figures.appended && Clock::now() < drain_until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
        puller.join();
        figures.delivered = delivered.load();
        const std::uint64_t unique = figures.delivered - figures.repeated;
        figures.lost = figures.appended > unique ? figures.appended - unique : 0;
        (void)store->shutdown();
    }
    std::filesystem::remove_all(dir);
    return figures;
}

void print(const char* name, long rate, const Figures& f) {
    std::printf("%s_rate_per_command: %ld\n", name, rate);
    std::printf("%s_appended: %llu\n", name, static_cast<unsigned long long>(f.appended));
    std::printf("%s_delivered_at_end: %llu\n", name, static_cast<unsigned long long>(f.delivered_at_end));
    std::printf("%s_delivered_after_drain: %llu\n", name, static_cast<unsigned long long>(f.delivered));
    std::printf("%s_lost: %llu\n", name, static_cast<unsigned long long>(f.lost));
    std::printf("%s_repeated: %llu\n", name, static_cast<unsigned long long>(f.repeated));
    std::printf("%s_evicting_buckets: %llu\n", name, static_cast<unsigned long long>(f.evicted));
    std::printf("%s_pulls: %llu\n", name, static_cast<unsigned long long>(f.pulls));
    std::printf("%s_ratio: %.4f\n", name, f.ratio());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--emit") return emit(std::atol(argv[2]), std::atol(argv[3]));
    const long seconds = argc > 1 ? std::atol(argv[1]) : 10;
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();

    const Figures base = run(self, 10'000, seconds);
    print("base", 10'000, base);

    long highest = base.holds() ? 10'000 : 0;
    for (long rate = 20'000; rate <= 320'000 && highest == rate / 2; rate *= 2) {
        const Figures f = run(self, rate, std::min(seconds, 3L));
        print("ramp", rate, f);
        if (f.holds()) highest = rate;
    }
    std::printf("highest_holding_rate_per_command: %ld\n", highest);
    std::printf("delivered_ratio_10k: %.4f\n", base.ratio());
    return 0;
}
