#pragma once
// The "daemon_unavailable" error of a call made while no daemon answers: -32603 with the daemon status
// the adapter holds (how it started, or why it could not) as `data.details`.

#include "mcp/mcp_error.h"
#include "supervisor/ensure.h"

namespace cw::mcp::tools {

/// -32603 "daemon_unavailable", data {code:"daemon_unavailable", details, message:"cinderwickd is not
/// reachable"}; `details` by status: already_running {endpoint, pid}, started {endpoint, log_path, pid},
/// unavailable {diagnostics {endpoint, last_error, log_path, startup_attempted, startup_elapsed_ms},
/// reason}. An unknown pid, an empty last error and a missing log path are null.
McpError daemon_unavailable_error(const supervisor::EnsureOutcome& status);

}  // namespace cw::mcp::tools
