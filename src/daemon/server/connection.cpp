#include "daemon/server/connection.h"

#include <cstdio>

#include "daemon/server/dispatcher.h"

namespace cw::daemon {

void stderr_diagnostic(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

boost::asio::awaitable<void> handle_connection(cw::ipc::FrameSocket socket,
                                               std::shared_ptr<ServerState> state, ListenerStopReceiver stop,
                                               PeerIdentity peer, DiagnosticSink diagnostics) {
    // A raised stop cancels a pending read (idle or mid-frame) through a hook on the connection's
    // strand; a dispatch or a reply write in progress is left to finish. Hook and coroutine share the
    // strand, so `reading` and the socket are never touched concurrently.
    struct Reader {
        explicit Reader(cw::ipc::FrameSocket s) : socket(std::move(s)) {}
        cw::ipc::FrameSocket socket;
        bool reading = false;
    };
    auto reader = std::make_shared<Reader>(std::move(socket));
    auto hook = stop.on_change(reader->socket.get_executor(), [weak = std::weak_ptr<Reader>(reader)] {
        auto live = weak.lock();
        if (!live || !live->reading) return;
        boost::system::error_code ignored;
        live->socket.cancel(ignored);
    });

    for (;;) {
        if (stop.stopped()) co_return;
        reader->reading = true;
        cw::ipc::RequestRead read = co_await cw::ipc::read_request(reader->socket);
        reader->reading = false;
        // The stop signal has priority: a frame that arrived together with it is not served.
        if (stop.stopped()) co_return;

        if (std::holds_alternative<cw::ipc::ReadClosed>(read)) co_return;
        if (auto* failure = std::get_if<cw::ipc::IpcError>(&read)) {
            // The stream position is unknown now: answer once and close.
            cw::ipc::ResponseEnvelope reply{0, std::unexpected(std::move(*failure))};
            (void)co_await cw::ipc::write_response_frame(reader->socket, reply);
            co_return;
        }

        auto reply = co_await dispatch(state, std::move(std::get<cw::ipc::RequestEnvelope>(read)), peer);
        auto written = co_await cw::ipc::write_response_frame(reader->socket, reply);
        if (!written) {
            if (diagnostics) diagnostics("cinderwickd: pipe connection error: " + written.error());
            co_return;
        }
    }
}

}  // namespace cw::daemon
