#pragma once

// `status`: where this user's (or session's) daemon should be and whether it answers. Only the
// supervisor's health probe and the pid file; no request, never a start.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "supervisor/ensure.h"
#include "supervisor/pidfile.h"

namespace cw::cli {

/// What the report shows.
struct StatusReport {
    std::string endpoint;  ///< the text the pid file records
    bool running = false;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> daemon_version;  ///< only with a pid from the pid file
    std::filesystem::path log_path;
    std::filesystem::path state_dir;
    std::optional<std::string> socket;  ///< the socket a pipe name stands for, shown beside it
};

/// The probe with spawning off (both arguments must outlive the call) and a 1-second bind time-out.
boost::asio::awaitable<supervisor::EnsureOutcome> probe_status(const supervisor::EndpointKind& endpoint,
                                                               const std::filesystem::path& state_dir);

/// The pid and version to show for a daemon that answers: the outcome's pid, else the pid file's when it
/// names a live process serving exactly `endpoint`.
void settle_pid(StatusReport& report, const supervisor::EnsureOutcome& outcome,
                const std::optional<supervisor::RunningDaemon>& pidfile);

/// The report's seven or eight lines.
std::string render_status(const StatusReport& report);

/// The command: 0 when a daemon answers, 1 when none does, 2 when the runtime cannot be built.
int cmd_status();

}  // namespace cw::cli
