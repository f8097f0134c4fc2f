#pragma once
// The result of every single-request tool from its own method's reply: the reply record written under
// its own field names straight into the sorted result text, with the few changes each tool makes
// (health keeps only `uptime_secs` beside `ok`, event_context and registry_import_pack write every key,
// runtime_state keeps the record's own order). `run_and_watch` and `system_discover` write their
// results themselves.

#include <optional>
#include <span>

#include "ipc/response.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"
#include "mcp/mcp_error.h"
#include "mcp/tools/tool_result.h"

namespace cw::mcp::tools {

/// The result from a reply the caller checked answers the method its tool sent.
Answer shape_reply(const ipc::IpcResponse& reply);

/// The record in its wire form with the members of every object sorted (see `sort_members`); a
/// writer's failure is the serialize error.
template <class T>
Answer sorted_record_text(const T& record, std::span<const DefaultMember> defaults = {}) {
    std::string buffer;
    buffer.reserve(256);
    json::Writer writer(json::WriteOptions{}, std::move(buffer));
    json::write(writer, record);
    if (writer.error()) return std::unexpected(serialize_error(*writer.error()));
    auto sorted = sort_members(writer.text(), defaults);
    if (!sorted) return std::unexpected(serialize_error(sorted.error()));
    return std::move(*sorted);
}

/// The `notifications/message` parameters a pull with events announces: level info, logger
/// "cinderwick", data {count, lagged, max_severity, subscription:"new_events"}; none for an idle pull.
std::optional<json::Value> new_events_notification(const ipc::SubscriptionPullResponse& reply);

}  // namespace cw::mcp::tools
