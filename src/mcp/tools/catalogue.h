#pragma once
// The tool table: one row per tool, in router order, with everything the adapter knows of it: its name
// and enumerator, its description for `tools/list` and its summary for `system_discover`, its input
// schema, its argument reader and the daemon call it makes. The router, `tools/list` and
// `system_discover` all read these rows; adding a tool is its row plus its argument reader.

#include <any>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/request.h"
#include "json/value.h"
#include "json/writer.h"
#include "mcp/mcp_error.h"
#include "mcp/tools/schema.h"

namespace cw::mcp::tools {

/// The tools in router order; each row names its enumerator and the table checks the order.
enum class Tool : std::uint8_t {
    system_discover,
    health,
    policy_status,
    self_check,
    command_start_combed,
    run_and_watch,
    command_status,
    command_output_tail,
    bucket_events_since,
    bucket_wait,
    bucket_summary,
    event_context,
    registry_search,
    registry_get,
    registry_upsert,
    registry_test,
    registry_activate,
    registry_import_pack,
    registry_deactivate,
    registry_list_active,
    file_read_window,
    file_search,
    file_watch_start,
    file_watch_stop,
    file_watch_list,
    pty_command_start,
    pty_command_write_stdin,
    pty_command_stop,
    pty_command_list,
    runtime_state,
    probe_list,
    probe_status,
    subscription_open,
    subscription_pull,
    subscription_list,
    subscription_close,
    subscription_seek,
};
inline constexpr std::size_t kToolCount = 37;

/// The argument record a row's reader gave, for the same row's conversion into its request.
using ToolArguments = std::any;

/// How a tool's call goes once its arguments are read.
enum class Flow : std::uint8_t {
    request,        ///< the readiness step, its one request, the reply shaped into the result
    pull,           ///< the same under the long deadline, announcing new events before the result
    run_and_watch,  ///< a start, then bounded status and wait rounds
    discover,       ///< the daemon's discovery answer or why there is none; never fails for the daemon
};

/// One tool. A published record has no title, output schema, annotations, execution, icons or _meta.
struct ToolRow {
    Tool tool;
    std::string_view name;
    std::string_view description;  ///< `tools/list`
    std::string_view summary;      ///< the `system_discover` catalogue
    Schema (*schema)();
    /// Reads the argument record from the call's `arguments` (nullptr when absent); -32602
    /// "failed to deserialize parameters: ..." before anything is sent.
    std::expected<ToolArguments, McpError> (*read)(const json::Value* arguments);
    /// The first request from the record `read` gave; an id, scope, severity, stream or rule check
    /// fails here with -32602 and nothing is sent.
    std::expected<ipc::IpcRequest, McpError> (*request)(ToolArguments arguments);
    ipc::Method method;  ///< what `request` sends
    /// Whether the request may go again after a transport failure once it was written: the method's
    /// own row says (`ipc::is_resend_safe`).
    bool resend_safe = false;
    Flow flow = Flow::request;
    bool pty = false;  ///< needs the PTY runtime, which this platform lacks
    bool not_implemented = false;
};

/// The 37 rows in router order.
std::span<const ToolRow> tool_catalog();
const ToolRow& tool_row(Tool tool);
/// The row of a published name, or none: the one lookup of a `tools/call` name.
const ToolRow* find_tool(std::string_view name);
/// The first row whose call sends `method` (run_and_watch's rounds go as their own tools do).
const ToolRow* tool_sending(ipc::Method method);

/// A published tool: name, description and input schema.
struct ToolRecord {
    std::string_view name;
    std::string_view description;
    Schema input_schema;
};

std::string_view tool_name(Tool tool);
std::optional<Tool> tool_by_name(std::string_view name);

/// The row's reader and conversion, by tool.
std::expected<ToolArguments, McpError> read_tool_arguments(Tool tool, const json::Value* arguments);
std::expected<ipc::IpcRequest, McpError> tool_request(Tool tool, ToolArguments arguments);

/// The record of one tool; records of the same argument record share one schema object.
ToolRecord tool_record(Tool tool);
/// All records in router order.
std::vector<ToolRecord> tool_records();

/// {"name","description","inputSchema"} in that order, the schema's keys sorted at every level.
void write_tool_record(json::Writer& writer, const ToolRecord& record);
/// The `tools/list` result: {"tools":[...]} with the records sorted by name.
std::string tools_list_result();

}  // namespace cw::mcp::tools
