// A stand-in for the daemon, for the supervisor tests.
//
//   <binary> --data-dir DIR start --mode ipc-server   serve CW_SOCKET like a daemon would
//   <binary> ensure DIR ENDPOINT TIMEOUT_MS            run one ensure with this binary and print it
//
// As a daemon it first appends its argv and environment to DIR/starts.log (one block per start),
// then, unless FAKE_DAEMON_MODE is "never-bind", waits FAKE_DAEMON_DELAY_MS, binds the endpoint and
// answers every request with a health reply, until killed or 60 s have passed.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/endpoint_listener.h"
#include "supervisor/ensure.h"

// Declared so the daemon can copy its whole environment into starts.log.
extern char** environ;

namespace {

// Sent back for every request, whatever the request holds.
constexpr std::string_view kReply =
    R"({"correlation_id":0,"result":{"kind":"ok","response":{"method":"health","uptime_secs":1,"idle_secs":0}}})";

// Each frame is a 4-byte big-endian length followed by that many payload bytes. For example,
// prefix 00 00 01 02 means 258 bytes. The payload is read and ignored, and the reply goes out in
// the same framing. Serving stops on a short prefix read, end of file, a read error or a short
// write.
void serve(int connection) {
    for (;;) {
        unsigned char prefix[4];
        if (::read(connection, prefix, 4) != 4) return;
        const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                                     (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
        std::string payload(length, '\0');
        std::size_t got = 0;
        while (got < length) {
            const ssize_t n = ::read(connection, payload.data() + got, length - got);
            if (n <= 0) return;
            got += static_cast<std::size_t>(n);
        }
        std::string frame(4, '\0');
        frame[0] = 0;
        frame[1] = 0;
        // The reply's length fits in two bytes, so only the low two prefix bytes are set and the
        // upper two stay zero.
        frame[2] = static_cast<char>(kReply.size() >> 8);
        frame[3] = static_cast<char>(kReply.size() & 0xff);
        frame += kReply;
        if (::write(connection, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return;
    }
}

int run_daemon(int argc, char** argv) {
    std::string data_dir;
    // Takes the value after --data-dir. If the flag appears more than once, the last one wins.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--data-dir") data_dir = argv[i + 1];
    }
    {
        // The inner scope closes the stream, so the whole block is on disk before the daemon
        // sleeps or binds. The tests poll this file.
        std::ofstream log(data_dir + "/starts.log", std::ios::app);
        log << "start " << ::getpid() << "\n";
        for (int i = 0; i < argc; ++i) log << "argv " << argv[i] << "\n";
        for (char** entry = environ; *entry != nullptr; ++entry) log << "env " << *entry << "\n";
    }
    // One deadline caps both the never-bind sleep and the serving loop at 60 seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const char* mode = std::getenv("FAKE_DAEMON_MODE");
    if (mode != nullptr && std::string_view(mode) == "never-bind") {
        std::this_thread::sleep_until(until);
        return 0;
    }
    if (const char* delay = std::getenv("FAKE_DAEMON_DELAY_MS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
    }
    const char* endpoint = std::getenv("CW_SOCKET");
    auto location = cw::platform::locate_endpoint(endpoint != nullptr ? endpoint : "");
    // Exit code 3 means CW_SOCKET did not name a usable endpoint, and 4 means the bind failed.
    if (!location) return 3;
    auto listener = cw::platform::bind_endpoint(*location);
    if (!listener) {
        std::fprintf(stderr, "fake daemon: %s\n", listener.error().text.c_str());
        return 4;
    }
    while (std::chrono::steady_clock::now() < until) {
        pollfd ready{listener->socket_fd(), POLLIN, 0};
        // Waits at most 200 ms for a connection so the deadline is checked again regularly.
        if (::poll(&ready, 1, 200) <= 0) continue;
        auto connection = cw::platform::accept_connection(listener->socket_fd());
        if (!connection) continue;
        // Each connection is served on its own detached thread. Clearing O_NONBLOCK makes serve's
        // reads wait for data instead of failing at once.
        std::thread([fd = connection->release()] {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            serve(fd);
            ::close(fd);
        }).detach();
    }
    return 0;
}

int run_ensure(char** argv) {
    cw::supervisor::EnsureOptions options;
    // The daemon that ensure spawns is this same executable, so it is another fake daemon.
    options.daemon_binary = std::filesystem::read_symlink("/proc/self/exe");
    options.state_dir = argv[2];
    options.log_dir = std::string(argv[2]) + "/logs";
    options.endpoint = cw::supervisor::endpoint_kind(argv[3]);
    options.bind_timeout = std::chrono::milliseconds(std::atoi(argv[4]));
    boost::asio::io_context io;
    // io.run drives the coroutine to completion, then the future holds its outcome.
    auto future = boost::asio::co_spawn(io, cw::supervisor::ensure::ensure(options), boost::asio::use_future);
    io.run();
    const cw::supervisor::EnsureOutcome outcome = future.get();
    switch (outcome.index()) {
        case 0:
            std::printf("AlreadyRunning\n");
            break;
        case 1:
            std::printf("Started %u\n", *std::get<1>(outcome).pid);
            break;
        default:
            std::printf("Unavailable %s\n", std::get<2>(outcome).last_error.c_str());
            break;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly five arguments with "ensure" first selects ensure mode, and any other command line
    // runs as a daemon.
    if (argc == 5 && std::string_view(argv[1]) == "ensure") return run_ensure(argv);
    return run_daemon(argc, argv);
}
