// From an event appended to a bucket to the reply of a `bucket_wait` that was waiting on it, read by a
// client on the daemon's real socket; against a raw pipe write-to-read in the same run. Each append
// comes once the wait is registered with the bucket (the wait's test seam signals it) and has had
// 50 us to block, as the pipe's reader has, so every sample wakes a sleeping wait, not an immediate
// answer. Audit rows go to an in-memory sink: the store is not measured. Beside the pipe as the kernel
// places its threads (mostly one CPU), the same pipe with its two threads on two CPUs: the wake path
// crosses threads twice (appender to server, server to client). Prints p50/p99 in microseconds; the
// last line is the headline ratio (wake p99 / pipe p99).

#include <pthread.h>
#include <sched.h>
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
#include "core/bucket.h"
#include "daemon/handlers/bucket_handlers.h"
#include "daemon/server/listener.h"
#include "daemon/services/state.h"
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
    hooks->waiting = [&waiting](const core::BucketId&) { waiting.fetch_add(1, std::memory_order_release); };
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
        // The wait is registered; give its thread the time to block, as the pipe's reader below has.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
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

/// Pins the calling thread to `cpu`; false when the machine does not allow it.
bool pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0;
}

/// Raw pipe samples: one byte written, read by a thread blocked in read(2). Unpinned, the kernel
/// usually runs the reader on the writer's CPU (the writer blocks at once), so this is a same-CPU
/// hand-off; with `cross_cpu` the two threads are pinned to different CPUs, as the appending thread,
/// the server's thread and the client of the wake path are free to be.
std::vector<double> measure_pipe(bool cross_cpu) {
    auto pipe = platform::make_pipe();
    auto back = platform::make_pipe();
    std::vector<double> samples;
    samples.reserve(kSamples);
    cpu_set_t original;
    const bool restore =
        cross_cpu && ::pthread_getaffinity_np(::pthread_self(), sizeof original, &original) == 0;
    if (cross_cpu && !pin_to(0)) return samples;
    std::thread reader([&] {
        char byte;
        const bool placed = !cross_cpu || pin_to(1);
        for (int i = 0; placed && i < kWarmup + kSamples; ++i) {
            if (::read(pipe->read_end.get(), &byte, 1) != 1) break;
            const auto end = Clock::now();
            if (::write(back->write_end.get(), &end, sizeof end) != sizeof end) break;
        }
        back->write_end.reset();  // the writer's read then ends too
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
    pipe->write_end.reset();
    reader.join();
    if (restore) (void)::pthread_setaffinity_np(::pthread_self(), sizeof original, &original);
    return samples;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/cw-bench-wake-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const std::filesystem::path dir = pattern;
    const auto wake = measure_wake(dir);
    const auto pipe = measure_pipe(false);
    const auto cross = std::thread::hardware_concurrency() > 1 ? measure_pipe(true) : std::vector<double>{};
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
    if (cross.size() >= kSamples / 2) {
        // The wake path is two such hops (appending thread to server thread, server to client).
        std::printf("pipe_cross_cpu_p50_us: %.1f\n", bench::percentile(cross, 0.50));
        std::printf("pipe_cross_cpu_p99_us: %.1f\n", bench::percentile(cross, 0.99));
        std::printf("wake_p99_over_two_cross_cpu_p99: %.2f\n",
                    wake_p99 / (2 * bench::percentile(cross, 0.99)));
    }
    std::printf("wake_p50_over_pipe_p50: %.2f\n",
                bench::percentile(wake, 0.50) / bench::percentile(pipe, 0.50));
    std::printf("wake_p99_over_pipe_p99: %.2f\n", wake_p99 / pipe_p99);
    return 0;
}
