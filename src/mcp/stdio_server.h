#pragma once

// The JSON-RPC engine over a pair of byte streams (the adapter's stdin and stdout). One line is one
// message. Every request runs as its own task on the runtime, so requests overlap; each answer is
// written whole under one writer lock, in the order the answers finish. `notifications/cancelled`
// cancels the named request: its task is stopped where it waits (a daemon call is abandoned and its
// connection closed) and no answer is written for it. End of input ends the session once the requests
// still running have been answered. The output carries nothing but protocol messages.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "json/value.h"
#include "mcp/mcp_error.h"

namespace cw::mcp {

/// Writes whole lines to one descriptor under one lock, waiting out a full non-blocking descriptor.
/// Once a write fails (the reader went away), later lines are dropped.
class LineWriter {
  public:
    explicit LineWriter(int fd) : fd_(fd) {}
    /// `line` and a line feed, all of it or nothing more.
    bool write_line(std::string_view line);

  private:
    std::mutex mutex_;
    int fd_;
    bool broken_ = false;
};

/// One request as the engine hands it on.
struct RpcRequest {
    json::Value id;
    std::string id_text;  ///< the id's JSON text as sent, echoed in the answer
    std::string method;
    std::optional<json::Value> params;
};

/// The result of a request as JSON text, or its error.
using RpcAnswer = std::expected<std::string, McpError>;
using RequestHandler = std::function<boost::asio::awaitable<RpcAnswer>(std::shared_ptr<const RpcRequest>)>;

/// Where one request runs, and a hold that counts it as running there until it is released.
struct CallPlace {
    boost::asio::any_io_executor executor;
    std::shared_ptr<void> hold;
};
/// Chooses the place of each request as it is read; empty: every request runs on the session's executor.
using CallPlacer = std::function<CallPlace()>;

/// How a session ended.
struct SessionEnd {
    enum class Kind {
        InputClosed,       ///< end of input (also before any initialisation)
        InitializeFailed,  ///< the first request was neither `initialize` nor `ping`
    };
    Kind kind = Kind::InputClosed;
    bool initialized = false;
    std::string error;
};

/// Serves requests read from `input_fd` until the session ends; answers go to `output`. The handler's
/// tasks run where `placer` puts them, else on `executor`. Input is read on `executor` (a request can
/// start on the thread that read its line), or on a thread of its own when the descriptor cannot be
/// registered with the runtime. The descriptor stays open; its file status flags are as they were
/// once the session ends.
boost::asio::awaitable<SessionEnd> serve_session(boost::asio::any_io_executor executor, int input_fd,
                                                 std::shared_ptr<LineWriter> output, RequestHandler handler,
                                                 CallPlacer placer = {});

}  // namespace cw::mcp
