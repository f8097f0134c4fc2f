/*
 * Carries one request to the daemon. The supervisor's ensure step runs with spawning off to find
 * whether, and where, a daemon answers; then one pipe-client exchange follows. request wraps this
 * coroutine for synchronous callers on an io_context that they own.
 */
#include "cli/ipc.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ipc/pipe_client.h"
#include "supervisor/locations.h"

namespace cw::cli::ipc {
namespace asio = boost::asio;

asio::awaitable<Reply> request_async(std::shared_ptr<const cw::ipc::IpcRequest> request,
                                     std::chrono::nanoseconds deadline, std::uint64_t correlation_id) {
    // The state directory and the endpoint are worked out anew on every call.
    const std::filesystem::path state_dir = supervisor::default_state_dir();
    supervisor::EnsureOptions options;
    options.daemon_binary = "cinderwickd";
    options.state_dir = state_dir;
    options.log_dir = state_dir / "logs";
    options.endpoint = supervisor::endpoint_kind(supervisor::default_endpoint());
    options.bind_timeout = kEnsureBindTimeout;
    // With spawning off, a missing daemon comes back as Unavailable instead of being started.
    options.allow_spawn = false;

    supervisor::EnsureOutcome outcome = co_await supervisor::ensure::ensure(options);
    if (auto* unavailable = std::get_if<supervisor::Unavailable>(&outcome)) {
        co_return std::unexpected(DaemonCallError::unavailable(std::move(*unavailable)));
    }
    // With Unavailable handled above, the arms read here are AlreadyRunning and Started; both
    // carry the endpoint.
    const supervisor::EndpointKind& endpoint = std::holds_alternative<supervisor::AlreadyRunning>(outcome)
                                                   ? std::get<supervisor::AlreadyRunning>(outcome).endpoint
                                                   : std::get<supervisor::Started>(outcome).endpoint;
    // The path's own bytes: a lossy rendering of a non-UTF-8 socket path would name another file.
    auto exchange =
        co_await cw::ipc::pipe_client::request(endpoint.endpoint_text(), deadline, *request, correlation_id);
    if (exchange.result) co_return std::move(*exchange.result);
    // An exchange failure is flattened into the IpcError that as_reported gives, so results from
    // this path carry the ipc arm and never the exchange arm.
    co_return std::unexpected(
        DaemonCallError::ipc(cw::ipc::pipe_client::as_reported(exchange.result.error())));
}

Reply request(asio::io_context& runtime, cw::ipc::IpcRequest request, std::uint64_t correlation_id) {
    auto future =
        asio::co_spawn(runtime,
                       request_async(std::make_shared<const cw::ipc::IpcRequest>(std::move(request)),
                                     kRequestDeadline, correlation_id),
                       asio::use_future);
    // restart clears the stopped state that an earlier run leaves, so one io_context can serve
    // several calls. run returns when the spawned coroutine ends, and future.get rethrows anything
    // that coroutine threw.
    runtime.restart();
    runtime.run();
    return future.get();
}

}  // namespace cw::cli::ipc
