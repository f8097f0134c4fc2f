#include "cli/session_stop.h"

#include <algorithm>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ipc/frame_io.h"
#include "json/reader.h"
#include "platform/endpoint_client.h"
#include "supervisor/process.h"

namespace cw::cli {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A constant, not built from the request records: the stop must speak to daemons of other versions.
constexpr std::string_view kShutdownRequest = R"({"correlation_id":0,"request":{"method":"shutdown"}})";

const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    for (const auto& item : object.as_object()) {
        if (item.key == key) return &item.value;
    }
    return nullptr;
}

bool is_string(const json::Value* value, std::string_view text) {
    return value != nullptr && value->is_string() && value->as_string() == text;
}

/// How the one shutdown request went.
enum class Asked : std::uint8_t {
    Acknowledged,
    Unanswered,  ///< connected (or busy), but no acknowledgement came
    NotServed,   ///< nobody served the endpoint: the request never reached the daemon
};

asio::awaitable<Asked> request_shutdown(supervisor::EndpointKind endpoint) {
    // One attempt: a busy or missing endpoint is no acknowledgement, never a retry.
    auto socket = co_await ipc::connect_frame_socket(endpoint.endpoint_text(), ipc::BusyRetry{{}, 0});
    if (!socket) {
        const bool not_served = socket.error().kind == ipc::ConnectError::Kind::Unreachable &&
                                socket.error().endpoint.kind == platform::EndpointError::Kind::NotServing;
        co_return not_served ? Asked::NotServed : Asked::Unanswered;
    }
    if (!co_await ipc::write_frame(*socket, ipc::frame_of(kShutdownRequest))) co_return Asked::Unanswered;

    ipc::FrameReader reader(kMaxShutdownReplyBytes);
    ipc::SocketSource source(*socket);
    ipc::FrameRead reply = co_await reader.next(source);
    const auto* payload = std::get_if<ipc::FramePayload>(&reply);
    co_return payload != nullptr&& is_shutdown_ack(payload->bytes()) ? Asked::Acknowledged
                                                                     : Asked::Unanswered;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds pause) {
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

/// The recorded process no longer runs the daemon: it ended, or its pid now names another program.
/// A live process whose image cannot be read is not gone.
bool process_gone(std::uint32_t pid, platform::System& system) {
    if (!system.pid_alive(pid)) return true;
    auto facts = system.process_facts(pid);
    if (!facts) return !system.pid_alive(pid);
    return !facts->image.empty() && !supervisor::is_daemon_image(facts->image);
}

/// Nobody serves the endpoint any more: no socket, or nobody listens on it. A daemon that is
/// shutting down releases its endpoint first and then drains; one that is stopped or hung still holds
/// it (connections are queued, or the backlog is full), so it is not released.
bool endpoint_released(const supervisor::EndpointKind& endpoint) {
    auto connected = platform::connect_endpoint(endpoint.endpoint_text());
    return !connected && connected.error().kind == platform::EndpointError::Kind::NotServing;
}

/// Alive by pid but its image unreadable (another user's process, or a view the system denies): it
/// may be a running daemon, so its pid file is not ours to delete.
bool unreadable_but_alive(std::uint32_t pid, platform::System& system) {
    if (!system.pid_alive(pid)) return false;
    auto facts = system.process_facts(pid);
    return (!facts || facts->image.empty()) && system.pid_alive(pid);
}

}  // namespace

bool is_shutdown_ack(std::string_view payload) {
    auto value = json::parse(payload);
    if (!value) return false;
    const json::Value* result = member(*value, "result");
    if (result == nullptr || !is_string(member(*result, "kind"), "ok")) return false;
    const json::Value* response = member(*result, "response");
    if (response == nullptr || !is_string(member(*response, "method"), "shutdown_ack")) return false;
    const json::Value* draining = member(*response, "draining");
    return draining != nullptr && draining->kind() == json::Kind::boolean;
}

asio::awaitable<ReapOutcome> shutdown_session(supervisor::SessionEntry entry, platform::System* system,
                                              StopTimings timings) {
    const std::uint32_t pid = entry.daemon.pid;
    if (!entry.alive) {
        if (unreadable_but_alive(pid, *system)) co_return ReapOutcome::StalePidfileRaced;
        co_return supervisor::remove_pidfile_if_pid(entry.state_dir, pid, *system)
            ? ReapOutcome::StalePidfileRemoved
            : ReapOutcome::StalePidfileRaced;
    }
    const supervisor::EndpointKind endpoint = supervisor::endpoint_kind(entry.daemon.endpoint);

    Asked asked = Asked::Unanswered;
    {
        asio::steady_timer deadline(co_await asio::this_coro::executor, timings.request_deadline);
        boost::system::error_code ignored;
        auto first = co_await (request_shutdown(endpoint) ||
                               deadline.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
        if (first.index() == 0) asked = std::get<0>(first);
    }
    const bool acknowledged = asked == Asked::Acknowledged;

    // Done when the process is gone. A daemon that acknowledged and released its endpoint is draining:
    // it is given its drain window. A daemon that was never reached and serves its endpoint again
    // (it bound its path anew) will not go: it was never asked.
    const auto now = std::chrono::steady_clock::now();
    const auto window_end = now + timings.wait_window;
    const auto drain_end = now + std::max(timings.wait_window, timings.drain_window);
    bool gone = false;
    bool released = false;
    for (;;) {
        const auto looked_at = std::chrono::steady_clock::now();
        gone = process_gone(pid, *system);
        if (gone) break;
        released = endpoint_released(endpoint);
        if (!released && asked == Asked::NotServed) break;
        if (looked_at >= (released && acknowledged ? drain_end : window_end)) break;
        co_await sleep_for(timings.probe_pause);
    }

    if (gone && acknowledged) co_return ReapOutcome::ReapedGraceful;
    // Its pid now runs another program while something still holds the endpoint without answering:
    // that is not ours to kill.
    if (gone && system->pid_alive(pid) && !endpoint_released(endpoint))
        co_return ReapOutcome::RefusedNonDaemon;
    if (gone) co_return ReapOutcome::ExitedUnacknowledged;
    if (released) co_return acknowledged ? ReapOutcome::AckButStillRunning : ReapOutcome::AliveButUnreachable;
    if (acknowledged) co_return ReapOutcome::AckButStillReachable;
    if (asked == Asked::NotServed) co_return ReapOutcome::AliveButUnreachable;
    if (!supervisor::replace::is_daemon_process(pid, *system)) co_return ReapOutcome::RefusedNonDaemon;
    // hard_kill repeats the image and uid checks through a pidfd. A kill that was refused is not
    // reported as a reap: the daemon is still there.
    auto killed = supervisor::replace::hard_kill(pid, *system);
    if (!killed) co_return ReapOutcome::RefusedNonDaemon;
    if (*killed == supervisor::replace::KillOutcome::NotDaemon) {
        co_return process_gone(pid, *system) ? ReapOutcome::ExitedUnacknowledged
                                             : ReapOutcome::RefusedNonDaemon;
    }
    (void)supervisor::remove_pidfile_if_pid(entry.state_dir, pid, *system);
    co_return ReapOutcome::ReapedForceKill;
}

}  // namespace cw::cli
