// Request decode and encode: a typical `command_start_combed` and a request of 256 KiB, on the path the
// clients use (method first) and on the buffered path (params first). The reference is a grammar-only
// skim of the same bytes: the least any strict reader must do, measured in the same process.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "ipc/request_envelope.h"
#include "json/reader.h"

namespace {

using namespace cw::ipc;
namespace core = cw::core;

core::RuleDefinition rule(int n) {
    core::RuleDefinition r;
    r.id = "bench.rule-" + std::to_string(n);
    r.version = 1 + static_cast<std::uint32_t>(n % 7);
    r.kind = core::RuleKind::Regex;
    r.status = core::RuleStatus::Active;
    r.severity = core::Severity::High;
    r.event_kind = "compile_error";
    r.stream = core::Stream::Stderr;
    r.pattern = R"((?P<file>[^:\s]+):(?P<line>\d+):(?P<col>\d+): error: (?P<msg>.+))";
    r.captures = {"file", "line", "col", "msg"};
    r.summary_template = "${file}:${line}: ${msg}";
    r.tags = {"gcc", "build"};
    r.context_hint = {2, 4};
    r.examples = {core::RuleExample{
        core::Stream::Stderr, "a.c:1:2: error: x",
        core::RuleExampleExpect{core::RuleExampleExpect::Match{"compile_error", {{"file", "a.c"}}}}}};
    return r;
}

IpcRequest typical() {
    CommandStartParams p;
    p.argv = {"cargo", "build", "--release", "--message-format=short"};
    p.cwd = "/home/dev/project";
    p.env = {{"RUST_BACKTRACE", "1"}, {"CARGO_TERM_COLOR", "never"}};
    p.bucket_config = BucketConfig{10000, 3600};
    p.rules = {rule(1), rule(2)};
    p.grace_ms = 2000;
    p.tag = "build";
    return IpcRequest::make<Method::command_start_combed>(std::move(p));
}

IpcRequest large() {
    CommandStartParams p;
    p.argv = {"make", "-j8"};
    for (int n = 0;; ++n) {
        p.rules.push_back(rule(n));
        if (RequestEnvelope::encode(1, IpcRequest::make<Method::command_start_combed>(p))->size() >
            256 * 1024) {
            p.rules.pop_back();
            break;
        }
    }
    return IpcRequest::make<Method::command_start_combed>(std::move(p));
}

std::string params_first(const std::string& bytes) {
    const std::string head = R"("request":{"method":"command_start_combed","params":)";
    const auto at = bytes.find(head);
    const std::string params = bytes.substr(at + head.size(), bytes.size() - at - head.size() - 2);
    return bytes.substr(0, at) + R"("request":{"params":)" + params + R"(,"method":"command_start_combed"}})";
}

const std::string& payload(bool big) {
    static const std::string small_bytes = *RequestEnvelope::encode(1, typical());
    static const std::string big_bytes = *RequestEnvelope::encode(1, large());
    return big ? big_bytes : small_bytes;
}

void decode(benchmark::State& state, bool big, bool swapped) {
    const std::string bytes = swapped ? params_first(payload(big)) : payload(big);
    for (auto _ : state) {
        auto env = RequestEnvelope::decode(bytes);
        if (!env) state.SkipWithError(env.error().display().c_str());
        benchmark::DoNotOptimize(env);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void encode(benchmark::State& state, bool big) {
    const IpcRequest request = big ? large() : typical();
    for (auto _ : state) {
        auto bytes = RequestEnvelope::encode(7, request);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload(big).size()));
}

void skim(benchmark::State& state, bool big) {
    const std::string& bytes = payload(big);
    for (auto _ : state) {
        cw::json::Reader in(bytes);
        bool st = in.skip_value();
        benchmark::DoNotOptimize(st);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK_CAPTURE(decode, typical, false, false);
BENCHMARK_CAPTURE(decode, typical_params_first, false, true);
BENCHMARK_CAPTURE(encode, typical, false);
BENCHMARK_CAPTURE(skim, typical, false);
BENCHMARK_CAPTURE(decode, large, true, false);
BENCHMARK_CAPTURE(decode, large_params_first, true, true);
BENCHMARK_CAPTURE(encode, large, true);
BENCHMARK_CAPTURE(skim, large, true);

/// Keeps each run's time per iteration (ns) by name, beside the normal console output.
class Collect : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) ns[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& ns = reporter.ns;
    const auto mibps = [&](const std::string& name, bool big) {
        return static_cast<double>(payload(big).size()) / (1024.0 * 1024.0) / (ns[name] * 1e-9);
    };
    std::printf("typical_bytes: %zu\n", payload(false).size());
    std::printf("large_bytes: %zu\n", payload(true).size());
    std::printf("decode_typical_us: %.3f\n", ns["decode/typical"] / 1000.0);
    std::printf("decode_typical_params_first_us: %.3f\n", ns["decode/typical_params_first"] / 1000.0);
    std::printf("encode_typical_us: %.3f\n", ns["encode/typical"] / 1000.0);
    std::printf("decode_large_us: %.1f\n", ns["decode/large"] / 1000.0);
    std::printf("decode_large_MiB_per_s: %.1f\n", mibps("decode/large", true));
    std::printf("decode_large_params_first_us: %.1f\n", ns["decode/large_params_first"] / 1000.0);
    std::printf("encode_large_us: %.1f\n", ns["encode/large"] / 1000.0);
    std::printf("encode_large_MiB_per_s: %.1f\n", mibps("encode/large", true));
    std::printf("skim_large_us: %.1f\n", ns["skim/large"] / 1000.0);
    std::printf("decode_typical_vs_skim_ratio: %.2f\n", ns["decode/typical"] / ns["skim/typical"]);
    std::printf("decode_large_vs_skim_ratio: %.2f\n", ns["decode/large"] / ns["skim/large"]);
    return 0;
}
