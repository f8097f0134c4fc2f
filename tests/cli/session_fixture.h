#pragma once

// Session fixtures: a data root under a temporary directory, fake daemons that serve a socket on a
// thread of their own (healthy, legacy, wedged, acknowledging but staying, closing silently or after
// an acknowledgement) and a
// process table that the fake daemons and the code under test share.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/endpoint_listener.h"
#include "supervisor/fake_system.h"
#include "supervisor/pidfile.h"
#include "supervisor/support.h"

namespace cw::cli::testing {

using supervisor::testing::EnvGuard;
using supervisor::testing::TempDir;

/// The supervisor's fake process table, safe to change from a fake daemon's thread.
class SharedFakeSystem : public supervisor::testing::FakeSystem {
  public:
    void add_process(std::uint32_t pid, std::string image, std::optional<uid_t> owner = std::nullopt) {
        std::lock_guard lock(mutex_);
        add(pid, std::move(image), {}, owner);
    }
    void end_process(std::uint32_t pid) {
        std::lock_guard lock(mutex_);
        processes.erase(pid);
    }
    std::vector<std::uint32_t> killed_pids() {
        std::lock_guard lock(mutex_);
        return killed;
    }
    bool pid_alive(std::uint32_t pid) override {
        std::lock_guard lock(mutex_);
        return FakeSystem::pid_alive(pid);
    }
    std::optional<platform::ProcessFacts> process_facts(std::uint32_t pid) override {
        std::lock_guard lock(mutex_);
        return FakeSystem::process_facts(pid);
    }
    std::expected<platform::KillResult, platform::OsError> kill_process(
        std::uint32_t pid, const std::function<bool(const platform::ProcessFacts&)>& accept,
        std::chrono::milliseconds wait) override {
        std::function<void(std::uint32_t)> hook;
        std::expected<platform::KillResult, platform::OsError> result;
        {
            std::lock_guard lock(mutex_);
            hook = on_kill;
            on_kill = nullptr;
            result = FakeSystem::kill_process(pid, accept, wait);
            on_kill = hook;
            if (result && *result != platform::KillResult::Refused) processes.erase(pid);
        }
        if (result && *result != platform::KillResult::Refused && hook) hook(pid);
        return result;
    }

  private:
    std::recursive_mutex mutex_;
};

enum class FakeMode {
    Healthy,        ///< acknowledges a shutdown, then closes its endpoint and ends its process
    Legacy,         ///< like Healthy, but its health replies carry no idle seconds
    AckButStays,    ///< acknowledges a shutdown and goes on serving
    Wedged,         ///< answers every request, shutdown included, with a health reply
    CloseSilently,  ///< on a shutdown closes its endpoint without a reply; the process lingers
    AckAndLinger,   ///< acknowledges a shutdown and closes its endpoint; the process lingers
};

/// One fake daemon on a socket path, for the process `pid` of the shared table.
class FakeDaemon {
  public:
    /// A daemon that ends removes its pid file from `state_dir`, as the real one does.
    FakeDaemon(std::string socket_path, FakeMode mode, std::uint64_t idle_secs, SharedFakeSystem& system,
               std::uint32_t pid, std::filesystem::path state_dir)
        : socket_path_(std::move(socket_path)),
          mode_(mode),
          idle_secs_(idle_secs),
          system_(system),
          pid_(pid),
          state_dir_(std::move(state_dir)) {
        auto location = platform::locate_endpoint(socket_path_);
        if (!location) std::abort();
        auto listener = platform::bind_endpoint(*location);
        if (!listener) std::abort();
        listener_.emplace(std::move(*listener));
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeDaemon() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    /// Ends serving (as a killed daemon would) and returns once the endpoint is closed: a client that
    /// connects afterwards is refused, never answered by a server that had not yet seen the flag.
    void close() {
        closing_ = true;
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }
    int shutdown_requests() const { return shutdowns_; }

  private:
    void serve() {
        while (!stop_ && !closing_) {
            pollfd ready{listener_->socket_fd(), POLLIN, 0};
            if (::poll(&ready, 1, 10) <= 0) continue;
            auto connection = platform::accept_connection(listener_->socket_fd());
            if (connection) answer(connection->get());
        }
        listener_.reset();
    }

    static bool read_exact(int fd, char* out, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 2000) <= 0) return false;
            const ssize_t n = ::read(fd, out + got, size - got);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    static void reply(int fd, std::string_view payload) {
        std::string frame(4, '\0');
        const auto size = static_cast<std::uint32_t>(payload.size());
        for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((size >> (8 * (3 - i))) & 0xff);
        frame += payload;
        (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    }

    void answer(int fd) {
        char prefix[4];
        if (!read_exact(fd, prefix, 4)) return;
        const std::uint32_t length = (std::uint32_t(static_cast<unsigned char>(prefix[0])) << 24) |
                                     (std::uint32_t(static_cast<unsigned char>(prefix[1])) << 16) |
                                     (std::uint32_t(static_cast<unsigned char>(prefix[2])) << 8) |
                                     std::uint32_t(static_cast<unsigned char>(prefix[3]));
        std::string payload(length, '\0');
        if (!read_exact(fd, payload.data(), length)) return;
        const bool shutdown = payload.find(R"("method":"shutdown")") != std::string::npos;
        if (shutdown) ++shutdowns_;
        if (shutdown && mode_ == FakeMode::CloseSilently) {
            closing_ = true;
            return;
        }
        if (shutdown && mode_ != FakeMode::Wedged) {
            reply(
                fd,
                R"({"correlation_id":0,"result":{"kind":"ok","response":{"method":"shutdown_ack","draining":true}}})");
            if (mode_ == FakeMode::AckAndLinger) {
                closing_ = true;
            } else if (mode_ != FakeMode::AckButStays) {
                closing_ = true;
                supervisor::remove_pidfile(state_dir_);
                system_.end_process(pid_);
            }
            return;
        }
        const std::string idle =
            mode_ == FakeMode::Legacy ? std::string() : ",\"idle_secs\":" + std::to_string(idle_secs_);
        reply(fd,
              R"({"correlation_id":0,"result":{"kind":"ok","response":{"method":"health","uptime_secs":5)" +
                  idle + "}}}");
    }

    std::string socket_path_;
    FakeMode mode_;
    std::uint64_t idle_secs_;
    SharedFakeSystem& system_;
    std::uint32_t pid_;
    std::filesystem::path state_dir_;
    std::optional<platform::EndpointListener> listener_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closing_{false};
    std::atomic<int> shutdowns_{0};
    std::thread thread_;
};

/// Writes a session's pid file.
inline void seed_session(const std::filesystem::path& state_dir, std::uint32_t pid,
                         const std::string& endpoint) {
    std::filesystem::create_directories(state_dir);
    if (!supervisor::write_pidfile(state_dir, supervisor::RunningDaemon{pid, "0.1.0", endpoint}))
        std::abort();
}

}  // namespace cw::cli::testing
