#include "daemon/server/connection.h"

#include <poll.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/server/dispatcher.h"

namespace cw::daemon {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read ahead in one receive: a small frame and whatever was pipelined behind it arrive in one
// call. A larger frame gets a buffer of its own and only its own bytes are read into it.
constexpr std::size_t kReadAhead = 4096;

// A connection's read-ahead block, recycled through a small cache of the thread that frees it. A
// fresh 4 KiB block per connection made the allocator grow and trim its heap at every few connections
// (madvise, with a TLB shootdown on every core) once clients connect per request.
class ReadAheadBuffer {
  public:
    ReadAheadBuffer() : block_(take()) {}
    ReadAheadBuffer(const ReadAheadBuffer&) = delete;
    ReadAheadBuffer& operator=(const ReadAheadBuffer&) = delete;
    ~ReadAheadBuffer() {
        auto& kept = cache();
        if (kept.size() < kKept) kept.push_back(std::move(block_));
    }

    char* data() { return block_.get(); }
    static constexpr std::size_t size() { return kReadAhead; }

  private:
    // Per thread; the cap bounds what the cache holds however the blocks wander between threads.
    static constexpr std::size_t kKept = 16;
    using Block = std::unique_ptr<char[]>;

    static std::vector<Block>& cache() {
        thread_local std::vector<Block> kept;
        return kept;
    }
    static Block take() {
        auto& kept = cache();
        if (kept.empty()) return std::make_unique_for_overwrite<char[]>(kReadAhead);
        Block block = std::move(kept.back());
        kept.pop_back();
        return block;
    }

    Block block_;
};

// Everything the connection's handlers touch. The coroutines, the hooks and the completion handlers
// all run on the connection's strand, so none of it is ever touched concurrently.
struct Connection {
    Connection(cw::ipc::FrameSocket s, std::shared_ptr<ServerState> st, ListenerStopReceiver sp,
               PeerIdentity p, DiagnosticSink d, ConnectionDeadlines dl, std::shared_ptr<ConnectionSlot> sl)
        : socket(std::move(s)),
          timer(socket.get_executor()),
          state(std::move(st)),
          stop(std::move(sp)),
          peer(std::move(p)),
          diagnostics(std::move(d)),
          deadlines(dl),
          slot(std::move(sl)) {}

    cw::ipc::FrameSocket socket;
    // One deadline timer for the connection's life, armed only when a wait for bytes needs it and
    // moved only to an earlier instant; a firing that finds a later deadline re-arms it.
    asio::steady_timer timer;
    std::shared_ptr<ServerState> state;
    ListenerStopReceiver stop;
    PeerIdentity peer;
    DiagnosticSink diagnostics;
    ConnectionDeadlines deadlines;
    std::shared_ptr<ConnectionSlot> slot;

    // Ends the pending wait for bytes, and only that.
    asio::cancellation_signal read_cancel;
    // Bound to the serving task: a request sees it as its own cancellation state.
    asio::cancellation_signal request_cancel;

    bool reading = false;      // a wait for bytes is pending
    Clock::time_point due{};   // when that wait gives up
    bool timer_armed = false;  // a timer wait is pending, for `timer_expiry`
    Clock::time_point timer_expiry{};
    std::uint64_t timer_id = 0;  // which timer wait counts; an older one finds another number
    bool expired = false;
    bool watching = false;    // the hang-up watch is pending
    bool hung_up = false;     // the peer closed both directions (HUP) or the socket failed (ERR)
    bool in_request = false;  // between the dispatch and its reply
    bool cancelled = false;   // the connection's own cancellation arrived

    ReadAheadBuffer ahead;
    std::size_t ahead_begin = 0;
    std::size_t ahead_end = 0;

    /// Told to end: the stop, the deadline or the connection's own cancellation (an eviction only ends a
    /// connection that has no request on its way, see `fill`).
    bool told_to_end() const { return stop.stopped() || expired || cancelled; }
    bool ended() const { return told_to_end() || (slot && slot->evicted()); }
    std::size_t buffered() const { return ahead_end - ahead_begin; }
    void wake_reader() {
        if (reading) read_cancel.emit(asio::cancellation_type::terminal);
    }
};

void arm_timer(const std::shared_ptr<Connection>& connection, Clock::time_point at) {
    Connection& c = *connection;
    c.timer_armed = true;
    c.timer_expiry = at;
    const std::uint64_t id = ++c.timer_id;
    c.timer.expires_at(at);
    c.timer.async_wait([weak = std::weak_ptr<Connection>(connection), id](boost::system::error_code error) {
        auto live = weak.lock();
        if (error || !live || live->timer_id != id) return;
        live->timer_armed = false;
        if (!live->reading) return;  // the next wait arms it again
        if (Clock::now() < live->due) {
            arm_timer(live, live->due);
            return;
        }
        live->expired = true;
        live->wake_reader();
    });
}

void watch_deadline(const std::shared_ptr<Connection>& connection, Clock::time_point due) {
    connection->due = due;
    if (!connection->timer_armed || connection->timer_expiry > due) arm_timer(connection, due);
}

// The hang-up watch stays pending from the first request to the end of the connection, so a request
// costs no extra wait or cancellation. Reads are synchronous attempts on the non-blocking socket (a
// pending wait of this kind would turn every asynchronous read into a trip through the reactor).
void watch_hang_up(const std::shared_ptr<Connection>& connection) {
    connection->watching = true;
    connection->socket.async_wait(
        cw::ipc::FrameSocket::wait_error,
        [weak = std::weak_ptr<Connection>(connection)](boost::system::error_code error) {
            auto live = weak.lock();
            if (error || !live) return;
            live->watching = false;
            // The reactor can hand this wait an event of the descriptor a closed connection left
            // behind; only a hang-up or an error that the socket shows now counts.
            pollfd now{live->socket.native_handle(), 0, 0};
            if (::poll(&now, 1, 0) != 1 || (now.revents & (POLLHUP | POLLERR)) == 0) {
                if (!live->ended()) watch_hang_up(live);
                return;
            }
            live->hung_up = true;
            if (live->in_request) live->request_cancel.emit(asio::cancellation_type::terminal);
        });
}

/// What a fill of the read buffer found.
enum class Fill { Bytes, Ended, Failed };

struct FillResult {
    Fill outcome = Fill::Ended;
    std::size_t bytes = 0;
    boost::system::error_code error;
};

/// Reads what the socket has into `into`, waiting when it has nothing. `idle` picks the deadline of
/// the first wait: the idle one between frames, else the frame one; `due` keeps it across calls.
asio::awaitable<FillResult> fill(std::shared_ptr<Connection> connection, asio::mutable_buffer into,
                                 std::optional<Clock::time_point>& due, bool idle) {
    Connection& c = *connection;
    for (;;) {
        boost::system::error_code error;
        const std::size_t n = c.socket.read_some(into, error);
        if (!error) co_return FillResult{Fill::Bytes, n, {}};
        if (error != asio::error::would_block && error != asio::error::try_again) {
            co_return FillResult{Fill::Failed, 0, error};
        }
        if (!due) due = Clock::now() + (idle ? c.deadlines.idle : c.deadlines.frame);
        watch_deadline(connection, *due);
        c.reading = true;
        boost::system::error_code wait_error;
        co_await c.socket.async_wait(
            cw::ipc::FrameSocket::wait_read,
            asio::bind_cancellation_slot(c.read_cancel.slot(),
                                         asio::redirect_error(asio::use_awaitable, wait_error)));
        c.reading = false;
        // Stop and the deadline have priority over bytes that arrived with them.
        if (c.told_to_end()) co_return FillResult{};
        if (c.slot && c.slot->evicted()) {
            // Evicted as idle, but a request may have come in meanwhile: it is served, not dropped.
            const std::size_t n = c.socket.read_some(into, error);
            if (!error && n > 0) co_return FillResult{Fill::Bytes, n, {}};
            co_return FillResult{};
        }
    }
}

/// The next request frame, from the read-ahead and the socket; nothing when the connection must end
/// without a word (stop, eviction, a deadline, or the stream ended inside the length prefix).
asio::awaitable<std::optional<cw::ipc::RequestRead>> next_frame(std::shared_ptr<Connection> connection) {
    Connection& c = *connection;
    // Between frames the client has the idle deadline; from its first byte on, the frame deadline.
    std::optional<Clock::time_point> due;
    const auto compact = [&c] {
        if (c.ahead_begin == 0) return;
        std::memmove(c.ahead.data(), c.ahead.data() + c.ahead_begin, c.buffered());
        c.ahead_end -= c.ahead_begin;
        c.ahead_begin = 0;
    };
    const auto fill_ahead = [&](bool idle) {
        compact();
        return fill(connection, asio::buffer(c.ahead.data() + c.ahead_end, c.ahead.size() - c.ahead_end), due,
                    idle);
    };

    while (c.buffered() < cw::ipc::kFramePrefixBytes) {
        const bool idle = c.buffered() == 0;
        FillResult got = co_await fill_ahead(idle);
        if (got.outcome == Fill::Ended) co_return std::nullopt;
        if (got.outcome == Fill::Failed) {
            if (got.error == asio::error::eof) co_return cw::ipc::RequestRead{cw::ipc::ReadClosed{}};
            co_return cw::ipc::RequestRead{cw::ipc::IpcError{
                cw::ipc::IpcErrorCode::Internal, "read length: " + cw::ipc::io_error_text(got.error)}};
        }
        if (idle && got.bytes > 0) {
            due.reset();  // the frame's own deadline starts with its first byte
            // From its first byte on a request is on its way: the connection is no longer idle.
            if (c.slot) (void)c.slot->begin_request();
        }
        c.ahead_end += got.bytes;
    }

    const std::uint32_t length =
        cw::ipc::read_frame_length(reinterpret_cast<const unsigned char*>(c.ahead.data() + c.ahead_begin));
    if (length > cw::ipc::MAX_FRAME_BYTES) co_return cw::ipc::RequestRead{cw::ipc::frame_too_large(length)};
    const auto payload_failure = [](const boost::system::error_code& error) {
        return cw::ipc::RequestRead{cw::ipc::IpcError{cw::ipc::IpcErrorCode::Internal,
                                                      "read payload: " + cw::ipc::io_error_text(error)}};
    };

    const std::size_t whole = cw::ipc::kFramePrefixBytes + length;
    if (whole <= c.ahead.size()) {
        while (c.buffered() < whole) {
            FillResult got = co_await fill_ahead(false);
            if (got.outcome == Fill::Ended) co_return std::nullopt;
            if (got.outcome == Fill::Failed) co_return payload_failure(got.error);
            c.ahead_end += got.bytes;
        }
        const std::string_view payload(c.ahead.data() + c.ahead_begin + cw::ipc::kFramePrefixBytes, length);
        c.ahead_begin += whole;
        co_return cw::ipc::decode_request_payload(payload);
    }

    // A large frame: what was read ahead starts its payload, the rest is read into it directly.
    std::string payload(length, '\0');
    c.ahead_begin += cw::ipc::kFramePrefixBytes;
    std::size_t done = std::min<std::size_t>(c.buffered(), length);
    std::memcpy(payload.data(), c.ahead.data() + c.ahead_begin, done);
    c.ahead_begin += done;
    while (done < length) {
        FillResult got =
            co_await fill(connection, asio::buffer(payload.data() + done, length - done), due, false);
        if (got.outcome == Fill::Ended) co_return std::nullopt;
        if (got.outcome == Fill::Failed) co_return payload_failure(got.error);
        done += got.bytes;
    }
    co_return cw::ipc::decode_request_payload(payload);
}

/// The connection's loop. It runs as a task of its own whose cancellation slot is `request_cancel`, so
/// a request awaited here sees a hang-up or the connection's cancellation as its own and ends its own
/// way (its cancelled answer, its audit row) instead of throwing at its next co_await.
asio::awaitable<void> serve(std::shared_ptr<Connection> connection) {
    co_await asio::this_coro::throw_if_cancelled(false);
    Connection& c = *connection;
    for (;;) {
        if (c.ended()) co_return;
        std::optional<cw::ipc::RequestRead> read = co_await next_frame(connection);
        if (!read || c.told_to_end()) co_return;

        if (std::holds_alternative<cw::ipc::ReadClosed>(*read)) co_return;
        if (auto* failure = std::get_if<cw::ipc::IpcError>(&*read)) {
            // The stream position is unknown now: answer once and close.
            cw::ipc::ResponseEnvelope reply{0, std::unexpected(std::move(*failure))};
            (void)co_await cw::ipc::write_response_frame(c.socket, reply);
            co_return;
        }

        // A hang-up (HUP/ERR) while the request runs cancels it: a long pull or wait then ends
        // unanswered and commits nothing. A pipelined next frame or a client that only shut its
        // sending side is no hang-up and still gets its answer.
        if (!c.watching && !c.hung_up) watch_hang_up(connection);
        c.in_request = true;
        // A hang-up seen before the request started reaches it at its first wait.
        if (c.hung_up) c.request_cancel.emit(asio::cancellation_type::terminal);
        auto dispatched = dispatch(c.state, std::move(std::get<cw::ipc::RequestEnvelope>(*read)), c.peer);
        auto reply = co_await std::move(dispatched);
        c.in_request = false;
        if (c.hung_up || c.cancelled) co_return;  // nobody to answer, or told to end

        auto written = co_await cw::ipc::write_response_frame(c.socket, reply);
        if (!written) {
            if (c.diagnostics && !c.cancelled)
                c.diagnostics("cinderwickd: pipe connection error: " + written.error());
            co_return;
        }
        // Idle again unless the next frame has begun; an evicted connection ends after its reply.
        if (c.slot && c.buffered() == 0) c.slot->end_request();
    }
}

}  // namespace

void stderr_diagnostic(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

boost::asio::awaitable<void> handle_connection(cw::ipc::FrameSocket socket,
                                               std::shared_ptr<ServerState> state, ListenerStopReceiver stop,
                                               PeerIdentity peer, DiagnosticSink diagnostics,
                                               ConnectionDeadlines deadlines,
                                               std::shared_ptr<ConnectionSlot> slot) {
    auto executor = socket.get_executor();
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    auto connection =
        std::make_shared<Connection>(std::move(socket), std::move(state), std::move(stop), std::move(peer),
                                     std::move(diagnostics), deadlines, std::move(slot));

    // A raised stop or an eviction ends a pending wait for bytes (idle or mid-frame); a dispatch or a
    // reply write in progress is left to finish.
    const auto wake = [weak = std::weak_ptr<Connection>(connection)] {
        if (auto live = weak.lock()) live->wake_reader();
    };
    auto hook = connection->stop.on_change(executor, wake);
    if (connection->slot) connection->slot->on_evict([executor, wake] { asio::post(executor, wake); });

    // The connection's own cancellation ends a wait for bytes and reaches a running request.
    asio::cancellation_slot outer = (co_await asio::this_coro::cancellation_state).slot();
    if (outer.is_connected()) {
        outer.assign([weak = std::weak_ptr<Connection>(connection)](asio::cancellation_type type) {
            auto live = weak.lock();
            if (!live) return;
            live->cancelled = true;
            live->wake_reader();
            live->request_cancel.emit(type);
        });
    }
    // However the task ends, the set stops looking at the socket before it is closed.
    struct ForgetSocket {
        std::shared_ptr<ConnectionSlot> slot;
        ~ForgetSocket() {
            if (slot) slot->forget_socket();
        }
    } forget{connection->slot};
    auto serving =
        asio::co_spawn(executor, serve(connection),
                       asio::bind_cancellation_slot(connection->request_cancel.slot(), asio::use_awaitable));
    co_await std::move(serving);
    if (outer.is_connected()) outer.clear();
}

}  // namespace cw::daemon
