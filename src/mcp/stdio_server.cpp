#include "mcp/stdio_server.h"

// Asio coroutine frames: g++ 12's false mismatched new/delete report (see src/daemon/CMakeLists.txt).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcp/jsonrpc.h"

namespace cw::mcp {
namespace asio = boost::asio;

bool LineWriter::write_line(std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    std::lock_guard guard(mutex_);
    if (broken_) return false;
    std::size_t done = 0;
    while (done < whole.size()) {
        const ssize_t n = ::write(fd_, whole.data() + done, whole.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            broken_ = true;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

/// A request in flight: its strand (cancellation is emitted there) and whether it was cancelled.
struct InFlight {
    explicit InFlight(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    bool cancelled = false;
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(asio::any_io_executor executor, std::shared_ptr<LineWriter> output, RequestHandler handler)
        : executor_(executor), output_(std::move(output)), handler_(std::move(handler)), done_(executor, 1) {}

    void read_input(int fd);
    DoneChannel& done() { return done_; }
    SessionEnd end() {
        std::lock_guard guard(mutex_);
        return end_;
    }

  private:
    /// Returns false when the session must end here.
    bool on_line(std::string_view line);
    void start(jsonrpc::Message message);
    void cancel(const json::Value* params);
    void finished(const std::shared_ptr<InFlight>& entry, const std::string& key, const json::Value& id,
                  const RpcAnswer* answer);
    void finish() { done_.try_send(boost::system::error_code{}); }

    asio::any_io_executor executor_;
    std::shared_ptr<LineWriter> output_;
    RequestHandler handler_;
    DoneChannel done_;

    std::mutex mutex_;
    std::multimap<std::string, std::shared_ptr<InFlight>> in_flight_;
    bool input_done_ = false;
    SessionEnd end_;
};

void Session::read_input(int fd) {
    std::string pending;
    char buffer[65536];
    bool keep_going = true;
    while (keep_going) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (!pending.empty()) keep_going = on_line(pending);
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t newline = pending.find('\n'); newline != std::string::npos;
             newline = pending.find('\n', start)) {
            keep_going = on_line(std::string_view(pending).substr(start, newline - start));
            start = newline + 1;
            if (!keep_going) break;
        }
        pending.erase(0, start);
    }
    bool idle = false;
    {
        std::lock_guard guard(mutex_);
        input_done_ = true;
        idle = in_flight_.empty();
    }
    // A session that failed its initialize still answers what it had started (only pings can be
    // running then): the last of them ends it.
    if (idle) finish();
}

bool Session::on_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return true;
    jsonrpc::Message message = jsonrpc::read_message(line);
    switch (message.kind) {
        case jsonrpc::Message::Kind::Invalid:
            output_->write_line(jsonrpc::error_line(message.id, message.error));
            return true;
        case jsonrpc::Message::Kind::Response:
            return true;
        case jsonrpc::Message::Kind::Notification:
            if (message.method == "notifications/cancelled")
                cancel(message.params ? &*message.params : nullptr);
            return true;
        case jsonrpc::Message::Kind::Request:
            break;
    }
    {
        std::lock_guard guard(mutex_);
        if (!end_.initialized) {
            if (message.method == "initialize") {
                end_.initialized = true;
            } else if (message.method != "ping") {
                end_.kind = SessionEnd::Kind::InitializeFailed;
                end_.error = "expected initialize request, got " + message.method;
            }
        }
    }
    if (end().kind == SessionEnd::Kind::InitializeFailed) {
        output_->write_line(jsonrpc::error_line(
            message.id, McpError{error_code::invalid_request, "expected initialize request", std::nullopt}));
        return false;
    }
    start(std::move(message));
    return true;
}

void Session::start(jsonrpc::Message message) {
    auto request = std::make_shared<RpcRequest>(
        RpcRequest{std::move(message.id), std::move(message.method), std::move(message.params)});
    auto entry = std::make_shared<InFlight>(executor_);
    std::string key = jsonrpc::id_key(request->id);
    {
        std::lock_guard guard(mutex_);
        in_flight_.emplace(key, entry);
    }
    auto self = shared_from_this();
    asio::co_spawn(
        entry->strand, handler_(request),
        asio::bind_cancellation_slot(
            entry->signal.slot(), [self, entry, key, request](std::exception_ptr failure, RpcAnswer answer) {
                if (failure) {
                    RpcAnswer internal(std::unexpected(McpError::internal("internal error")));
                    self->finished(entry, key, request->id, &internal);
                    return;
                }
                self->finished(entry, key, request->id, &answer);
            }));
}

void Session::finished(const std::shared_ptr<InFlight>& entry, const std::string& key, const json::Value& id,
                       const RpcAnswer* answer) {
    bool cancelled = false;
    {
        std::lock_guard guard(mutex_);
        cancelled = entry->cancelled;
    }
    // The answer is written while the request still counts as running: the session must not end (and its
    // output close) between another request's last answer and this one.
    if (!cancelled) {
        output_->write_line(answer->has_value() ? jsonrpc::result_line(id, **answer)
                                                : jsonrpc::error_line(id, answer->error()));
    }
    bool idle = false;
    {
        std::lock_guard guard(mutex_);
        auto [first, last] = in_flight_.equal_range(key);
        for (auto it = first; it != last; ++it) {
            if (it->second == entry) {
                in_flight_.erase(it);
                break;
            }
        }
        idle = input_done_ && in_flight_.empty();
    }
    if (idle) finish();
}

void Session::cancel(const json::Value* params) {
    if (params == nullptr) return;
    const json::Value* id = params->find("requestId");
    if (id == nullptr) return;
    std::lock_guard guard(mutex_);
    auto [first, last] = in_flight_.equal_range(jsonrpc::id_key(*id));
    for (auto it = first; it != last; ++it) {
        auto entry = it->second;
        if (entry->cancelled) continue;
        entry->cancelled = true;
        // The signal belongs to the request's strand: emitted anywhere else it would race the task.
        asio::post(entry->strand, [entry] { entry->signal.emit(asio::cancellation_type::terminal); });
    }
}

}  // namespace

asio::awaitable<SessionEnd> serve_session(asio::any_io_executor executor, int input_fd,
                                          std::shared_ptr<LineWriter> output, RequestHandler handler) {
    auto session = std::make_shared<Session>(executor, std::move(output), std::move(handler));
    std::thread reader([session, input_fd] { session->read_input(input_fd); });
    boost::system::error_code ignored;
    co_await session->done().async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    reader.join();
    co_return session->end();
}

}  // namespace cw::mcp
