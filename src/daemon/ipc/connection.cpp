/*
 * Serves one client connection. Each request frame read is raced against the listener's stop. A
 * frame is dispatched and its reply written, then the loop repeats. The connection ends on stop,
 * on a close, or after one error reply to an unreadable frame. A failed reply write also ends it
 * and is passed to the diagnostic sink.
 */
#include "daemon/ipc/connection.h"

#include <cstdio>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "daemon/ipc/server.h"

namespace cw::daemon::ipc {

using namespace boost::asio::experimental::awaitable_operators;

// Writes `line` plus a newline to stderr in one fwrite and flushes.
void stderr_diagnostic(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

boost::asio::awaitable<void> handle_connection(cw::ipc::FrameSocket socket, ServerStart server_start,
                                               std::shared_ptr<ServerState> state, ListenerStopReceiver stop,
                                               PeerIdentity peer, DiagnosticSink diagnostics) {
    for (;;) {
        if (stop.stopped()) co_return;
        // The `||` operator gives a variant: index 0 when the stop signal changed, 1 when a
        // request was read; the other operation is cancelled.
        auto outcome = co_await (stop.wait_change() || cw::ipc::read_request(socket));
        // The stop signal has priority: a frame that arrived together with it is not served.
        if (stop.stopped()) co_return;
        // The stop signal changed without being stopped, so the read starts again.
        if (outcome.index() == 0) continue;
        cw::ipc::RequestRead read = std::move(std::get<1>(outcome));

        if (std::holds_alternative<cw::ipc::ReadClosed>(read)) co_return;
        if (auto* failure = std::get_if<cw::ipc::IpcError>(&read)) {
            // The stream position is unknown now: answer once and close.
            cw::ipc::ResponseEnvelope reply{0, std::unexpected(std::move(*failure))};
            (void)co_await cw::ipc::write_response_frame(socket, reply);
            co_return;
        }

        auto reply =
            co_await dispatch(state, std::move(std::get<cw::ipc::RequestEnvelope>(read)), peer, server_start);
        auto written = co_await cw::ipc::write_response_frame(socket, reply);
        if (!written) {
            // Without a sink the write failure ends the connection silently.
            if (diagnostics) diagnostics("cinderwickd: pipe connection error: " + written.error());
            co_return;
        }
    }
}

}  // namespace cw::daemon::ipc
