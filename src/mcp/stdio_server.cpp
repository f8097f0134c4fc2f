#include "mcp/stdio_server.h"

// Asio coroutine frames: g++ 12's false mismatched new/delete report (see src/daemon/CMakeLists.txt).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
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
        // Standard output may share its open file with standard input, which the session reads
        // non-blocking: wait until the reader makes room instead of losing the line.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd writable{fd_, POLLOUT, 0};
            if (::poll(&writable, 1, -1) >= 0 || errno == EINTR) continue;
        }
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

/// The input buffer capacity kept between lines; a larger one, grown for a long line, is released.
constexpr std::size_t kKeptInputCapacity = 1 << 20;

/// A request in flight: its strand (cancellation is emitted there), its place's hold and whether it
/// was cancelled.
struct InFlight {
    explicit InFlight(CallPlace place)
        : strand(asio::make_strand(std::move(place.executor))), hold(std::move(place.hold)) {}
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<void> hold;
    asio::cancellation_signal signal;
    bool cancelled = false;
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(asio::any_io_executor executor, std::shared_ptr<LineWriter> output, RequestHandler handler,
            CallPlacer placer)
        : executor_(executor),
          output_(std::move(output)),
          handler_(std::move(handler)),
          placer_(std::move(placer)),
          done_(executor, 1) {}

    /// The blocking reader, for an input the runtime cannot wait on.
    void read_input(int fd);
    /// Hands on the whole lines of `pending` with `data` appended; keeps the unfinished rest. False
    /// when the session must stop reading.
    bool feed(std::string& pending, const char* data, std::size_t size);
    /// The input ended (or the session stopped reading); `pending` is its last, unterminated line.
    void input_closed(std::string& pending, bool keep_going);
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
    void finished(const std::shared_ptr<InFlight>& entry, const std::string& key, const std::string& id_text,
                  const Answer* answer);
    void finish() { done_.try_send(boost::system::error_code{}); }

    asio::any_io_executor executor_;
    std::shared_ptr<LineWriter> output_;
    RequestHandler handler_;
    CallPlacer placer_;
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
        if (n <= 0) break;
        keep_going = feed(pending, buffer, static_cast<std::size_t>(n));
    }
    input_closed(pending, keep_going);
}

bool Session::feed(std::string& pending, const char* data, std::size_t size) {
    pending.append(data, size);
    std::size_t start = 0;
    bool keep_going = true;
    for (std::size_t newline = pending.find('\n'); newline != std::string::npos;
         newline = pending.find('\n', start)) {
        keep_going = on_line(std::string_view(pending).substr(start, newline - start));
        start = newline + 1;
        if (!keep_going) break;
    }
    pending.erase(0, start);
    // A very long line leaves a buffer of its size behind: give it back once the line is handled.
    if (pending.capacity() > kKeptInputCapacity && pending.size() < pending.capacity() / 2) {
        pending.shrink_to_fit();
    }
    return keep_going;
}

void Session::input_closed(std::string& pending, bool keep_going) {
    if (keep_going && !pending.empty()) (void)on_line(pending);
    pending.clear();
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
            output_->write_line(jsonrpc::error_line(message.id_text, message.error));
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
            message.id_text,
            McpError{error_code::invalid_request, "expected initialize request", std::nullopt}));
        return false;
    }
    start(std::move(message));
    return true;
}

void Session::start(jsonrpc::Message message) {
    std::string key = std::move(message.key);
    auto request =
        std::make_shared<RpcRequest>(RpcRequest{std::move(message.id), std::move(message.id_text),
                                                std::move(message.method), std::move(message.params)});
    auto entry = std::make_shared<InFlight>(placer_ ? placer_() : CallPlace{executor_, nullptr});
    {
        std::lock_guard guard(mutex_);
        in_flight_.emplace(key, entry);
    }
    auto self = shared_from_this();
    asio::co_spawn(
        entry->strand, handler_(request),
        asio::bind_cancellation_slot(
            entry->signal.slot(), [self, entry, key, request](std::exception_ptr failure, Answer answer) {
                if (failure) {
                    Answer internal(std::unexpected(McpError::internal("internal error")));
                    self->finished(entry, key, request->id_text, &internal);
                    return;
                }
                self->finished(entry, key, request->id_text, &answer);
            }));
}

void Session::finished(const std::shared_ptr<InFlight>& entry, const std::string& key,
                       const std::string& id_text, const Answer* answer) {
    bool cancelled = false;
    {
        std::lock_guard guard(mutex_);
        cancelled = entry->cancelled;
        // Only the answer's write is left: its place may take the next request.
        entry->hold.reset();
    }
    // The answer is written while the request still counts as running: the session must not end (and its
    // output close) between another request's last answer and this one.
    if (!cancelled) {
        output_->write_line(answer->has_value() ? jsonrpc::result_line(id_text, **answer)
                                                : jsonrpc::error_line(id_text, answer->error()));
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

/// Reads the input on the runtime itself, so a request starts on the thread that saw its line. False
/// when the descriptor cannot be used that way (the caller then reads on a thread of its own).
asio::awaitable<bool> read_on_runtime(std::shared_ptr<Session> session, int input_fd) {
    const int flags = ::fcntl(input_fd, F_GETFL);
    asio::posix::stream_descriptor input(co_await asio::this_coro::executor);
    boost::system::error_code error;
    input.assign(input_fd, error);
    if (error || flags < 0) {
        if (!error) (void)input.release();
        co_return false;
    }
    // A regular file or /dev/null cannot be waited on; Asio then reads it directly, which never blocks.
    std::string pending;
    std::array<char, 65536> buffer;
    bool keep_going = true;
    while (keep_going) {
        auto [read_error, n] =
            co_await input.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (n > 0) keep_going = session->feed(pending, buffer.data(), n);
        if (read_error) break;
    }
    // The descriptor is the caller's: left open, and blocking again if it was (the open file may be
    // shared with other processes, a terminal for one).
    (void)input.release();
    (void)::fcntl(input_fd, F_SETFL, flags);
    session->input_closed(pending, keep_going);
    co_return true;
}

}  // namespace

asio::awaitable<SessionEnd> serve_session(asio::any_io_executor executor, int input_fd,
                                          std::shared_ptr<LineWriter> output, RequestHandler handler,
                                          CallPlacer placer) {
    auto session =
        std::make_shared<Session>(executor, std::move(output), std::move(handler), std::move(placer));
    std::thread reader;
    if (!co_await read_on_runtime(session, input_fd)) {
        reader = std::thread([session, input_fd] { session->read_input(input_fd); });
    }
    boost::system::error_code ignored;
    co_await session->done().async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    if (reader.joinable()) reader.join();
    co_return session->end();
}

}  // namespace cw::mcp
