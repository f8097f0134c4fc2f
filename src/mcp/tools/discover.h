#pragma once
// system_discover: the adapter's version and MCP revision, the daemon's own discovery answer (or why
// there is none), and whether each of the 37 tools can be used now. It never fails for the daemon.

#include "ipc/pipe_client.h"
#include "mcp/tools/tool_result.h"
#include "supervisor/version.h"

namespace cw::mcp::tools {

inline constexpr std::string_view kAdapterVersion = supervisor::kBuildVersion;
inline constexpr std::string_view kDiscoverMcpSpec = "2025-11-25";
inline constexpr std::string_view kPtyUnavailableReason =
    "PTY runtime unavailable on this platform (ConPTY pending)";

/// {adapter_version, mcp_spec, daemon_available, daemon, daemon_error, tools}, keys in that order and
/// each tool entry {name, status, description, requires_daemon, available, unavailable_reason}.
ToolOutcome discover_result(const ipc::pipe_client::Result& reply);

}  // namespace cw::mcp::tools
