#include "cli/ipc.h"

#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ipc/pipe_client.h"
#include "supervisor/locations.h"

namespace cw::cli::ipc {
namespace asio = boost::asio;
using cw::ipc::IpcError;
using cw::ipc::IpcErrorCode;

namespace {

/// Failures the pipe client words without the transport prefix although the daemon sent nothing: an
/// announced reply above the limit, a reply that is no envelope, a request that cannot be framed.
bool is_local_failure(const IpcError& error) {
    const std::string_view message = error.message;
    switch (error.code) {
        case IpcErrorCode::FrameTooLarge:
            return message.starts_with("frame ") || message.starts_with("payload ");
        case IpcErrorCode::MalformedJson:
            return message.starts_with("decode: ");
        case IpcErrorCode::Internal:
            return message.starts_with("serialize: ");
        default:
            return false;
    }
}

}  // namespace

IpcError as_client_failure(IpcError error) {
    if (cw::ipc::pipe_client::is_transport_failure(error)) return error;
    if (!is_local_failure(error)) return error;
    return IpcError{IpcErrorCode::Internal,
                    std::string(cw::ipc::pipe_client::kTransportPrefix) + std::move(error.message)};
}

asio::awaitable<Reply> request_async(std::shared_ptr<const cw::ipc::IpcRequest> request,
                                     std::chrono::nanoseconds deadline, std::uint64_t correlation_id) {
    const std::filesystem::path state_dir = supervisor::default_state_dir();
    supervisor::EnsureOptions options;
    options.daemon_binary = "cinderwickd";
    options.state_dir = state_dir;
    options.log_dir = state_dir / "logs";
    options.endpoint = supervisor::endpoint_kind(supervisor::default_endpoint());
    options.bind_timeout = kEnsureBindTimeout;
    options.allow_spawn = false;

    supervisor::EnsureOutcome outcome = co_await supervisor::ensure::ensure(options);
    if (auto* unavailable = std::get_if<supervisor::Unavailable>(&outcome)) {
        co_return std::unexpected(DaemonCallError::unavailable(std::move(*unavailable)));
    }
    const supervisor::EndpointKind& endpoint = std::holds_alternative<supervisor::AlreadyRunning>(outcome)
                                                   ? std::get<supervisor::AlreadyRunning>(outcome).endpoint
                                                   : std::get<supervisor::Started>(outcome).endpoint;
    // The path's own bytes: a lossy rendering of a non-UTF-8 socket path would name another file.
    auto exchange =
        co_await cw::ipc::pipe_client::request(endpoint.endpoint_text(), deadline, *request, correlation_id);
    if (exchange.result) co_return std::move(*exchange.result);
    co_return std::unexpected(DaemonCallError::ipc(as_client_failure(std::move(exchange.result.error()))));
}

Reply request(asio::io_context& runtime, cw::ipc::IpcRequest request, std::uint64_t correlation_id) {
    auto future =
        asio::co_spawn(runtime,
                       request_async(std::make_shared<const cw::ipc::IpcRequest>(std::move(request)),
                                     kRequestDeadline, correlation_id),
                       asio::use_future);
    runtime.restart();
    runtime.run();
    return future.get();
}

}  // namespace cw::cli::ipc
