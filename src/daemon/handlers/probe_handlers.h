#pragma once

#include <memory>
#include <vector>

#include "ipc/params_records.h"
#include "ipc/response_probe.h"
#include "ipc/result.h"

namespace cw::daemon {

struct DaemonState;
class MethodTable;

/// Serves probe_list, probe_status and runtime_state.
void register_probe_handlers(MethodTable& table, std::shared_ptr<DaemonState> state);

namespace handlers {

inline constexpr std::uint64_t kProbeListLimit = 500;

/// Every live command job (in the runtime's order), then every live watch.
std::vector<cw::ipc::ProbeListEntry> probe_snapshot(const DaemonState& state);
cw::ipc::IpcResult probe_list(const DaemonState& state, const cw::ipc::ListLimitParams& params);
cw::ipc::IpcResult probe_status(const DaemonState& state, const cw::ipc::ProbeStatusParams& params);
cw::ipc::IpcResult runtime_state(const DaemonState& state, const cw::ipc::ListLimitParams& params);

}  // namespace handlers

}  // namespace cw::daemon
