// Request decode and encode: a typical `command_start_combed` and a request of 256 KiB, on the path the
// clients use (method first) and on the buffered path (params first). The reference is a grammar-only
// skim of the same bytes: the least any strict reader must do, measured in the same process. The reply
// of a full pull (50 events with captures, ~30 KB) is decoded as the clients do and encoded as the
// daemon does.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "ipc/frame_codec.h"
#include "ipc/request_envelope.h"
#include "json/reader.h"
#include "times_by_name.h"

namespace {

using namespace cw::ipc;
namespace core = cw::core;

// Builds a regex rule with every optional field filled, so encoding and decoding walk all of its
// members; only the id and the version change with n, and the version cycles 1..7 (n = 9 gives 1 +
// 9 % 7 = 3).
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

// The request of ordinary size: four argv entries, two environment variables, two rules and a
// bucket config.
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

// Adds one rule at a time and re-encodes the whole request after each addition, until the envelope
// grows past 256 KiB; it then drops the last rule, so the result is the largest request of this
// shape that encodes to at most 256 * 1024 bytes.
IpcRequest large() {
    CommandStartParams p;
    p.argv = {"make", "-j8"};
    // There is no loop condition; the size check below is the only way out.
    for (int n = 0;; ++n) {
        p.rules.push_back(rule(n));
        // The encoding is dereferenced unchecked, so each step assumes encoding succeeds; the
        // envelope id 1 matches the one `payload` uses.
        if (RequestEnvelope::encode(1, IpcRequest::make<Method::command_start_combed>(p))->size() >
            256 * 1024) {
            p.rules.pop_back();
            break;
        }
    }
    return IpcRequest::make<Method::command_start_combed>(std::move(p));
}

// Builds 50 events that share bucket, job, probe and frame ids but have distinct event ids and seq
// values; summaries and captures contain quotes, a tab and a backtick, so the JSON string escaping
// is exercised.
ResponseEnvelope pull_reply() {
    SubscriptionPullResponse pull;
    // Each id is a UUID with every byte set to the same value, e.g. event n gets all bytes equal
    // to n.
    const auto id = [](std::uint8_t b) {
        core::UuidBytes bytes;
        bytes.fill(b);
        return bytes;
    };
    for (int n = 0; n < 50; ++n) {
        core::SignalEvent e;
        e.event_id = core::EventId(id(static_cast<std::uint8_t>(n)));
        e.bucket_id = core::BucketId(id(0x22));
        e.seq = 1000 + static_cast<std::uint64_t>(n);
        // Events are one second apart and share a fixed nanosecond part of 123,000,000.
        e.timestamp = core::Timestamp::from_unix(1767322800 + n, 123'000'000);
        e.severity = core::Severity::High;
        e.kind = "compile_error";
        e.summary = "src/module_" + std::to_string(n) + ".cpp:" + std::to_string(40 + n) +
                    ": expected ';' after \"return\" statement\tnear token";
        e.rule = core::RuleRef{core::RuleId(id(0x66)), 3};
        e.source = {core::ProbeId(id(0x33)), core::SourceType::Process, core::Stream::Stderr,
                    core::JobId(id(0x11))};
        e.captures = core::CaptureMap{{"file", "src/module_" + std::to_string(n) + ".cpp"},
                                      {"line", std::to_string(40 + n)},
                                      {"col", "17"},
                                      {"msg", "expected ';' after \"return\" statement near token `}`"}};
        e.pointer = core::SourcePointer{core::FrameId(id(0x55)),
                                        12 + static_cast<std::uint64_t>(n),
                                        4096 * static_cast<std::uint64_t>(n),
                                        std::nullopt,
                                        core::Stream::Stderr,
                                        true};
        e.tags = std::vector<std::string>{"gcc", "build"};
        // Braced initializers are evaluated left to right, so the bucket id, job id and seq are
        // copied out of `e` before `e` is moved into the last field.
        pull.events.push_back(SubscriptionEvent{e.bucket_id, e.source.job_id, e.seq, std::move(e)});
    }
    pull.liveness.push_back(SourceLiveness{core::BucketId(id(0x22)), core::JobId(id(0x11)),
                                           core::ProbeId(id(0x33)),
                                           core::Liveness{core::Liveness::Starting{}}});
    // The reply carries request id 42.
    return ResponseEnvelope{42, IpcResponse(std::move(pull))};
}

// Encoded once, on first use; the decode, encode and skim pull benchmarks and `main` all read this
// same string.
const std::string& pull_bytes() {
    static const std::string bytes = *response_envelope_json(pull_reply());
    return bytes;
}

// Each iteration decodes the whole reply as a client would; a failed decode marks the benchmark as
// skipped with the error rather than timing an error path.
void decode_pull(benchmark::State& state) {
    const std::string& bytes = pull_bytes();
    for (auto _ : state) {
        auto env = decode_response_payload(bytes);
        if (!env) state.SkipWithError(env.error().c_str());
        benchmark::DoNotOptimize(env);
    }
    // Throughput is iterations × payload size; Google Benchmark turns this into bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void encode_pull(benchmark::State& state) {
    const ResponseEnvelope reply = pull_reply();
    for (auto _ : state) {
        auto bytes = response_envelope_json(reply);
        benchmark::DoNotOptimize(bytes);
    }
    // The byte count comes from the cached encoding of an identical reply, so it matches what each
    // iteration produces.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pull_bytes().size()));
}

// The skim only checks JSON grammar and skips one value without building objects; keeping its
// result in `DoNotOptimize` stops the loop from being optimized away.
void skim_pull(benchmark::State& state) {
    const std::string& bytes = pull_bytes();
    for (auto _ : state) {
        cw::json::Reader in(bytes);
        bool st = in.skip_value();
        benchmark::DoNotOptimize(st);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Moves "params" ahead of "method" so the decoder must buffer params before it knows the method.
// Everything after the head, except the last two characters (the closing braces of request and
// envelope), is taken as the params value, e.g.
// `..."request":{"method":"command_start_combed","params":P}}` becomes
// `..."request":{"params":P,"method":"command_start_combed"}}`; this relies on request being the
// envelope's last member.
std::string params_first(const std::string& bytes) {
    const std::string head = R"("request":{"method":"command_start_combed","params":)";
    const auto at = bytes.find(head);
    const std::string params = bytes.substr(at + head.size(), bytes.size() - at - head.size() - 2);
    return bytes.substr(0, at) + R"("request":{"params":)" + params + R"(,"method":"command_start_combed"}})";
}

// Both payloads are built once under envelope id 1; caching matters because `large()` re-encodes
// the request once per rule it adds.
const std::string& payload(bool big) {
    static const std::string small_bytes = *RequestEnvelope::encode(1, typical());
    static const std::string big_bytes = *RequestEnvelope::encode(1, large());
    return big ? big_bytes : small_bytes;
}

void decode(benchmark::State& state, bool big, bool swapped) {
    // The swapped form is built before the timing loop, so only decoding is measured.
    const std::string bytes = swapped ? params_first(payload(big)) : payload(big);
    for (auto _ : state) {
        auto env = RequestEnvelope::decode(bytes);
        if (!env) state.SkipWithError(env.error().display().c_str());
        benchmark::DoNotOptimize(env);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The request is built outside the loop; encoding uses id 7, while the byte count is taken from
// the id-1 encoding of the same request.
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

// Each capture is registered as "function/label", e.g. "decode/typical", and `main` looks results
// up by exactly these names.
BENCHMARK_CAPTURE(decode, typical, false, false);
BENCHMARK_CAPTURE(decode, typical_params_first, false, true);
BENCHMARK_CAPTURE(encode, typical, false);
BENCHMARK_CAPTURE(skim, typical, false);
BENCHMARK_CAPTURE(decode, large, true, false);
BENCHMARK_CAPTURE(decode, large_params_first, true, true);
BENCHMARK_CAPTURE(encode, large, true);
BENCHMARK_CAPTURE(skim, large, true);
BENCHMARK(decode_pull);
BENCHMARK(encode_pull);
BENCHMARK(skim_pull);

}  // namespace

// Runs every registered benchmark through the `TimesByName` reporter, then prints one "key: value"
// line per headline figure, taken from its `ns` map keyed by benchmark name.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    cw::bench::TimesByName reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& ns = reporter.ns;
    // Converts a per-iteration time into MiB/s: e.g. 262,144 bytes taking 1,000,000 ns gives 0.25
    // MiB / 0.001 s = 250 MiB/s.
    const auto mibps = [&](const std::string& name, bool big) {
        return static_cast<double>(payload(big).size()) / (1024.0 * 1024.0) / (ns[name] * 1e-9);
    };
    std::printf("typical_bytes: %zu\n", payload(false).size());
    std::printf("large_bytes: %zu\n", payload(true).size());
    // The reporter's values are treated as nanoseconds per iteration; dividing by 1000 prints
    // microseconds.
    std::printf("decode_typical_us: %.3f\n", ns["decode/typical"] / 1000.0);
    std::printf("decode_typical_params_first_us: %.3f\n", ns["decode/typical_params_first"] / 1000.0);
    std::printf("encode_typical_us: %.3f\n", ns["encode/typical"] / 1000.0);
    std::printf("decode_large_us: %.1f\n", ns["decode/large"] / 1000.0);
    std::printf("decode_large_MiB_per_s: %.1f\n", mibps("decode/large", true));
    std::printf("decode_large_params_first_us: %.1f\n", ns["decode/large_params_first"] / 1000.0);
    std::printf("encode_large_us: %.1f\n", ns["encode/large"] / 1000.0);
    std::printf("encode_large_MiB_per_s: %.1f\n", mibps("encode/large", true));
    std::printf("skim_large_us: %.1f\n", ns["skim/large"] / 1000.0);
    std::printf("pull_reply_bytes: %zu\n", pull_bytes().size());
    std::printf("decode_pull_us: %.1f\n", ns["decode_pull"] / 1000.0);
    std::printf("encode_pull_us: %.1f\n", ns["encode_pull"] / 1000.0);
    // A ratio above 1 shows how much more a full decode costs than the grammar-only skim of the
    // same bytes.
    std::printf("decode_pull_vs_skim_ratio: %.2f\n", ns["decode_pull"] / ns["skim_pull"]);
    std::printf("decode_typical_vs_skim_ratio: %.2f\n", ns["decode/typical"] / ns["skim/typical"]);
    std::printf("decode_large_vs_skim_ratio: %.2f\n", ns["decode/large"] / ns["skim/large"]);
    return 0;
}
