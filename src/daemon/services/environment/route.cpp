/*
 * Routes an environment spec to a runner. An SSH host is refused as not available, and a WSL
 * distro first has its runner socket bootstrapped but is then refused too. Any other spec succeeds
 * with a default RouteOutcome. EnvironmentError::display puts a prefix chosen by the error kind in
 * front of its text.
 */
#include "daemon/services/environment/route.h"

#include <fmt/format.h>

#include "daemon/services/environment/wsl.h"

namespace cw::daemon::environment {

std::string EnvironmentError::display() const {
    switch (kind) {
        case Kind::NotAvailable:
            return fmt::format("environment not available: {}", text);
        case Kind::RunnerBootstrap:
            return fmt::format("runner bootstrap failed: {}", text);
        case Kind::RunnerIpc:
            // RunnerIpc falls out of the switch, so the return after it serves this kind and any
            // value outside the enumerators.
            break;
    }
    return fmt::format("runner IPC failed: {}", text);
}

boost::asio::awaitable<RouteOutcome> route(cw::ipc::EnvironmentSpec spec, WslLookup lookup) {
    if (const auto* ssh = std::get_if<cw::ipc::EnvironmentSpec::SshHost>(&spec.value)) {
        co_return std::unexpected(
            EnvironmentError{EnvironmentError::Kind::NotAvailable,
                             fmt::format("SSH runner not implemented (host={})", ssh->host)});
    }
    if (const auto* wsl = std::get_if<cw::ipc::EnvironmentSpec::WslDistro>(&spec.value)) {
        auto socket = co_await wsl_runner_socket(wsl->distro, std::move(lookup));
        // A failed bootstrap keeps the socket's error text unchanged under RunnerBootstrap.
        if (!socket) {
            co_return std::unexpected(
                EnvironmentError{EnvironmentError::Kind::RunnerBootstrap, socket.error()});
        }
        // Even a socket that was obtained ends here as NotAvailable, and the socket is dropped.
        co_return std::unexpected(EnvironmentError{
            EnvironmentError::Kind::NotAvailable,
            "WSL runner IPC from Windows parent uses a frame relay (planned); use EnvironmentSpec::Local for "
            "native Windows terminals"});
    }
    co_return RouteOutcome{};
}

boost::asio::awaitable<RouteOutcome> route(cw::ipc::EnvironmentSpec spec) {
    // Returns the awaitable without co_await, so this overload is a plain forwarding function and
    // not a coroutine.
    return route(std::move(spec), WslLookup{});
}

}  // namespace cw::daemon::environment
