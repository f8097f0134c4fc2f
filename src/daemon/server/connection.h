#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/server/connection_set.h"
#include "daemon/server/listener_stop.h"
#include "daemon/server/peer_identity.h"
#include "daemon/server/server_state.h"
#include "ipc/frame_io.h"

namespace cw::daemon {

/// Where the server's one-line diagnostics go (each line already starts with "cinderwickd: ").
using DiagnosticSink = std::function<void(std::string_view line)>;

/// Writes the line and a line break to standard error.
void stderr_diagnostic(std::string_view line);

/// How long a client may keep its connection without a request in flight.
struct ConnectionDeadlines {
    /// From the first byte of a frame to the whole frame.
    std::chrono::milliseconds frame{10'000};
    /// Between frames: from the connect or the last reply to the next frame's first byte.
    std::chrono::milliseconds idle{60'000};
    /// From the first byte of a reply to its last one taken by the client: a client that does not read
    /// its reply does not keep its connection.
    std::chrono::milliseconds reply{10'000};
    /// A connection in the reserve (see `ConnectionSlot::in_reserve`): for its frame from the connect
    /// on, and for its reply.
    std::chrono::milliseconds reserve{2'000};
};

/// Serves one accepted connection until the client closes, the stop signal is seen (only while idle
/// or reading: a dispatch or a reply in progress runs to its end), a deadline passes (only while idle
/// or reading, closed without a reply), the listener evicts it (only while idle; a request whose bytes
/// arrive with the eviction is still answered, then the connection ends), a frame fails (answered once
/// with correlation id 0, then closed) or a reply cannot be written (one diagnostic line). Requests of
/// one connection are handled one at a time, in order; `slot`, when given, hears when each starts (its
/// first byte) and ends (its reply, with nothing more buffered). A reply not taken by the client within
/// the reply deadline ends the connection (one diagnostic line). A connection in the reserve answers
/// one `health` and ends; any other request there waits for a slot under the cap (or for the client
/// to go) before it is served, and the connection then goes on as any other. The socket is closed when
/// the task ends.
boost::asio::awaitable<void> handle_connection(cw::ipc::FrameSocket socket,
                                               std::shared_ptr<ServerState> state, ListenerStopReceiver stop,
                                               PeerIdentity peer, DiagnosticSink diagnostics,
                                               ConnectionDeadlines deadlines = {},
                                               std::shared_ptr<ConnectionSlot> slot = nullptr);

}  // namespace cw::daemon
