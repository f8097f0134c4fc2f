// Bucket append rate, cursor reads of 200 from a 100,000-event bucket, heap bytes per stored event and
// identifier generation rate. The last line is the headline: the bucket's single-thread append rate as
// a ratio of a bare std::deque push of the same event (the floor any bucket pays), measured in this run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <new>
#include <string>

#include <fmt/format.h>

#include "core/bucket.h"
#include "core/ids.h"

namespace {

std::atomic<std::size_t> g_allocated{0};
std::atomic<bool> g_counting{false};

}  // namespace

// Counts the heap bytes handed out while `g_counting` is set (the bytes-per-event figure).
void* operator new(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocated.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace cw::core {
namespace {

// A typical matched-line event: rule, two captures, a tag, a pointer.
SignalEvent typical_event(const BucketId& bucket) {
    SignalEvent event;
    event.bucket_id = bucket;
    event.timestamp = Timestamp::now();
    event.severity = Severity::High;
    event.kind = "compile_error";
    event.summary = "src/main.c:42: error: expected ';' before '}' token";
    event.rule = RuleRef{RuleId::derive("gcc.error"), 1};
    event.source = EventSource{ProbeId::generate(), SourceType::Process, Stream::Stderr, std::nullopt};
    event.captures = CaptureMap{{"file", "src/main.c"}, {"line", "42"}};
    event.pointer = SourcePointer{FrameId::generate(), 42, std::nullopt, std::nullopt, Stream::Stderr, true};
    event.tags = std::vector<std::string>{"gcc"};
    return event;
}

void BM_BucketAppend(benchmark::State& state) {
    BucketManager manager;
    const BucketId id = BucketId::generate();
    (void)manager.create(id, {100'000, 3600});
    const SignalEvent prototype = typical_event(id);
    for (auto _ : state) {
        SignalEvent event = prototype;
        event.event_id = EventId::generate();
        benchmark::DoNotOptimize(manager.append(id, std::move(event)));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BucketAppend);

void BM_DequePushReference(benchmark::State& state) {
    std::deque<SignalEvent> ring;
    const SignalEvent prototype = typical_event(BucketId::generate());
    for (auto _ : state) {
        SignalEvent event = prototype;
        event.event_id = EventId::generate();
        ring.push_back(std::move(event));
        if (ring.size() > 100'000) ring.pop_front();
        benchmark::DoNotOptimize(ring.back());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DequePushReference);

void BM_EventsSince200(benchmark::State& state) {
    BucketManager manager;
    const BucketId id = BucketId::generate();
    (void)manager.create(id, {100'000, 3600});
    const SignalEvent prototype = typical_event(id);
    for (int i = 0; i < 100'000; ++i) (void)manager.append(id, prototype);
    const std::uint64_t cursor = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        auto page = manager.events_since(id, {cursor, std::nullopt, std::nullopt, 200});
        benchmark::DoNotOptimize(page);
    }
    state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_EventsSince200)->Arg(0)->Arg(50'000)->Arg(99'800)->Unit(benchmark::kMicrosecond);

void BM_IdGenerate(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(EventId::generate());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdGenerate);
BENCHMARK(BM_IdGenerate)->Threads(4);

double bytes_per_stored_event() {
    BucketManager manager;
    const BucketId id = BucketId::generate();
    (void)manager.create(id, {100'000, 3600});
    const SignalEvent prototype = typical_event(id);
    g_allocated = 0;
    g_counting = true;
    for (int i = 0; i < 100'000; ++i) (void)manager.append(id, prototype);
    g_counting = false;
    return static_cast<double>(g_allocated.load()) / 100'000;
}

class Collector : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With repetitions the median stands for the benchmark.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            const std::string name = run.run_name.str();
            const auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates[name] = it->second;
            times_us[name] = run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> rates;
    std::map<std::string, double> times_us;
};

}  // namespace
}  // namespace cw::core

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    cw::core::Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    const double bytes = cw::core::bytes_per_stored_event();
    const auto rate = [&](const std::string& name) {
        auto it = collector.rates.find(name);
        return it == collector.rates.end() ? 0.0 : it->second;
    };
    fmt::print("bucket_append_per_second: {:.0f}\n", rate("BM_BucketAppend"));
    fmt::print("deque_push_per_second: {:.0f}\n", rate("BM_DequePushReference"));
    for (const char* arg : {"0", "50000", "99800"}) {
        const std::string name = std::string("BM_EventsSince200/") + arg;
        if (auto it = collector.times_us.find(name); it != collector.times_us.end()) {
            fmt::print("events_since_200_cursor_{}_us: {:.2f}\n", arg, it->second);
        }
    }
    fmt::print("heap_bytes_per_stored_event: {:.1f}\n", bytes);
    fmt::print("sizeof_signal_event: {}\n", sizeof(cw::core::SignalEvent));
    fmt::print("id_generate_per_second: {:.0f}\n", rate("BM_IdGenerate"));
    fmt::print("id_generate_per_second_4_threads: {:.0f}\n", rate("BM_IdGenerate/threads:4"));
    const double reference = rate("BM_DequePushReference");
    fmt::print("bucket_append_vs_deque_push: {:.2f}\n",
               reference > 0 ? rate("BM_BucketAppend") / reference : 0.0);
    benchmark::Shutdown();
    return 0;
}
