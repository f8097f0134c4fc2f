#pragma once

// What the socket benchmarks share: the server side's runtime on a fixed number of threads, and a
// blocking client that speaks frames over a raw descriptor.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ipc/frame_codec.h"

namespace cw::bench {

inline constexpr int kServerThreads = 4;

/// An io_context run by `kServerThreads` threads until it is destroyed.
struct Runtime {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
        boost::asio::make_work_guard(io);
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

/// Connects to the socket at `path`, retrying while nothing is bound yet or the backlog is full.
inline int connect_to(const std::string& path) {
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

inline bool read_exact(int fd, char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

/// One frame's payload.
inline bool read_frame(int fd, std::string& payload) {
    unsigned char prefix[cw::ipc::kFramePrefixBytes];
    if (!read_exact(fd, reinterpret_cast<char*>(prefix), sizeof prefix)) return false;
    payload.resize(cw::ipc::read_frame_length(prefix));
    return read_exact(fd, payload.data(), payload.size());
}

inline bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

/// The sample at fraction `p` (0 to 1) of the sorted values; `values` must not be empty.
inline double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace cw::bench
