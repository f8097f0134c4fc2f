// The health round trip (connect, one request frame, one reply frame, close) against the daemon's real
// listener, and in the same run against a minimal AF_UNIX server on the same runtime that answers the
// same frame with canned reply bytes. Both serve on the same number of threads; clients are blocking
// threads. Prints p50/p99 latency and requests/s for 1 and 32 concurrent clients; the last line is the
// headline ratio (real / echo p50 at 32 clients).
//
// Usage: bench_ipc_rtt [MS] [daemon|echo CLIENTS]. With a side and a client count only that side runs,
// at that count, for profiling one side alone.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench_client.h"
#include "daemon/server/listener.h"
#include "ipc/frame_codec.h"

namespace asio = boost::asio;
using namespace cw;
using Clock = std::chrono::steady_clock;

namespace {

/// One exchange: connect, write the request frame, read one reply frame, close.
bool round_trip(const std::string& path, const std::string& request) {
    // A fresh connection is opened for each exchange, so connect, accept and close costs are part
    // of every sample.
    const int fd = bench::connect_to(path);
    std::string payload;
    const bool ok = bench::write_all(fd, request) && bench::read_frame(fd, payload);
    ::close(fd);
    // Success needs a complete write, a complete reply frame and a quoted "health" in that
    // payload; the echo side's canned reply is itself a health response, so both sides pass the
    // same check.
    return ok && payload.find("\"health\"") != std::string::npos;
}

struct Figures {
    double p50_us = 0;
    double p99_us = 0;
    double per_second = 0;
    std::size_t failures = 0;
};

// Sends 200 warm-up round trips, then runs `clients` threads until the deadline. Each thread
// writes only to its own sample vector, so no lock is needed; only the failure count is shared,
// through an atomic.
Figures measure(const std::string& path, int clients, std::chrono::milliseconds duration) {
    const std::string request = *ipc::encode_request_frame(0, ipc::IpcRequest::make<ipc::Method::health>());
    for (int i = 0; i < 200; ++i) round_trip(path, request);  // warm-up

    // The outer vector is sized before any thread starts, so per-thread slots never move while
    // threads push into them.
    std::vector<std::vector<double>> samples(clients);
    std::atomic<std::size_t> failures{0};
    const auto start = Clock::now();
    const auto end = start + duration;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            // A trip begun just before the deadline still completes, so a run can overrun the
            // duration; for that reason `elapsed` is measured after the joins.
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                if (!round_trip(path, request)) failures.fetch_add(1);
                // Failed trips are timed and counted too, so they affect the percentiles and the
                // rate.
                samples[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
    Figures f;
    f.p50_us = bench::percentile(all, 0.50);
    f.p99_us = bench::percentile(all, 0.99);
    // Requests per second covers every trip made by every client over the actual wall time.
    f.per_second = static_cast<double>(all.size()) / elapsed;
    f.failures = failures.load();
    return f;
}

/// The reference: reads one frame and writes canned reply bytes on every accepted connection.
asio::awaitable<void> echo_connection(asio::local::stream_protocol::socket socket, std::string reply) {
    // Reads the 4-byte length prefix, reads and discards a payload of that length, and writes the
    // reply; the connection closes when the coroutine ends and the socket is destroyed.
    unsigned char prefix[4];
    co_await asio::async_read(socket, asio::buffer(prefix), asio::use_awaitable);
    std::string payload(ipc::read_frame_length(prefix), '\0');
    co_await asio::async_read(socket, asio::buffer(payload), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
}

// Gives each accepted socket its own strand and detached coroutine, so connections are served in
// parallel on the runtime's threads; each coroutine gets its own copy of the reply.
asio::awaitable<void> echo_accept(asio::local::stream_protocol::acceptor& acceptor, std::string reply) {
    for (;;) {
        auto socket =
            co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), asio::use_awaitable);
        asio::co_spawn(socket.get_executor(), echo_connection(std::move(socket), reply), asio::detached);
    }
}

void print(const char* name, int clients, const Figures& f) {
    std::printf("%s_c%d_p50_us: %.1f\n", name, clients, f.p50_us);
    std::printf("%s_c%d_p99_us: %.1f\n", name, clients, f.p99_us);
    std::printf("%s_c%d_req_per_s: %.0f\n", name, clients, f.per_second);
    // A failures line appears only when a run had any failures.
    if (f.failures) std::printf("%s_c%d_failures: %zu\n", name, clients, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
    // The first argument sets the milliseconds for each measurement, 3000 by default.
    const auto duration = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 3000);
    // `mkdtemp` fills in the X's and creates the directory; both sockets live in it, and it is
    // removed before a normal exit.
    char pattern[] = "/tmp/cw-bench-ipc-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;
    const std::string daemon_path = (dir / "daemon.sock").string();
    const std::string echo_path = (dir / "echo.sock").string();

    // The canned reply is encoded once as a health response with id 0.
    const std::string reply = *ipc::encode_response_frame({0, ipc::HealthResponse{0, 0}});
    const std::string side = argc > 2 ? argv[2] : "";
    const bool run_daemon = side.empty() || side == "daemon";
    const bool run_echo = side.empty() || side == "echo";
    // Any side other than empty, "daemon" or "echo" is a usage error.
    if (!side.empty() && (!run_daemon && !run_echo)) {
        std::fprintf(stderr, "usage: bench_ipc_rtt [MS] [daemon|echo CLIENTS]\n");
        return 2;
    }

    Figures real[2];
    Figures echo[2];
    // By default both sides run at 1 and then 32 clients; with a side given, only one run happens,
    // at argv[3] clients (at least 1, default 32).
    int client_counts[2] = {1, 32};
    int runs = 2;
    if (!side.empty()) {
        client_counts[0] = argc > 3 ? std::max(1, std::atoi(argv[3])) : 32;
        runs = 1;
    }
    if (run_daemon) {
        // Each side gets its own runtime, scoped to this block, so the two servers never share
        // threads or overlap in time.
        bench::Runtime runtime;
        auto state = std::make_shared<daemon::ServerState>();
        daemon::ServeOptions options;
        options.environment.temp_root = dir.string();
        auto handle = daemon::serve(runtime.io.get_executor(), daemon_path, state, options);
        for (int i = 0; i < runs; ++i) real[i] = measure(daemon_path, client_counts[i], duration);
        // Signals the listener to stop and waits up to 15 seconds for its task to finish before
        // the runtime goes out of scope.
        handle.stop.raise();
        handle.task->wait_for(std::chrono::seconds(15));
    }
    if (run_echo) {
        bench::Runtime runtime;
        asio::local::stream_protocol::acceptor acceptor(
            runtime.io, asio::local::stream_protocol::endpoint(echo_path), true);
        // The backlog of 64 exceeds the 32 concurrent clients, so connects are not refused under
        // load.
        acceptor.listen(64);
        asio::co_spawn(acceptor.get_executor(), echo_accept(acceptor, reply), asio::detached);
        for (int i = 0; i < runs; ++i) echo[i] = measure(echo_path, client_counts[i], duration);
        // Closing the acceptor ends the accept loop before the runtime is destroyed.
        acceptor.close();
    }
    if (!side.empty()) {
        print(run_daemon ? "daemon_health" : "echo", client_counts[0], run_daemon ? real[0] : echo[0]);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        return 0;
    }
    for (int i = 0; i < 2; ++i) {
        print("daemon_health", client_counts[i], real[i]);
        print("echo", client_counts[i], echo[i]);
    }
    // The ratios are oriented so that values above 1 mean the daemon is slower than the echo
    // reference: p50 is daemon/echo, and throughput is echo/daemon.
    std::printf("p50_ratio_c1 (daemon/echo): %.2f\n", real[0].p50_us / echo[0].p50_us);
    std::printf("req_per_s_ratio_c1 (echo/daemon): %.2f\n", echo[0].per_second / real[0].per_second);
    std::printf("req_per_s_ratio_c32 (echo/daemon): %.2f\n", echo[1].per_second / real[1].per_second);
    std::printf("p50_ratio_c32 (daemon/echo): %.2f\n", real[1].p50_us / echo[1].p50_us);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
