#pragma once
// A scripted daemon for the tool bodies: every exchange records its request and answers with the next
// scripted result (a transport failure once the script is empty), and a coroutine runner.

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "ipc/response.h"
#include "json/reader.h"
#include "mcp/daemon_client.h"
#include "mcp/tools/router.h"

namespace cw::mcp::test {

// Shared by the adapter and every exchange: sent and deadlines each gain one entry per exchange,
// in call order, while replies is consumed from the front.
struct DaemonScript {
    std::vector<ipc::IpcRequest> sent;
    std::vector<std::chrono::nanoseconds> deadlines;
    std::deque<ipc::IpcResult> replies;
};

/// A daemon's reply as the pipe client hands it on: its error reply is the daemon's failure.
inline ipc::pipe_client::Result from_daemon(ipc::IpcResult reply) {
    // An engaged result passes through as the response; an error is wrapped as the daemon's
    // failure, which keeps it apart from the local transport failure that an empty script
    // produces.
    if (reply) return std::move(*reply);
    return std::unexpected(ipc::pipe_client::Failure::daemon(std::move(reply.error())));
}

inline boost::asio::awaitable<ipc::pipe_client::Exchange> scripted_exchange(
    std::shared_ptr<DaemonScript> script, ipc::IpcRequest request) {
    // The request is recorded before the script is checked, so exchanges that find no reply still
    // show up in sent().
    script->sent.push_back(std::move(request));
    if (script->replies.empty()) {
        // Refused at the Connect step, with the Exchange flag false where a scripted reply gives
        // true.
        co_return ipc::pipe_client::Exchange{std::unexpected(ipc::pipe_client::Failure::local(
                                                 ipc::pipe_client::Step::Connect, "pipe connect: refused")),
                                             false};
    }
    // The front is moved out before pop_front, because popping destroys the element.
    ipc::IpcResult next = std::move(script->replies.front());
    script->replies.pop_front();
    co_return ipc::pipe_client::Exchange{from_daemon(std::move(next)), true};
}

/// A reply from its wire JSON ({"method":...,fields}).
inline ipc::IpcResult reply(std::string_view wire) {
    // Throws instead of returning an error, so a malformed scripted reply fails the test where it
    // is queued; both the JSON parse and read_response have to succeed.
    auto value = json::parse(wire);
    if (!value) throw std::runtime_error("bad reply JSON: " + value.error().message);
    auto response = ipc::read_response(*value);
    if (!response) throw std::runtime_error("bad reply: " + response.error().message);
    return std::move(*response);
}

// An error result: through from_daemon it reaches the tool as the daemon's refusal with this code
// and text.
inline ipc::IpcResult refusal(ipc::IpcErrorCode code, std::string message) {
    return std::unexpected(ipc::IpcError{code, std::move(message)});
}

struct FakeAdapter {
    // One runtime for the adapter's life, as in the program: the client's re-probe lock lives on it.
    std::unique_ptr<boost::asio::io_context> io = std::make_unique<boost::asio::io_context>();
    // Shared with the client callback, which holds its own copy of the pointer and keeps the
    // script alive.
    std::shared_ptr<DaemonScript> script = std::make_shared<DaemonScript>();
    std::shared_ptr<tools::ToolContext> context;
    // The params of each notification a tool sends, in order.
    std::vector<json::Value> notifications;
    // Read by the context's now_ms; it starts at 1000 and changes only by ms_per_exchange.
    std::uint64_t clock_ms = 1000;
    /// Added to the clock on every exchange, as a daemon wait would.
    std::uint64_t ms_per_exchange = 0;

    // The default status is an already running daemon on the pipe "cw-test" with no pid, under
    // which calls go straight to the daemon with no health probe first.
    explicit FakeAdapter(supervisor::EnsureOutcome status =
                             supervisor::AlreadyRunning{supervisor::EndpointKind::windows_pipe("cw-test"),
                                                        std::nullopt},
                         bool notify = false) {
        auto s = script;
        auto* self = this;
        DaemonCallConfig config;
        config.endpoint = "cw-test";
        config.client =
            DaemonClient(std::move(status), [s, self](const std::string&, std::chrono::nanoseconds timeout,
                                                      const ipc::IpcRequest& request, std::uint64_t) {
                // The clock moves before the exchange's awaitable is returned, so a tool reading
                // now_ms after awaiting the reply sees the added time.
                self->clock_ms += self->ms_per_exchange;
                // The timeout the client chose for this exchange, kept so tests can check it.
                s->deadlines.push_back(timeout);
                return scripted_exchange(s, request);
            });
        context = std::make_shared<tools::ToolContext>(tools::ToolContext::from(std::move(config), notify));
        // Both hooks are replaced after from() has built the context, so the adapter's clock and
        // notification list are used instead of the ones from() set.
        context->now_ms = [self] { return self->clock_ms; };
        context->send_notification = [self](json::Value params) -> boost::asio::awaitable<void> {
            self->notifications.push_back(std::move(params));
            co_return;
        };
    }

    void script_reply(std::string_view wire) { script->replies.push_back(reply(wire)); }
    void script_result(ipc::IpcResult result) { script->replies.push_back(std::move(result)); }
    const std::vector<ipc::IpcRequest>& sent() const { return script->sent; }

    tools::ToolOutcome call(std::string name, std::optional<std::string_view> arguments = std::nullopt) {
        auto call = std::make_shared<tools::ToolCall>();
        call->name = std::move(name);
        // Arguments are parsed here with value(), so text that is not JSON stops the test instead
        // of reaching the tool; with no arguments the call keeps its default.
        if (arguments) call->arguments = json::parse(*arguments).value();
        std::optional<tools::ToolOutcome> outcome;
        // A previous run() leaves the io_context stopped; without restart the next run() returns
        // at once and outcome stays empty.
        io->restart();
        boost::asio::co_spawn(*io, tools::call_tool(context, call),
                              [&](std::exception_ptr error, tools::ToolOutcome result) {
                                  // An exception from the tool body is rethrown out of run(),
                                  // failing the test; capturing outcome by reference holds because
                                  // run() blocks until the handler has run.
                                  if (error) std::rethrow_exception(error);
                                  outcome = std::move(result);
                              });
        io->run();
        return std::move(*outcome);
    }
};

}  // namespace cw::mcp::test
