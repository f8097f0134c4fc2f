#pragma once

// The adapter's start-up: the command line, where the daemon is (endpoint, daemon program, state and
// log directories), making sure that a current daemon serves the endpoint (ensure, then the stale
// daemon replacement when one was already running), the one outcome line on standard error, and the
// session over standard input and output.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "args/command.h"
#include "args/matches.h"
#include "mcp/stdio_server.h"
#include "supervisor/ensure.h"

namespace cw::mcp {

inline constexpr std::string_view kDaemonProgram = "cinderwickd";

/// Computed before the runtime exists, in this order.
struct StartupSettings {
    std::string endpoint;
    std::filesystem::path daemon_binary;
    std::filesystem::path state_dir;
    std::filesystem::path log_dir;
    bool allow_spawn = true;
};

/// The command line: `--socket`, `--daemon-binary`, `--state-dir`, help and version.
args::Command adapter_command();

/// Spawning is off only for the value "0" exactly (null: the variable is unset).
bool spawn_allowed(const char* value);
/// The notification of a pull is on only for the value "1" exactly.
bool notify_enabled(const char* value);

/// `cinderwickd` beside the adapter's own executable when anything is there, else the bare name.
std::filesystem::path daemon_binary_beside(const std::optional<std::filesystem::path>& own_executable);

/// The settings from the parsed command line, the environment and the adapter's own path. The
/// defaults of the supervisor are computed only for the options that are absent.
StartupSettings settings_from(const args::Matches& matches,
                              const std::optional<std::filesystem::path>& own_executable,
                              const char* allow_spawn_value);

/// "cinderwick-mcp: daemon already running" and the other outcome lines, without the line feed.
std::string outcome_line(const supervisor::EnsureOutcome& outcome);

/// Ensure, and when a daemon was already running and spawning is allowed, the stale daemon check with
/// its line and, after a replacement, a second ensure. `say` gets each standard-error line.
boost::asio::awaitable<supervisor::EnsureOutcome> settle_daemon(supervisor::EnsureOptions options,
                                                                std::function<void(const std::string&)> say);

/// The whole asynchronous body: the exit status (0, or 2 when the MCP initialisation failed). Input is
/// read on the caller's executor; each request runs where `placer` puts it (empty: there too).
boost::asio::awaitable<int> async_main(StartupSettings settings, int input_fd, int output_fd,
                                       CallPlacer placer = {});

}  // namespace cw::mcp
