#pragma once

#include <memory>

#include "ipc/params_records.h"
#include "ipc/result.h"

namespace cw::daemon {

struct DaemonState;
class MethodTable;

/// Serves file_watch_start, file_watch_stop and file_watch_list.
void register_watch_handlers(MethodTable& table, std::shared_ptr<DaemonState> state);

namespace handlers {

inline constexpr std::size_t kWatchInlineRulesCap = 64;
inline constexpr core::BucketConfig kWatchBucketDefaults{10'000, 86'400};

/// The rule cap, the path checks, then the watch runtime's start. Blocks on the store.
cw::ipc::IpcResult file_watch_start(DaemonState& state, cw::ipc::FileWatchStartParams params);
cw::ipc::IpcResult file_watch_stop(DaemonState& state, const cw::ipc::FileWatchStopParams& params);
cw::ipc::IpcResult file_watch_list(const DaemonState& state);

}  // namespace handlers

}  // namespace cw::daemon
