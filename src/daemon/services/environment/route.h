#pragma once

// Where a command may run. Only the daemon's own machine exists here: an SSH host is refused, and a WSL
// distribution is refused too, after looking for its runner so that a missing one gets its hint.

#include <chrono>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ipc/params_tagged.h"

namespace cw::daemon::environment {

struct EnvironmentError {
    enum class Kind { NotAvailable, RunnerBootstrap, RunnerIpc };
    Kind kind = Kind::NotAvailable;
    std::string text;

    /// "environment not available: {}", "runner bootstrap failed: {}" or "runner IPC failed: {}".
    std::string display() const;
    friend bool operator==(const EnvironmentError&, const EnvironmentError&) = default;
};

/// How the WSL runner is looked for: the program asked for the user name, and how long it may take
/// before it is killed.
struct WslLookup {
    std::string program = "wsl.exe";
    std::chrono::milliseconds time_limit{10'000};
};

/// Success means: run the command locally.
using RouteOutcome = std::expected<void, EnvironmentError>;

/// Decides where the request's command runs. Waits only on the `wsl.exe` child, asynchronously.
boost::asio::awaitable<RouteOutcome> route(cw::ipc::EnvironmentSpec spec, WslLookup lookup);
/// The same with the default lookup. Not a coroutine and no defaulted `{}` argument: g++ 12 destroys a
/// braced temporary of a co_await expression twice.
boost::asio::awaitable<RouteOutcome> route(cw::ipc::EnvironmentSpec spec);

}  // namespace cw::daemon::environment
