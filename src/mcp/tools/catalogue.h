#pragma once
// The 37 tools in router order: each tool's record for `tools/list` (name, description, input schema)
// and its row of the static catalogue that `system_discover` reports.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"
#include "mcp/tools/schema.h"

namespace cw::mcp::tools {

/// The tools in router order (the order of the catalogue rows).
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

/// One row of the static catalogue.
struct ToolCatalogEntry {
    std::string_view name;
    std::string_view summary;
    bool not_implemented = false;
};

/// A published tool: no title, output schema, annotations, execution, icons or _meta.
struct ToolRecord {
    std::string_view name;
    std::string_view description;
    Schema input_schema;
};

std::string_view tool_name(Tool tool);
std::optional<Tool> tool_by_name(std::string_view name);

/// The 37 catalogue rows in router order.
std::span<const ToolCatalogEntry> tool_catalog();

/// The record of one tool; records of the same argument record share one schema object.
ToolRecord tool_record(Tool tool);
/// All records in router order.
std::vector<ToolRecord> tool_records();

/// {"name","description","inputSchema"} in that order, the schema's keys sorted at every level.
void write_tool_record(json::Writer& writer, const ToolRecord& record);
/// The `tools/list` result: {"tools":[...]} with the records sorted by name.
std::string tools_list_result();

}  // namespace cw::mcp::tools
