/*
 * Blocking helpers let IPC server tests drive a running server from the test thread. IoPool runs
 * the server's handlers on worker threads and keeps run() alive with a work guard. request_frame
 * and raw_frame build length-prefixed frames that send_all writes out. receive then reads one
 * frame back through read_exact under a deadline, and decoded turns its payload into a response
 * envelope. MemoryAudit stands in for the store so tests can inspect recorded rows under a mutex.
 */
#pragma once

// Helpers of the IPC server tests: an io_context on a small thread pool, an audit sink that keeps its
// rows in memory, and a blocking client that speaks frames over a raw socket descriptor.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ipc/frame_codec.h"
#include "platform/unique_fd.h"
#include "store/audit_sink.h"

namespace cw::daemon::testing {

// Threads start in the constructor and call io.run() at once, so the work guard must exist first,
// which the initializer list ensures.
class IoPool {
  public:
    explicit IoPool(int threads = 2) : guard_(boost::asio::make_work_guard(io)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
    }
    // Drops the guard and then stops the context, so run() returns on every thread even if work is
    // still queued; join then waits for handlers already running.
    ~IoPool() {
        guard_.reset();
        io.stop();
        for (auto& t : threads_) t.join();
    }
    boost::asio::io_context io;

  private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// Keeps every recorded row in memory and answers since() with an empty list, so tests check audit
// rows through rows(), not through queries.
class MemoryAudit final : public store::AuditSink {
  public:
    std::string debug_text() const override { return "MemoryAudit"; }
    std::expected<std::int64_t, store::StoreError> record(const store::NewAuditRecord& record) override {
        std::lock_guard lock(mutex_);
        rows_.push_back(record);
        // The returned id is the row count after the insert, so ids run 1, 2, 3 in insert order.
        return static_cast<std::int64_t>(rows_.size());
    }
    std::expected<std::vector<store::AuditRow>, store::StoreError> since(const store::AuditQuery&) override {
        return std::vector<store::AuditRow>{};
    }
    std::uint64_t count() override {
        std::lock_guard lock(mutex_);
        return rows_.size();
    }
    bool is_empty() override { return count() == 0; }
    std::vector<store::NewAuditRecord> rows() const {
        std::lock_guard lock(mutex_);
        return rows_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<store::NewAuditRecord> rows_;
};

// Dereferences the encode result unchecked, so it is meant only for requests known to encode.
inline std::string request_frame(std::uint64_t id, const cw::ipc::IpcRequest& request) {
    return *cw::ipc::encode_request_frame(id, request);
}

// Writes any payload, valid or not, behind a 4-byte length prefix, so tests can send malformed
// frames the encoder would refuse.
inline std::string raw_frame(std::string_view payload) {
    std::string frame(4, '\0');
    cw::ipc::write_frame_length(frame.data(), static_cast<std::uint32_t>(payload.size()));
    frame += payload;
    return frame;
}

inline bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; a
        // zero or negative count ends the send as failed.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

/// What the peer sent next: a frame's payload, the end of the stream (or a reset), or nothing in time.
struct Received {
    // The default kind is End, which receive returns unchanged only when the first read reports
    // it.
    enum class Kind { Frame, End, Timeout } kind = Kind::End;
    std::string payload;
};

// One deadline covers the whole read, so several partial recv calls together cannot take longer
// than the timeout.
inline Received::Kind read_exact(int fd, char* data, std::size_t size, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t done = 0;
    while (done < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Received::Kind::Timeout;
        pollfd p{fd, POLLIN, 0};
        // A poll that reports nothing ready in the remaining time is a timeout even when part of
        // the data has already arrived.
        if (::poll(&p, 1, static_cast<int>(left.count())) == 0) return Received::Kind::Timeout;
        const ssize_t n = ::recv(fd, data + done, size - done, 0);
        if (n <= 0) return Received::Kind::End;  // end of stream or ECONNRESET: both mean closed
        done += static_cast<std::size_t>(n);
    }
    return Received::Kind::Frame;
}

// Each of the two reads gets the full timeout, so a reply that trickles in can take up to twice
// the timeout in all.
inline Received receive(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    unsigned char prefix[4];
    Received got;
    got.kind = read_exact(fd, reinterpret_cast<char*>(prefix), 4, timeout);
    if (got.kind != Received::Kind::Frame) return got;
    // Sizes the payload buffer from the peer's prefix before the body is read; a zero length makes
    // the second read return Frame at once.
    got.payload.resize(cw::ipc::read_frame_length(prefix));
    got.kind = read_exact(fd, got.payload.data(), got.payload.size(), timeout);
    return got;
}

// Throws on a payload that does not decode, so a test fails loudly instead of checking a default
// envelope.
inline cw::ipc::ResponseEnvelope decoded(const Received& got) {
    auto envelope = cw::ipc::decode_response_payload(got.payload);
    if (!envelope) throw std::runtime_error(envelope.error());
    return std::move(*envelope);
}

/// Connects to the socket at `path`, retrying until `timeout` (the listener binds in its own task).
inline platform::UniqueFd connect_to(const std::string& path,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // A fresh socket is made on each try because a socket whose connect failed is not reused; the
    // failed one closes as fd goes out of scope.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most sun_path size minus one bytes into the zeroed address, so the path stays
        // NUL-terminated; a longer path is cut short.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        // Past the deadline an empty UniqueFd is returned, which the caller must check before use.
        if (std::chrono::steady_clock::now() > deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace cw::daemon::testing
