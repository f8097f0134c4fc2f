#include "daemon/server/connection.h"

#include <cstdio>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/server/dispatcher.h"

namespace cw::daemon {

namespace asio = boost::asio;

namespace {

// A cancelled request ends its handler's own way (its cancelled answer, its audit row) rather than
// throwing at its next co_await.
asio::awaitable<cw::ipc::ResponseEnvelope> run_request(std::shared_ptr<ServerState> state,
                                                       std::shared_ptr<cw::ipc::RequestEnvelope> envelope,
                                                       PeerIdentity peer) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto reply = co_await dispatch(std::move(state), std::move(*envelope), std::move(peer));
    co_return reply;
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
    // A raised stop or an eviction cancels a pending read (idle or mid-frame) through a hook on the
    // connection's strand; a dispatch or a reply write in progress is left to finish. Hook and
    // coroutine share the strand, so `reading` and the socket are never touched concurrently.
    struct Reader {
        explicit Reader(cw::ipc::FrameSocket s) : socket(std::move(s)) {}
        cw::ipc::FrameSocket socket;
        bool reading = false;
        // Which armed deadline may still cancel the read; a stale expiry finds another number.
        std::uint64_t deadline_id = 0;
        bool expired = false;
        // Which request the hang-up watch belongs to; a late completion finds another number.
        std::uint64_t request_id = 0;
        bool hung_up = false;
    };
    auto reader = std::make_shared<Reader>(std::move(socket));
    auto executor = reader->socket.get_executor();
    auto wake = [weak = std::weak_ptr<Reader>(reader)] {
        auto live = weak.lock();
        if (!live || !live->reading) return;
        boost::system::error_code ignored;
        live->socket.cancel(ignored);
    };
    auto hook = stop.on_change(executor, wake);
    if (slot) slot->on_evict([executor, wake] { asio::post(executor, wake); });
    const auto ended = [&] { return stop.stopped() || (slot && slot->evicted()); };
    asio::steady_timer deadline(executor);
    // The timer's handler runs on the connection's strand, like the coroutine.
    const auto arm = [&](std::chrono::milliseconds limit) {
        const std::uint64_t id = ++reader->deadline_id;
        deadline.expires_after(limit);
        deadline.async_wait([weak = std::weak_ptr<Reader>(reader), id](boost::system::error_code error) {
            auto live = weak.lock();
            if (error || !live || live->deadline_id != id || !live->reading) return;
            live->expired = true;
            boost::system::error_code ignored;
            live->socket.cancel(ignored);
        });
    };

    for (;;) {
        if (ended()) co_return;
        reader->reading = true;
        boost::system::error_code wait_error;
        // Between frames the client has the idle deadline; from its first byte on, the frame deadline.
        const std::size_t buffered = reader->socket.available(wait_error);
        if (!wait_error && buffered == 0) {
            arm(deadlines.idle);
            co_await reader->socket.async_wait(cw::ipc::FrameSocket::wait_read,
                                               asio::redirect_error(asio::use_awaitable, wait_error));
            // Stop and eviction have priority over a frame that arrived with them.
            if (ended() || reader->expired) co_return;
        }
        arm(deadlines.frame);
        cw::ipc::RequestRead read = co_await cw::ipc::read_request(reader->socket);
        reader->reading = false;
        ++reader->deadline_id;
        deadline.cancel();
        if (ended() || reader->expired) co_return;

        if (std::holds_alternative<cw::ipc::ReadClosed>(read)) co_return;
        if (auto* failure = std::get_if<cw::ipc::IpcError>(&read)) {
            // The stream position is unknown now: answer once and close.
            cw::ipc::ResponseEnvelope reply{0, std::unexpected(std::move(*failure))};
            (void)co_await cw::ipc::write_response_frame(reader->socket, reply);
            co_return;
        }

        // An eviction decided before this point wins: the request is not served.
        if (slot && !slot->begin_request()) co_return;

        // The request runs as a child with its own cancellation, which two things emit: the client
        // hanging up while it runs (a long pull or wait then ends unanswered and commits nothing), and
        // the connection's own cancellation. Only a hang-up (HUP/ERR, seen through wait_error) counts:
        // a pipelined next frame or a client that only shut its sending side still gets its answer.
        auto request_cancel = std::make_shared<asio::cancellation_signal>();
        const std::uint64_t request_id = ++reader->request_id;
        reader->socket.async_wait(cw::ipc::FrameSocket::wait_error,
                                  [weak = std::weak_ptr<Reader>(reader), request_id,
                                   request_cancel](boost::system::error_code error) {
                                      auto live = weak.lock();
                                      if (error || !live || live->request_id != request_id) return;
                                      live->hung_up = true;
                                      request_cancel->emit(asio::cancellation_type::terminal);
                                  });
        asio::cancellation_slot outer = (co_await asio::this_coro::cancellation_state).slot();
        if (outer.is_connected()) {
            outer.assign([request_cancel](asio::cancellation_type type) { request_cancel->emit(type); });
        }
        auto request =
            std::make_shared<cw::ipc::RequestEnvelope>(std::move(std::get<cw::ipc::RequestEnvelope>(read)));
        auto running =
            asio::co_spawn(executor, run_request(state, std::move(request), peer),
                           asio::bind_cancellation_slot(request_cancel->slot(), asio::use_awaitable));
        auto reply = co_await std::move(running);
        if (outer.is_connected()) outer.clear();
        ++reader->request_id;
        boost::system::error_code ignored;
        reader->socket.cancel(ignored);  // only the hang-up watch is pending here
        if (reader->hung_up) co_return;  // nobody to answer
        const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        if (cancelled != asio::cancellation_type::none) co_return;

        auto written = co_await cw::ipc::write_response_frame(reader->socket, reply);
        if (!written) {
            if (diagnostics) diagnostics("cinderwickd: pipe connection error: " + written.error());
            co_return;
        }
        if (slot) slot->end_request();
    }
}

}  // namespace cw::daemon
