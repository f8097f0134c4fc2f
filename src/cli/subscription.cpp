/*
 * Turns subscription pull replies into NDJSON on standard output. subscription_pull sends one pull
 * whose wait is clamped by pull_timeout_ms, writes its events and flushes once.
 * subscription_stream repeats one fixed pull, racing each request against a timer that the SIGINT
 * handler cancels, and flushes each line as written. Both pass replies through pulled, which turns
 * daemon errors and wrong reply variants into exit statuses, and both report the lagged or
 * truncated flags on standard error after a reply's events.
 */
#include "cli/subscription.h"

#include <algorithm>
#include <csignal>
#include <utility>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/daemon_call_error.h"
#include "cli/ipc.h"
#include "cli/output.h"
#include "cli/run.h"
#include "cli/runtime.h"
#include "json/record.h"

namespace cw::cli {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using cw::ipc::Method;

namespace {

constexpr std::uint64_t kDefaultPullTimeoutMs = 1000;
constexpr auto kPullIndex = static_cast<std::size_t>(Method::subscription_pull);

void report_flags(std::string_view label, const cw::ipc::SubscriptionPullResponse& reply) {
    if (!reply.lagged && !reply.truncated) return;
    (void)write_all(stderr, fmt::format("cinderwick: {}: lagged={} truncated={}\n", label, reply.lagged,
                                        reply.truncated));
}

/// The pull reply, or the exit status of its failure (reported under `label`).
std::expected<cw::ipc::SubscriptionPullResponse, int> pulled(ipc::Reply reply, std::string_view label) {
    if (!reply) {
        report_daemon_error(reply.error(), label);
        return std::unexpected(reply.error().exit_status());
    }
    // A reply carrying another method's variant is reported as unexpected and fails with the
    // generic failure status.
    if (reply->index() != kPullIndex) {
        report_daemon_error(unexpected_variant(cw::ipc::method_name(Method::subscription_pull)), label);
        return std::unexpected(kExitFailure);
    }
    return std::get<kPullIndex>(std::move(*reply));
}

/// SIGINT for a running stream: noted at once, and any pull in flight is abandoned.
struct Interrupt {
    // The timer expires at the largest time point, so its wait ends only when the signal handler
    // cancels it; that is what abandons a pull in flight.
    explicit Interrupt(const asio::any_io_executor& executor)
        : signals(executor, SIGINT), wake(executor, asio::steady_timer::time_point::max()) {}

    asio::signal_set signals;
    asio::steady_timer wake;
    // Set by the signal handler; the stream loop checks it between pulls and between lines.
    bool requested = false;
};

}  // namespace

std::uint64_t pull_timeout_ms(std::optional<std::uint64_t> requested) {
    // No value gives 1000; 0 becomes 1; 20000 becomes 8000.
    return std::clamp<std::uint64_t>(requested.value_or(kDefaultPullTimeoutMs), 1, kStreamTimeoutMs);
}

cw::ipc::IpcRequest pull_request(const std::string& sub_id, std::optional<std::uint64_t> max,
                                 std::uint64_t timeout_ms) {
    return cw::ipc::IpcRequest::make<Method::subscription_pull>({sub_id, max, timeout_ms});
}

std::expected<std::string, std::string> event_line(const cw::ipc::SubscriptionEvent& event) {
    json::Writer writer;
    json::codec_t<cw::ipc::SubscriptionEvent>::write(writer, event);
    if (writer.error()) return std::unexpected(*writer.error());
    std::string line = writer.take();
    line.push_back('\n');
    return line;
}

asio::awaitable<int> subscription_pull(std::shared_ptr<const SubscriptionPull> command) {
    constexpr std::string_view label = "subscription-pull";
    const std::uint64_t timeout_ms = pull_timeout_ms(command->timeout_ms);
    auto request =
        std::make_shared<const cw::ipc::IpcRequest>(pull_request(command->sub_id, command->max, timeout_ms));
    auto reply = pulled(
        co_await ipc::request_async(request, std::chrono::milliseconds(timeout_ms) + kPullSlack, 1), label);
    if (!reply) co_return reply.error();
    for (const auto& event : reply->events) {
        auto line = event_line(event);
        if (!line) {
            (void)std::fflush(stdout);
            (void)write_all(stderr,
                            fmt::format("cinderwick: {}: serialize failed: {}\n", label, line.error()));
            co_return kExitFailure;
        }
        if (!write_all(stdout, *line)) co_return kExitFailure;
    }
    if (std::fflush(stdout) != 0) co_return kExitFailure;
    report_flags(label, *reply);
    co_return kExitOk;
}

asio::awaitable<int> subscription_stream(std::shared_ptr<const SubscriptionStream> command) {
    constexpr std::string_view label = "subscription-stream";
    auto executor = co_await asio::this_coro::executor;
    // The handler keeps only a weak_ptr, so a call after this state is gone finds nothing to lock
    // and returns.
    auto interrupt = std::make_shared<Interrupt>(executor);
    interrupt->signals.async_wait(
        [weak = std::weak_ptr(interrupt)](const boost::system::error_code& error, int) {
            auto noted = weak.lock();
            // A cancelled wait, as when the stream ends, arrives with an error and is ignored.
            if (error || !noted) return;
            noted->requested = true;
            noted->wake.cancel();
        });
    auto request = std::make_shared<const cw::ipc::IpcRequest>(
        pull_request(command->sub_id, command->max, kStreamTimeoutMs));
    std::uint64_t correlation_id = 1;
    std::uint64_t written = 0;
    int status = kExitOk;
    while (!interrupt->requested) {
        boost::system::error_code woken;
        // The || operator completes with whichever finishes first and cancels the other; index 1
        // means SIGINT cancelled the timer, and the pull is abandoned.
        auto raced = co_await (ipc::request_async(request, kStreamDeadline, correlation_id) ||
                               interrupt->wake.async_wait(asio::redirect_error(asio::use_awaitable, woken)));
        // Every pull gets a fresh correlation id, 1, 2, 3, and so on, while the request itself is
        // reused unchanged.
        ++correlation_id;
        if (raced.index() == 1) break;
        auto reply = pulled(std::get<0>(std::move(raced)), label);
        if (!reply) {
            status = reply.error();
            break;
        }
        bool done = false;
        for (const auto& event : reply->events) {
            auto line = event_line(event);
            if (!line) {
                (void)write_all(stderr,
                                fmt::format("cinderwick: {}: serialize failed: {}\n", label, line.error()));
                status = kExitFailure;
                done = true;
                break;
            }
            if (!write_and_flush(stdout, *line)) {
                status = kExitFailure;
                done = true;
                break;
            }
            ++written;
            // With max 3 and replies of 2 then 2 events, the stream stops after the first event of
            // the second reply, having written exactly 3.
            if (command->max && written >= *command->max) {
                done = true;
                break;
            }
            // Lets a pending SIGINT be seen between two lines.
            co_await asio::post(executor, asio::use_awaitable);
            if (interrupt->requested) {
                done = true;
                break;
            }
        }
        if (done) break;
        // Flags are reported only for a reply whose events were all written; an early stop skips
        // them.
        report_flags(label, *reply);
    }
    // Cancelling the signal wait ends its pending handler, so the SIGINT registration does not
    // outlive the stream.
    interrupt->signals.cancel();
    co_return status;
}

int cmd_subscription_pull(SubscriptionPull command) {
    auto shared = std::make_shared<const SubscriptionPull>(std::move(command));
    return run_single_threaded([shared]() { return subscription_pull(shared); });
}

int cmd_subscription_stream(SubscriptionStream command) {
    auto shared = std::make_shared<const SubscriptionStream>(std::move(command));
    return run_single_threaded([shared]() { return subscription_stream(shared); });
}

}  // namespace cw::cli
