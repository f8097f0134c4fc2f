// From an event appended to a bucket to the reply of a `bucket_wait` that was waiting on it, read by a
// client on the daemon's real socket; against a raw pipe write-to-read in the same run. The waiting
// request is registered before each append (the wait's test seam signals it), so every sample is a
// wake-up, not an immediate answer. Audit rows go to an in-memory sink: the store is not measured.
// Prints p50/p99 in microseconds for both; the last line is the headline ratio (wake p99 / pipe p99).

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/handlers/bucket_handlers.h"
#include "daemon/server/listener.h"
#include "daemon/state.h"
#include "ipc/frame_codec.h"
#include "platform/file_open.h"

namespace asio = boost::asio;
using namespace cw;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kServerThreads = 4;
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

struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    Runtime() {
        for (int i = 0; i < kServerThreads; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Runtime() {
        guard.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
};

int connect_to(const std::string& path) {
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool read_exact(int fd, char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool read_frame(int fd, std::string& payload) {
    unsigned char prefix[4];
    if (!read_exact(fd, reinterpret_cast<char*>(prefix), 4)) return false;
    payload.resize(ipc::read_frame_length(prefix));
    return read_exact(fd, payload.data(), payload.size());
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

/// Wake samples in microseconds.
std::vector<double> measure_wake(const std::filesystem::path& dir) {
    Runtime runtime;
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
    const int fd = connect_to(location->socket_path);

    std::vector<double> samples;
    samples.reserve(kSamples);
    std::string payload;
    for (int i = 0; i < kWarmup + kSamples; ++i) {
        const auto request = ipc::IpcRequest::make<ipc::Method::bucket_wait>(
            {bucket, static_cast<std::uint64_t>(i), {}, {}, {}, 30'000});
        const int seen = waiting.load(std::memory_order_acquire);
        if (!write_all(fd, *ipc::encode_request_frame(static_cast<std::uint64_t>(i + 1), request))) break;
        while (waiting.load(std::memory_order_acquire) == seen) std::this_thread::yield();
        core::PendingEvent event;
        event.bucket_id = bucket;
        event.timestamp = core::Timestamp::now();  // an epoch stamp would fall to the TTL before the read
        event.kind = "line";
        const auto start = Clock::now();
        (void)state->buckets->append(bucket, core::SignalEvent::from_pending(std::move(event)));
        if (!read_frame(fd, payload)) break;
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
    const double wake_p99 = percentile(wake, 0.99);
    const double pipe_p99 = percentile(pipe, 0.99);
    std::printf("samples: %zu\n", wake.size());
    std::printf("wake_p50_us: %.1f\n", percentile(wake, 0.50));
    std::printf("wake_p99_us: %.1f\n", wake_p99);
    std::printf("pipe_p50_us: %.1f\n", percentile(pipe, 0.50));
    std::printf("pipe_p99_us: %.1f\n", pipe_p99);
    std::printf("wake_p50_over_pipe_p50: %.2f\n", percentile(wake, 0.50) / percentile(pipe, 0.50));
    std::printf("wake_p99_over_pipe_p99: %.2f\n", wake_p99 / pipe_p99);
    return 0;
}
