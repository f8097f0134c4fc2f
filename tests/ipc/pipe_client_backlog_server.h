#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/frame_codec.h"
#include "platform/endpoint_listener.h"
#include "platform/unix_socket.h"

namespace cw::ipc::testing {

/// A listener on a socket path whose backlog of one is filled with idle connections at once, so
/// every nonblocking connect fails with EAGAIN until `drain` is called. From then on every connection
/// is accepted (the fillers first); one that sends a whole frame gets `reply` and is closed.
class BacklogServer {
  public:
    BacklogServer(const std::string& path, std::string reply) : reply_(std::move(reply)) {
        auto location = platform::locate_endpoint(path);
        auto listener = location ? platform::bind_endpoint(*location, {}, platform::BindOptions{1})
                                 : std::unexpected(location.error());
        if (!listener) return;
        listener_.emplace(std::move(*listener));
        for (int i = 0; i < 64 && !full_; ++i) {
            auto connected = platform::connect_unix_socket(path);
            if (connected) {
                fillers_.push_back(std::move(*connected));
            } else {
                full_ = connected.error().code == EAGAIN;
                if (!full_) break;
            }
        }
        acceptor_ = std::thread([this] { accept_all(); });
    }
    BacklogServer(const BacklogServer&) = delete;
    BacklogServer& operator=(const BacklogServer&) = delete;
    ~BacklogServer() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (acceptor_.joinable()) acceptor_.join();
        // No worker is added once the acceptor has ended; join them unlocked, they take the lock.
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& worker : workers) worker.join();
    }

    /// Whether the listener is bound and its backlog was filled until a connect was refused as busy.
    bool full() const { return full_; }
    /// Starts accepting. Thread-safe.
    void drain() {
        {
            std::lock_guard lock(mutex_);
            draining_ = true;
        }
        changed_.notify_all();
    }
    /// Whole requests received so far.
    int received() const { return received_.load(); }

  private:
    void accept_all() {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return draining_ || stop_; });
        }
        while (!stopping()) {
            pollfd ready{listener_->socket_fd(), POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            auto connection = platform::accept_connection(listener_->socket_fd());
            if (!connection) continue;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, fd = std::move(*connection)] { serve(fd.get()); });
        }
    }

    void serve(int fd) {
        std::string received;
        std::optional<std::size_t> frame_size;
        while (!stopping() && (!frame_size || received.size() < *frame_size)) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return;
            received.append(buffer, static_cast<std::size_t>(n));
            if (!frame_size && received.size() >= kFramePrefixBytes) {
                frame_size = kFramePrefixBytes +
                             read_frame_length(reinterpret_cast<const unsigned char*>(received.data()));
            }
        }
        if (stopping()) return;
        received_.fetch_add(1);  // before the reply, so a client that has it sees the count
        for (std::size_t sent = 0; sent < reply_.size();) {
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, 20) < 0) return;
            const ssize_t n = ::write(fd, reply_.data() + sent, reply_.size() - sent);
            if (n < 0 && errno != EAGAIN) return;
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
    }

    bool stopping() {
        std::lock_guard lock(mutex_);
        return stop_;
    }

    const std::string reply_;
    std::optional<platform::EndpointListener> listener_;
    std::vector<platform::UniqueFd> fillers_;
    bool full_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool draining_ = false;
    bool stop_ = false;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::atomic<int> received_{0};
};

}  // namespace cw::ipc::testing
