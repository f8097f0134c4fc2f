#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/services/environment/route.h"

namespace cw::daemon::environment {

/// The runner socket inside the distribution as Windows programs see it, or the text of why it was not
/// found. Runs `lookup.program -d DISTRO -- bash -lc whoami` with the session passed through WSLENV; the
/// child is killed when it outlasts `lookup.time_limit`. Nothing blocks the calling thread.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> wsl_runner_socket(
    std::string distro, WslLookup lookup);

/// The socket path under the distribution's share for `user`.
std::filesystem::path wsl_socket_path(const std::string& distro, const std::string& user);

/// The session text the child passes on: CW_SESSION when it is set and valid UTF-8.
std::optional<std::string> daemon_session();

}  // namespace cw::daemon::environment
