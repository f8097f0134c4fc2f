#pragma once

// The subscription methods: open, list, seek and close over the registry, and the pull that waits on
// the subscription's buckets.

#include <memory>

#include "daemon/services/subscription_pull.h"
#include "daemon/services/subscriptions.h"
#include "ipc/params_records.h"
#include "ipc/result.h"

namespace cw::daemon {
struct DaemonState;
class MethodTable;
}  // namespace cw::daemon

namespace cw::daemon::handlers::subscription {

/// Initial cursors at each in-scope bucket's tail, so only later events are pulled.
cw::ipc::IpcResult open(const DaemonState& state, SubscriptionRegistry& registry,
                        const cw::ipc::SubscriptionOpenParams& params);
cw::ipc::IpcResult list(const SubscriptionRegistry& registry, const cw::ipc::SubscriptionListParams& params);
/// Clamps `seq` into the bucket's retained range and moves the cursor when the bucket is followed.
cw::ipc::IpcResult seek(const DaemonState& state, SubscriptionRegistry& registry,
                        const cw::ipc::SubscriptionSeekParams& params);
/// Never fails: an unknown or unreadable id is `closed` false.
cw::ipc::IpcResult close(SubscriptionRegistry& registry, const cw::ipc::SubscriptionCloseParams& params);

}  // namespace cw::daemon::handlers::subscription

namespace cw::daemon {
/// subscription_open, subscription_pull, subscription_list, subscription_seek, subscription_close, over
/// `registry` (a new one when null) that lives as long as the table's arms.
void register_subscription_handlers(MethodTable& table, std::shared_ptr<DaemonState> state,
                                    std::shared_ptr<SubscriptionRegistry> registry = nullptr,
                                    std::shared_ptr<const subscriptions::PullHooks> hooks = nullptr);
}  // namespace cw::daemon
