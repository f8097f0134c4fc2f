#pragma once

// The daemon's one table of request arms, one slot per row of ipc/method_rows.h, indexed by method.
// `ServerState` owns it and fills in the dispatcher's own arms (system_discover, health, policy_status,
// self_check, shutdown, pty_command_write_stdin) when it is built; every other method is served once a module
// registers it.
//
// A module registers with a free function of its own, called by the daemon host after building the
// shared state and before starting the listener, for example:
//
//     void register_bucket_handlers(MethodTable& table, std::shared_ptr<DaemonState> state) {
//         table.set(ipc::Method::bucket_summary,
//                   [state](const ipc::IpcRequest& request, const RequestContext& context)
//                       -> boost::asio::awaitable<ipc::IpcResult> { ... });
//     }
//
// A handler that blocks is installed with `serve_blocking` (daemon/handlers/run_blocking.h).
//
// The table is not locked: fill it before the first connection and only read it afterwards.

#include <array>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "daemon/server/peer_identity.h"
#include "ipc/request.h"
#include "ipc/result.h"

namespace cw::daemon {

struct ServerState;

/// What an arm knows of the request beyond its parameters.
struct RequestContext {
    /// The connection's client; handlers name it in their audit rows.
    PeerIdentity peer;
    /// The server the request arrived at (never null while the request runs).
    const ServerState* server = nullptr;
};

/// A request arm: takes the request (its parameter record) and returns a complete result. It may wait
/// (bucket_wait, subscription_pull); it runs on its connection's strand and must not block the thread.
using HandlerArm = std::function<boost::asio::awaitable<cw::ipc::IpcResult>(const cw::ipc::IpcRequest&,
                                                                            const RequestContext&)>;

class MethodTable {
  public:
    /// Installs (or replaces) the arm of `method`; an empty arm clears the slot.
    void set(cw::ipc::Method method, HandlerArm arm) {
        arms_[static_cast<std::size_t>(method)] = std::move(arm);
    }

    /// The arm of `method`; empty when no module serves it (the dispatcher then answers "method '{}'
    /// is not served by this daemon").
    const HandlerArm& arm(cw::ipc::Method method) const { return arms_[static_cast<std::size_t>(method)]; }

    bool serves(cw::ipc::Method method) const { return static_cast<bool>(arm(method)); }

  private:
    std::array<HandlerArm, cw::ipc::kMethodCount> arms_;
};

}  // namespace cw::daemon
