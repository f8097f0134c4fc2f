#pragma once

#include <memory>

#include "ipc/params_records.h"
#include "ipc/result.h"

namespace cw::daemon {

struct DaemonState;
class MethodTable;

/// Serves command_start_combed (its environment routed first), command_status and command_output_tail.
void register_command_handlers(MethodTable& table, std::shared_ptr<DaemonState> state);

namespace handlers {

/// Caps (256 env entries, 64 inline rules), NUL bytes and env names, then the command runtime's start.
/// Blocks on the store: run it off the I/O threads.
cw::ipc::IpcResult command_start_combed(DaemonState& state, cw::ipc::CommandStartParams params);
cw::ipc::IpcResult command_status(const DaemonState& state, const cw::ipc::CommandStatusParams& params);
cw::ipc::IpcResult command_output_tail(const DaemonState& state,
                                       const cw::ipc::CommandOutputTailParams& params);

inline constexpr std::size_t kEnvEntriesCap = 256;
inline constexpr std::size_t kInlineRulesCap = 64;
inline constexpr std::uint64_t kGraceMsCap = 60'000;
inline constexpr std::uint32_t kTailLinesCap = 200;
inline constexpr std::uint32_t kTailBytesCap = 65'536;

}  // namespace handlers

}  // namespace cw::daemon
