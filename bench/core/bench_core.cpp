// Bucket append rate, cursor reads of 200 from a 100,000-event bucket, heap bytes per stored event (the
// bench's event, and a real linker error line matched by the shipped gcc rules) and identifier
// generation rate. The last line is the headline: the bucket's single-thread append rate as
// a ratio of a bare std::deque push of the same event (the floor any bucket pays), measured in this run.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/bucket.h"
#include "core/context.h"
#include "core/ids.h"
#include "core/rule_pack.h"
#include "sifters/matching.h"
#include "sifters/rule_set.h"

namespace {

std::atomic<std::size_t> g_allocated{0};
std::atomic<std::int64_t> g_live{0};
std::atomic<bool> g_counting{false};

}  // namespace

// While `g_counting` is set: the bytes asked for (everything the appends allocate, the event's own copy
// included) and the usable bytes still held (what the bucket keeps).
void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocated.fetch_add(size, std::memory_order_relaxed);
        g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    }
    return p;
}
void operator delete(void* p) noexcept {
    if (p != nullptr && g_counting.load(std::memory_order_relaxed)) {
        g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    }
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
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

constexpr std::uint64_t CAPACITY = 100'000;

// Both sides start full, so every timed push also evicts the oldest event (a bucket's steady state, and
// no fresh pages faulted in by one side's growth), and both build the same event and hand it over.
void BM_BucketAppend(benchmark::State& state) {
    BucketManager manager;
    const BucketId id = BucketId::generate();
    (void)manager.create(id, {CAPACITY, 3600});
    const SignalEvent prototype = typical_event(id);
    for (std::uint64_t i = 0; i < CAPACITY; ++i) (void)manager.append(id, prototype);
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
    for (std::uint64_t i = 0; i < CAPACITY; ++i) ring.push_back(prototype);
    for (auto _ : state) {
        SignalEvent event = prototype;
        event.event_id = EventId::generate();
        ring.push_back(std::move(event));
        if (ring.size() > CAPACITY) ring.pop_front();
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

// The event the matcher builds for one undefined-reference line under the shipped gcc rules: its group, the
// line under "line", "match" and "0", the rendered summary, the rule's tags.
std::optional<SignalEvent> matched_line_event(const BucketId& bucket) {
    std::ifstream in(std::string(CW_SOURCE_DIR) + "/src/store/rules/gcc.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto pack = read_rule_pack(text.str());
    if (!pack) {
        fmt::print(stderr, "bench_core: {}\n", pack.error().display());
        return std::nullopt;
    }
    std::vector<RuleDefinition> rules;
    for (auto rule : pack->rules) {
        rule.status = RuleStatus::Active;
        rule.stream.reset();
        rules.push_back(std::move(rule));
    }
    auto compiled = sifters::compile(rules);
    if (!compiled) {
        fmt::print(stderr, "bench_core: {}\n", compiled.error().display());
        return std::nullopt;
    }
    ContextFrame frame;
    frame.line = 1234;
    frame.text =
        "/usr/bin/ld: build/obj/command_handlers.o: in function `handle_start(Request const&)': "
        "command_handlers.cpp:(.text+0x1a4): undefined reference to `JobTable::insert(JobId)'";
    frame.captured_at = Timestamp::now();
    frame.frame_id = FrameId::generate();
    frame.probe_id = ProbeId::generate();
    frame.stream = Stream::Stderr;
    auto events = sifters::match_line(**compiled, frame, bucket);
    if (events.empty()) return std::nullopt;
    return SignalEvent::from_pending(std::move(events.front()));
}

struct HeapBytes {
    double allocated = 0;  ///< per append, every byte the append allocated
    double kept = 0;       ///< per stored event, the usable bytes still held
};

HeapBytes bytes_per_stored_event(const SignalEvent& prototype) {
    constexpr int EVENTS = 100'000;
    BucketManager manager;
    const BucketId id = prototype.bucket_id;
    (void)manager.create(id, {EVENTS, 3600});
    g_allocated = 0;
    g_live = 0;
    g_counting = true;
    for (int i = 0; i < EVENTS; ++i) (void)manager.append(id, prototype);
    g_counting = false;
    return {static_cast<double>(g_allocated.load()) / EVENTS, static_cast<double>(g_live.load()) / EVENTS};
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
    // Repeated and interleaved unless asked otherwise, the median standing for each: load that comes and
    // goes on the machine then falls on both sides of the ratio alike.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=9";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    if (std::none_of(args.begin() + 1, args.end(), [](const char* arg) {
            return std::string_view(arg).starts_with("--benchmark_repetitions");
        })) {
        args.push_back(repetitions.data());
        args.push_back(interleave.data());
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    cw::core::Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    const cw::core::BucketId bucket = cw::core::BucketId::generate();
    const auto bytes = cw::core::bytes_per_stored_event(cw::core::typical_event(bucket));
    const auto matched = cw::core::matched_line_event(bucket);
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
    fmt::print("heap_bytes_per_stored_event: {:.1f}\n", bytes.allocated);
    fmt::print("heap_bytes_kept_per_stored_event: {:.1f}\n", bytes.kept);
    if (matched) {
        const auto line = cw::core::bytes_per_stored_event(*matched);
        fmt::print("heap_bytes_per_stored_matched_line: {:.1f}\n", line.allocated);
        fmt::print("heap_bytes_kept_per_stored_matched_line: {:.1f}\n", line.kept);
    } else {
        fmt::print("heap_bytes_per_stored_matched_line: no event (gcc rules not matched)\n");
    }
    fmt::print("sizeof_signal_event: {}\n", sizeof(cw::core::SignalEvent));
    fmt::print("sizeof_stored_event: {}\n", sizeof(cw::core::PackedEvent));
    fmt::print("id_generate_per_second: {:.0f}\n", rate("BM_IdGenerate"));
    fmt::print("id_generate_per_second_4_threads: {:.0f}\n", rate("BM_IdGenerate/threads:4"));
    const double reference = rate("BM_DequePushReference");
    fmt::print("bucket_append_vs_deque_push: {:.2f}\n",
               reference > 0 ? rate("BM_BucketAppend") / reference : 0.0);
    benchmark::Shutdown();
    return 0;
}
