// A tool's result from its daemon reply: a `bucket_events_since` page of 200 events (captures, pointer,
// tags) shaped into the tool's text, keys sorted at every level. The reference is the same reply record
// written as it is (`json::encode`, table order), the least any shaping must do, in the same process.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipc/response.h"
#include "json/reader.h"
#include "json/record.h"
#include "mcp/tools/results.h"
#include "times_by_name.h"

namespace {

using cw::ipc::IpcResponse;

std::string event(unsigned seq) {
    return fmt::format(
        R"({{"event_id":"evt_0190a1b2c3d4e5f60718293a4b5c{:04x}","bucket_id":"bkt_0190a1b2c3d4e5f60718293a4b5c6d7f",)"
        R"("seq":{},"timestamp":"2026-01-01T00:00:00Z","severity":"high","kind":"compile_error",)"
        R"("summary":"src/module_{}.c:{}: error: expected ';' before 'return'",)"
        R"("rule":{{"id":"rul_0190a1b2c3d4e5f60718293a4b5c6d7e","version":3}},)"
        R"("source":{{"probe_id":"prb_0190a1b2c3d4e5f60718293a4b5c6d80","source_type":"process","stream":"stderr"}},)"
        R"("captures":{{"file":"src/module_{}.c","line":"{}","message":"expected ';' before 'return'"}},)"
        R"("pointer":{{"frame_id":"frm_0190a1b2c3d4e5f60718293a4b5c{:04x}","line":{},"byte_start":0,"byte_end":48,)"
        R"("stream":"stderr","context_available":true}},"tags":["gcc","compile"]}})",
        seq, seq, seq, seq * 7, seq, seq * 7, seq, seq);
}

const IpcResponse& page() {
    // A function-local static, built and parsed on first call only, so neither benchmark times the
    // parse. A reply that fails to read exits the process.
    static const IpcResponse reply = [] {
        std::string events;
        // Joins the 200 events with commas, with no comma before the first.
        for (unsigned seq = 1; seq <= 200; ++seq) events += (seq == 1 ? "" : ",") + event(seq);
        const std::string wire =
            R"({"method":"bucket_events_since","bucket_id":"bkt_0190a1b2c3d4e5f60718293a4b5c6d7f","cursor_in":0,)"
            R"("next_cursor":200,"has_more":false,"dropped_count":0,"events":[)" +
            events + "]}";
        auto response = cw::ipc::read_response(*cw::json::parse(wire));
        if (!response) {
            std::fprintf(stderr, "bench_mcp_result: bad reply: %s\n", response.error().message.c_str());
            std::exit(1);
        }
        return *response;
    }();
    return reply;
}

// Takes the BucketEventsSinceResponse alternative of the reply; std::get throws if the reply holds
// any other.
const auto& record() {
    return std::get<cw::ipc::BucketEventsSinceResponse>(page());
}

void shape(benchmark::State& state) {
    for (auto _ : state) {
        auto result = cw::mcp::tools::shape_reply(page());
        if (!result) state.SkipWithError(result.error().message.c_str());
        benchmark::DoNotOptimize(result);
    }
}
void write_as_is(benchmark::State& state) {
    for (auto _ : state) {
        auto text = cw::json::encode(record());
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(shape);
BENCHMARK(write_as_is);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    cw::bench::TimesByName reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& ns = reporter.ns;
    // This is the size of the as-is encoding, not of the shaped text.
    std::printf("page_bytes: %zu\n", cw::json::encode(record()).size());
    // Times are in ns per iteration, so dividing by 1000 prints microseconds.
    std::printf("shape_us: %.1f\n", ns["shape"] / 1000.0);
    std::printf("write_as_is_us: %.1f\n", ns["write_as_is"] / 1000.0);
    // Shaping's cost in units of a plain write of the same record: for example, 2.50 means shaping
    // takes two and a half writes' time.
    std::printf("shape_vs_write_ratio: %.2f\n", ns["shape"] / ns["write_as_is"]);
    return 0;
}
