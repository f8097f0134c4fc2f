// From an event appended to a bucket to the reply of a `bucket_wait` that was waiting on it, read by a
// client on the daemon's real socket; against a raw pipe write-to-read in the same run. The waiting
// request is registered before each append (the wait's test seam signals it), so every sample is a
// wake-up, not an immediate answer. Audit rows go to an in-memory sink: the store is not measured.
// Prints p50/p99 in microseconds for both; the last line is the headline ratio (wake p99 / pipe p99).

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.h"
#include "daemon/handlers/bucket_handlers.h"
#include "daemon/server/listener.h"
#include "daemon/state.h"
#include "ipc/frame_codec.h"
#include "platform/file_open.h"

namespace asio = boost::asio;
using namespace cw;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSamples = 3000;
constexpr int kWarmup = 200;

class NullAudit final : public store::AuditSink {
  public:
    std::string debug_text() const override { return "NullAudit"; }
    std::expected<std::int64_t, store::StoreError> record(const store::NewAuditRecord&) override { return 1; }
    std::expected<std::vector<store::AuditRow>, store::StoreError> since(const store::AuditQuery&) override {
        return std::vector<store::AuditRow>{};
    }
    std::uint64_t count() override { return 0; }
    bool is_empty() override { return true; }
};

/// Wake samples in microseconds.
std::vector<double> measure_wake(const std::filesystem::path& dir) {
    bench::Runtime runtime;
    auto audit = std::make_shared<NullAudit>();
    auto state = std::make_shared<daemon::DaemonState>(daemon::RouterPolicy{}, std::nullopt, audit);
    const auto bucket = core::BucketId::generate();
    (void)state->buckets->create(bucket, {1'000'000, 3600});

    std::atomic<int> waiting{0};
    auto hooks = std::make_shared<daemon::handlers::BucketWaitHooks>();
    hooks->after_first_read = [&waiting](const core::BucketId&) {
        waiting.fetch_add(1, std::memory_order_release);
    };
    auto server = std::make_shared<daemon::ServerState>();
    server->audit = audit;
    daemon::register_bucket_handlers(server->methods, state, hooks);

    daemon::ServeOptions options;
    options.environment.run_user_root = (dir / "run").string();
    options.environment.temp_root = dir.string();
    options.diagnostics = [](std::string_view) {};
    const std::string endpoint = R"(\\.\pipe\cw-bench-wake)";
    auto handle = daemon::serve(runtime.io.get_executor(), endpoint, server, options);
    const auto location = platform::locate_endpoint(endpoint, options.environment);
    const int fd = bench::connect_to(location->socket_path);

    std::vector<double> samples;
    samples.reserve(kSamples);
    std::string payload;
    for (int i = 0; i < kWarmup + kSamples; ++i) {
        const auto request = ipc::IpcRequest::make<ipc::Method::bucket_wait>(
            {bucket, static_cast<std::uint64_t>(i), {}, {}, {}, 30'000});
        const int seen = waiting.load(std::memory_order_acquire);
        if (!bench::write_all(fd, *ipc::encode_request_frame(static_cast<std::uint64_t>(i + 1), request)))
            break;
        while (waiting.load(std::memory_order_acquire) == seen) std::this_thread::yield();
        core::PendingEvent event;
        event.bucket_id = bucket;
        event.timestamp = core::Timestamp::now();  // an epoch stamp would fall to the TTL before the read
        event.kind = "line";
        const auto start = Clock::now();
        (void)state->buckets->append(bucket, core::SignalEvent::from_pending(std::move(event)));
        if (!bench::read_frame(fd, payload)) break;
        const auto end = Clock::now();
        if (i >= kWarmup) samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    ::close(fd);
    handle.stop.raise();
    handle.task->wait_for(std::chrono::seconds(10));
    return samples;
}

/// Raw pipe samples: one byte written, read by a thread blocked in read(2).
std::vector<double> measure_pipe() {
    auto pipe = platform::make_pipe();
    auto back = platform::make_pipe();
    std::atomic<bool> ready{false};
    std::vector<double> samples;
    samples.reserve(kSamples);
    std::thread reader([&] {
        char byte;
        for (int i = 0; i < kWarmup + kSamples; ++i) {
            if (::read(pipe->read_end.get(), &byte, 1) != 1) return;
            const auto end = Clock::now();
            if (::write(back->write_end.get(), &end, sizeof end) != sizeof end) return;
        }
    });
    for (int i = 0; i < kWarmup + kSamples; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));  // let the reader block again
        const auto start = Clock::now();
        const char byte = 'x';
        if (::write(pipe->write_end.get(), &byte, 1) != 1) break;
        Clock::time_point end;
        if (::read(back->read_end.get(), &end, sizeof end) != sizeof end) break;
        if (i >= kWarmup) samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    reader.join();
    (void)ready;
    return samples;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/cw-bench-wake-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const std::filesystem::path dir = pattern;
    const auto wake = measure_wake(dir);
    const auto pipe = measure_pipe();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (wake.size() < kSamples / 2 || pipe.size() < kSamples / 2) {
        std::fprintf(stderr, "bench_wake: too few samples\n");
        return 1;
    }
    const double wake_p99 = bench::percentile(wake, 0.99);
    const double pipe_p99 = bench::percentile(pipe, 0.99);
    std::printf("samples: %zu\n", wake.size());
    std::printf("wake_p50_us: %.1f\n", bench::percentile(wake, 0.50));
    std::printf("wake_p99_us: %.1f\n", wake_p99);
    std::printf("pipe_p50_us: %.1f\n", bench::percentile(pipe, 0.50));
    std::printf("pipe_p99_us: %.1f\n", pipe_p99);
    std::printf("wake_p50_over_pipe_p50: %.2f\n",
                bench::percentile(wake, 0.50) / bench::percentile(pipe, 0.50));
    std::printf("wake_p99_over_pipe_p99: %.2f\n", wake_p99 / pipe_p99);
    return 0;
}
