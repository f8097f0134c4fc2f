#include "daemon/server/connection.h"

#include <poll.h>

#include <cstdio>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/server/dispatcher.h"

namespace cw::daemon {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

using Clock = std::chrono::steady_clock;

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
    /// The deadlines a connection admitted into the reserve takes once it has a slot under the cap.
    std::optional<ConnectionDeadlines> promoted_deadlines;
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

    cw::ipc::FrameReader reader;

    /// Told to end: the stop, the deadline or the connection's own cancellation (an eviction only ends a
    /// connection that has no request on its way, see `ConnectionSource`).
    bool told_to_end() const { return stop.stopped() || expired || cancelled; }
    bool ended() const { return told_to_end() || (slot && slot->evicted()); }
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

/// The connection's bytes for its reader: what the socket has, waiting when it has nothing. The wait
/// gives up (a read that ended) at the stop, the deadline, the connection's cancellation or an
/// eviction. A source serves one frame: between frames the client has the idle deadline, from the
/// frame's first byte on the frame deadline.
class ConnectionSource final : public cw::ipc::FrameSource {
  public:
    explicit ConnectionSource(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

    asio::awaitable<cw::ipc::Fill> fill(asio::mutable_buffer into, bool between_frames) override {
        Connection& c = *connection_;
        for (;;) {
            boost::system::error_code error;
            const std::size_t n = c.socket.read_some(into, error);
            if (!error) co_return got(n, between_frames);
            if (error != asio::error::would_block && error != asio::error::try_again) {
                co_return cw::ipc::Fill::failed(error);
            }
            if (!due_) due_ = Clock::now() + (between_frames ? c.deadlines.idle : c.deadlines.frame);
            watch_deadline(connection_, *due_);
            c.reading = true;
            boost::system::error_code wait_error;
            co_await c.socket.async_wait(
                cw::ipc::FrameSocket::wait_read,
                asio::bind_cancellation_slot(c.read_cancel.slot(),
                                             asio::redirect_error(asio::use_awaitable, wait_error)));
            c.reading = false;
            // Stop and the deadline have priority over bytes that arrived with them.
            if (c.told_to_end()) co_return cw::ipc::Fill::ended();
            if (c.slot && c.slot->evicted()) {
                // Evicted as idle, but a request may have come in meanwhile: it is served, not dropped.
                const std::size_t late = c.socket.read_some(into, error);
                if (!error && late > 0) co_return got(late, between_frames);
                co_return cw::ipc::Fill::ended();
            }
        }
    }

  private:
    cw::ipc::Fill got(std::size_t n, bool between_frames) {
        if (between_frames) {
            due_.reset();  // the frame's own deadline starts with its first byte
            // From its first byte on a request is on its way: the connection is no longer idle.
            if (connection_->slot) (void)connection_->slot->begin_request();
        }
        return cw::ipc::Fill::got(n);
    }

    std::shared_ptr<Connection> connection_;
    std::optional<Clock::time_point> due_;
};

/// Writes the reply within `limit`; past it the write is abandoned and the connection is to end.
asio::awaitable<std::expected<void, std::string>> write_reply(Connection& c,
                                                              const cw::ipc::ResponseEnvelope& reply,
                                                              std::chrono::milliseconds limit) {
    asio::steady_timer deadline(c.socket.get_executor(), limit);
    boost::system::error_code ignored;
    auto raced = co_await (cw::ipc::write_response_frame(c.socket, reply) ||
                           deadline.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
    if (raced.index() == 1) {
        co_return std::unexpected(
            fmt::format("the client did not take its reply within {}ms", limit.count()));
    }
    co_return std::move(std::get<0>(raced));
}

/// A request that came in through the reserve and is not a short one waits, as it would have in the
/// backlog, until a slot under the cap is free (or can be freed by evicting an idle connection); false
/// when the client went or the connection was told to end meanwhile.
asio::awaitable<bool> wait_for_slot(const std::shared_ptr<Connection>& connection) {
    Connection& c = *connection;
    if (!c.watching && !c.hung_up) watch_hang_up(connection);
    asio::steady_timer look_again(c.socket.get_executor());
    for (;;) {
        if (c.told_to_end() || c.hung_up) co_return false;
        const auto seen = c.slot->changes().version();
        if (c.slot->promote()) {
            if (c.promoted_deadlines) c.deadlines = *c.promoted_deadlines;
            co_return true;
        }
        // An idle connection turns evictable only when its grace ends, which no signal announces.
        look_again.expires_after(std::chrono::milliseconds(250));
        boost::system::error_code ignored;
        co_await (c.slot->changes().wait_change(seen) ||
                  look_again.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
    }
}

/// The connection's loop. It runs as a task of its own whose cancellation slot is `request_cancel`, so
/// a request awaited here sees a hang-up or the connection's cancellation as its own and ends its own
/// way (its cancelled answer, its audit row) instead of throwing at its next co_await.
asio::awaitable<void> serve(std::shared_ptr<Connection> connection) {
    co_await asio::this_coro::throw_if_cancelled(false);
    Connection& c = *connection;
    for (;;) {
        if (c.ended()) co_return;
        ConnectionSource source(connection);
        std::optional<cw::ipc::RequestRead> read = cw::ipc::request_of(co_await c.reader.next(source));
        if (!read || c.told_to_end()) co_return;

        if (std::holds_alternative<cw::ipc::ReadClosed>(*read)) co_return;
        if (auto* failure = std::get_if<cw::ipc::IpcError>(&*read)) {
            // The stream position is unknown now: answer once and close.
            cw::ipc::ResponseEnvelope reply{0, std::unexpected(std::move(*failure))};
            (void)co_await write_reply(c, reply, c.deadlines.reply);
            co_return;
        }

        // The reserve serves a health probe at once, and nothing else before a slot is free.
        const bool short_only = c.slot && c.slot->in_reserve();
        if (short_only &&
            std::get<cw::ipc::RequestEnvelope>(*read).request.method() != cw::ipc::Method::health) {
            if (!co_await wait_for_slot(connection)) co_return;
        }
        const bool one_request = c.slot && c.slot->in_reserve();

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

        auto written = co_await write_reply(c, reply, one_request ? c.deadlines.reserve : c.deadlines.reply);
        if (!written) {
            if (c.diagnostics && !c.cancelled)
                c.diagnostics("cinderwickd: pipe connection error: " + written.error());
            co_return;
        }
        if (one_request) co_return;
        // Idle again unless the next frame has begun; an evicted connection ends after its reply.
        if (c.slot && c.reader.buffered() == 0) c.slot->end_request();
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
    // A connection in the reserve has a short while for its one request, from the connect on.
    const ConnectionDeadlines regular = deadlines;
    const bool in_reserve = slot && slot->in_reserve();
    if (in_reserve) deadlines.idle = deadlines.frame = deadlines.reserve;
    auto connection =
        std::make_shared<Connection>(std::move(socket), std::move(state), std::move(stop), std::move(peer),
                                     std::move(diagnostics), deadlines, std::move(slot));
    if (in_reserve) connection->promoted_deadlines = regular;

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
