#pragma once

// The rule registry methods: search, get, upsert, test, activate, deactivate, import a built-in pack
// and list the active rules. The store holds the registry; the active-rule cache and the running
// probes follow every activation change within the same request. Changes are put to the policy router.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "core/activation_scope.h"
#include "core/rule.h"
#include "ipc/error_code.h"
#include "ipc/params_records.h"
#include "ipc/result.h"

namespace cw::daemon {
struct DaemonState;
class MethodTable;
}  // namespace cw::daemon

namespace cw::daemon::handlers {

inline constexpr std::uint64_t kSearchMaxLimit = 200;
inline constexpr std::uint64_t kListActiveLimit = 500;
inline constexpr std::size_t kTestMaxSamples = 32;
inline constexpr std::size_t kTestSampleMaxBytes = 8192;

/// The scope names something live: global always; a job, probe or bucket id of a command job (ended
/// ones included) or of a running file watch. Otherwise scope_invalid.
std::expected<void, cw::ipc::IpcError> resolve_activation_scope(const DaemonState& state,
                                                                const core::ActivationScope& scope);

}  // namespace cw::daemon::handlers

// Every handler below waits on the store: run them off the I/O threads.
namespace cw::daemon::handlers::registry {

/// The given version, or the latest when none is given; rule_not_found when missing.
std::expected<core::RuleDefinition, cw::ipc::IpcError> load_rule(const DaemonState& state,
                                                                 std::string_view rule_id,
                                                                 std::optional<std::uint32_t> version);

cw::ipc::IpcResult search(const DaemonState& state, const cw::ipc::RegistrySearchParams& params);
cw::ipc::IpcResult get(const DaemonState& state, const cw::ipc::RegistryGetParams& params);
cw::ipc::IpcResult upsert(const DaemonState& state, const cw::ipc::RegistryUpsertParams& params);
/// Runs the rule (whatever its status) over the samples; stores nothing, touches no probe.
cw::ipc::IpcResult test(const DaemonState& state, const cw::ipc::RegistryTestParams& params);
cw::ipc::IpcResult activate(const DaemonState& state, const cw::ipc::RegistryActivateParams& params);
cw::ipc::IpcResult deactivate(const DaemonState& state, const cw::ipc::RegistryDeactivateParams& params);
cw::ipc::IpcResult import_pack(const DaemonState& state, const cw::ipc::RegistryImportPackParams& params);
cw::ipc::IpcResult list_active(const DaemonState& state, const cw::ipc::ListLimitParams& params);

}  // namespace cw::daemon::handlers::registry

namespace cw::daemon {
/// The eight registry_* methods, each on the blocking pool.
void register_registry_handlers(MethodTable& table, std::shared_ptr<DaemonState> state);
}  // namespace cw::daemon
