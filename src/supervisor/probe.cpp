/*
 * Implements the health probe. exchange connects to the endpoint, sends a health request frame
 * that is encoded once and cached, reads one reply frame and hands its payload to
 * judge_health_reply. judge_health_reply accepts only an ok result whose response is a health
 * reply with an unsigned uptime. probe_health races exchange against a kProbeBudget timer with the
 * awaitable || operator, so the first to finish wins and the other is cancelled. Every failure
 * along the way becomes an empty optional, and probe reduces the answer to a bool.
 */
#include "supervisor/probe.h"

#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ipc/frame_io.h"
#include "ipc/request.h"
#include "json/reader.h"

namespace cw::supervisor::ensure {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

/// The member `key` of an object when it occurs exactly once; none when absent or repeated.
const json::Value* single_member(const json::Value& object, std::string_view key, bool& repeated) {
    // Scans every member, so a key that appears twice is caught even after its first match. The
    // shared flag lets the caller notice a repeat where absence alone would be accepted.
    const json::Value* found = nullptr;
    for (const auto& member : object.as_object()) {
        if (member.key != key) continue;
        if (found != nullptr) {
            repeated = true;
            return nullptr;
        }
        found = &member.value;
    }
    return found;
}

const std::string& health_frame() {
    // Encoded once, on first use, with request id 0. If encoding fails, the empty string is cached
    // and every exchange gives up at the empty-frame check.
    static const std::string frame = [] {
        auto encoded = ipc::encode_request_frame(0, ipc::IpcRequest::make<ipc::Method::health>());
        return encoded ? std::move(*encoded) : std::string();
    }();
    return frame;
}

asio::awaitable<std::optional<HealthReply>> exchange(EndpointKind endpoint) {
    // No busy limit: only the budget ends the retries.
    auto socket =
        co_await ipc::connect_frame_socket(endpoint.endpoint_text(), ipc::BusyRetry{kBusyRetry, {}});
    // A failed connect ends the exchange with none; the outer budget is all that bounds the busy
    // retries.
    if (!socket) co_return std::nullopt;
    const std::string& frame = health_frame();
    if (frame.empty()) co_return std::nullopt;
    if (!co_await ipc::write_frame(*socket, frame)) co_return std::nullopt;

    ipc::FrameReader reader;
    ipc::SocketSource source(*socket);
    // Only one frame is read, and any FrameRead alternative other than a payload gives none.
    ipc::FrameRead reply = co_await reader.next(source);
    const auto* payload = std::get_if<ipc::FramePayload>(&reply);
    if (payload == nullptr) co_return std::nullopt;
    co_return judge_health_reply(payload->bytes());
}

}  // namespace

std::optional<HealthReply> judge_health_reply(std::string_view payload) {
    auto envelope = json::parse(payload);
    if (!envelope || !envelope->is_object()) return std::nullopt;
    bool repeated = false;
    const json::Value* result = single_member(*envelope, "result", repeated);
    if (result == nullptr || !result->is_object()) return std::nullopt;
    const json::Value* kind = single_member(*result, "kind", repeated);
    if (kind == nullptr || !kind->is_string() || kind->as_string() != "ok") return std::nullopt;
    const json::Value* response = single_member(*result, "response", repeated);
    if (response == nullptr || !response->is_object()) return std::nullopt;
    const json::Value* method = single_member(*response, "method", repeated);
    if (method == nullptr || !method->is_string() || method->as_string() != "health") return std::nullopt;
    const json::Value* uptime = single_member(*response, "uptime_secs", repeated);
    // Only an unsigned integer counts; any other kind of JSON value is rejected.
    if (uptime == nullptr || uptime->kind() != json::Kind::unsigned_integer) return std::nullopt;
    HealthReply reply{uptime->as_unsigned(), std::nullopt};
    const json::Value* idle = single_member(*response, "idle_secs", repeated);
    // Each earlier lookup already fails on its own when its key repeats, so this check matters for
    // idle_secs, whose absence is allowed. For example, the response
    // {"method":"health","uptime_secs":12,"idle_secs":null} gives uptime 12 and no idle time.
    if (repeated) return std::nullopt;
    if (idle != nullptr && !idle->is_null()) {
        if (idle->kind() != json::Kind::unsigned_integer) return std::nullopt;
        reply.idle_secs = idle->as_unsigned();
    }
    return reply;
}

asio::awaitable<std::optional<HealthReply>> probe_health(EndpointKind endpoint) {
    asio::steady_timer budget(co_await asio::this_coro::executor, kProbeBudget);
    boost::system::error_code ignored;
    auto outcome = co_await (exchange(std::move(endpoint)) ||
                             budget.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
    // Index 0 means the exchange finished first, and its own answer may still be none. Index 1
    // means the budget ran out first.
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_return std::nullopt;
}

asio::awaitable<bool> probe(EndpointKind endpoint) {
    auto reply = co_await probe_health(std::move(endpoint));
    co_return reply.has_value();
}

}  // namespace cw::supervisor::ensure
