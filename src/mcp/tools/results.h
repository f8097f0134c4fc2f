#pragma once
// The result of every single-request tool from its own method's reply: the reply record under its own
// field names, keys sorted at every level, with the few changes each tool makes (health keeps only
// `uptime_secs` beside `ok`, event_context and registry_import_pack write every key, runtime_state keeps
// the record's own order). `run_and_watch` and `system_discover` shape their results themselves.

#include <optional>

#include "ipc/response.h"
#include "json/value.h"
#include "mcp/tools/catalogue.h"
#include "mcp/tools/tool_result.h"

namespace cw::mcp::tools {

/// The result from a reply the caller checked answers the method its tool sent.
ToolOutcome shape_reply(const ipc::IpcResponse& reply);

/// The record as a held value in its wire form, or the writer's failure text.
template <class T>
std::expected<json::Value, std::string> record_value(const T& record);

/// The `notifications/message` parameters a pull with events announces: level info, logger
/// "cinderwick", data {count, lagged, max_severity, subscription:"new_events"}; none for an idle pull.
std::optional<json::Value> new_events_notification(const ipc::SubscriptionPullResponse& reply);

}  // namespace cw::mcp::tools

// ---- implementation ----------------------------------------------------------------------------------

#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"

namespace cw::mcp::tools {

template <class T>
std::expected<json::Value, std::string> record_value(const T& record) {
    json::Writer writer;
    json::write(writer, record);
    if (writer.error()) return std::unexpected(*writer.error());
    auto value = json::parse(writer.text());
    if (!value) return std::unexpected(value.error().message);
    return std::move(*value);
}

}  // namespace cw::mcp::tools
