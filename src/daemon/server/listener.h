#pragma once

// The daemon's only way in: the listener on the local endpoint, its stop signal, and the set of
// connection tasks it drains at shutdown.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/server/connection.h"
#include "daemon/server/listener_stop.h"
#include "daemon/server/server_state.h"
#include "platform/endpoint.h"

namespace cw::daemon {

/// Tunables of the listener; the defaults are the daemon's.
struct ServeOptions {
    platform::EndpointEnvironment environment;
    DiagnosticSink diagnostics = stderr_diagnostic;
    /// Live connections at which a new client evicts the one idle the longest (lower when the open-file
    /// limit leaves too few descriptors for it and the reserve: see services/descriptor_budget). Idle means
    /// no request running and no byte of a request read or waiting, for at least `evict_after`; while none
    /// is, accepting pauses instead and new clients wait in the backlog (once it is full they see busy).
    std::size_t max_connections = 255;
    /// Connections admitted beyond the cap while none can be evicted, so that a health probe (the
    /// supervisor's, the client's status) is answered however busy the daemon is. Each serves one
    /// `health` under the reserve deadlines; any other request waits there for a slot under the cap,
    /// as it would have in the backlog. Once the reserve is full too, new clients wait in the backlog.
    std::size_t reserve_connections = 16;
    std::chrono::milliseconds evict_after{1000};
    ConnectionDeadlines deadlines;
    /// How often the listener looks whether the endpoint's path still names its socket, to bind the
    /// path again when it does not.
    std::chrono::milliseconds endpoint_check{1000};
    std::chrono::milliseconds drain_deadline{10'000};
    /// Called once the listener has stopped accepting and given the endpoint up (its socket file
    /// unlinked, its lock released), before it drains its connections: from then on a successor may
    /// bind the endpoint while this daemon finishes what it has.
    std::function<void()> endpoint_released;
    std::chrono::milliseconds retry_pause{100};
};

/// Completion of the listener task: `ended()` once it returned; `wait()` for coroutines and
/// `wait_for()` for threads.
class ListenerTask {
  public:
    bool ended() const;
    boost::asio::awaitable<void> wait();
    bool wait_for(std::chrono::milliseconds timeout);
    void mark_ended();

  private:
    mutable std::mutex mutex_;
    std::condition_variable ended_cv_;
    bool ended_ = false;
    ChangeSignal changed_;
};

/// What `serve` hands the daemon host: raise `stop` (or drop it) to end the listener, then await `task`.
struct ListenerHandle {
    ListenerStop stop;
    std::shared_ptr<ListenerTask> task;
};

/// Starts the listener task on `executor` and returns at once, before anything is bound; every failure
/// to bind is reported by the task as a diagnostic line.
ListenerHandle serve(boost::asio::any_io_executor executor, std::string endpoint,
                     std::shared_ptr<ServerState> state, ServeOptions options = {});

/// The verdict on a failure to bind the endpoint or to accept on it: the line to print and whether the
/// listener must stop. `first` is true for the bind, `count` the consecutive failures including this one.
struct CreateErrorVerdict {
    bool stop = false;
    std::string line;
};
inline constexpr unsigned kMaxCreateFailures = 30;
CreateErrorVerdict classify_create_error(const platform::EndpointError& error, bool first, unsigned count,
                                         std::chrono::milliseconds retry_pause);

}  // namespace cw::daemon
