#pragma once

// `session list`: every daemon session under the data root with its pid, a state word, the idle time
// its daemon reports and its recorded endpoint. Reads files, tests pids and sends health probes; it
// never starts, stops or changes a daemon.

#include <iosfwd>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/system.h"
#include "supervisor/locations.h"
#include "supervisor/sessions.h"

namespace cw::cli {

/// One row of the listing.
struct SessionProbe {
    std::string token;
    std::string pid;
    std::string state;  ///< "alive", "unresponsive" or "stale"
    std::string idle;   ///< "<n>s", "?" or "-"
    std::string endpoint;

    friend bool operator==(const SessionProbe&, const SessionProbe&) = default;
};

/// The check the session commands list with: the pid runs the daemon image.
supervisor::SessionCheck daemon_image_check(platform::System& system = platform::real_system());

/// One health probe and its row.
boost::asio::awaitable<SessionProbe> probe_session(std::string token, std::string pid, std::string endpoint,
                                                   supervisor::EndpointKind kind);

/// The stale rows first (no probe is sent for them), then the probed rows, each in list order. The
/// probes run concurrently on the caller's executor.
boost::asio::awaitable<std::vector<SessionProbe>> probe_sessions(
    std::vector<supervisor::SessionEntry> entries);

/// The header and one line per row, padded by characters and never truncated.
std::string render_session_table(const std::vector<SessionProbe>& rows);

/// The listing on `out`: 0, or 2 when the runtime cannot be built (1 when `out` refuses the table).
int cmd_session_list(std::ostream& out, platform::System& system = platform::real_system());
/// The `session list` arm: the listing on standard output.
int cmd_session_list();

}  // namespace cw::cli
