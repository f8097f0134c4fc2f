#pragma once

// audit_since pages through the audit log; the PTY methods answer that this platform has no PTY
// runtime.

#include <memory>

#include "ipc/params_records.h"
#include "ipc/result.h"
#include "store/audit_sink.h"

namespace cw::daemon {
struct DaemonState;
class MethodTable;
}  // namespace cw::daemon

namespace cw::daemon::handlers {

/// Rows above the cursor, filtered, at most `limit` (absent 200, at most 10,000).
cw::ipc::IpcResult audit_since(store::AuditSink& audit, const cw::ipc::AuditSinceParams& params);

namespace pty {
/// pty_command_start and pty_command_stop.
cw::ipc::IpcResult unavailable();
/// pty_command_list: the same error, not an empty list.
cw::ipc::IpcResult list();
}  // namespace pty

}  // namespace cw::daemon::handlers

namespace cw::daemon {
/// audit_since and the PTY methods but pty_command_write_stdin (the dispatcher's own).
void register_audit_handlers(MethodTable& table, std::shared_ptr<DaemonState> state);
}  // namespace cw::daemon
