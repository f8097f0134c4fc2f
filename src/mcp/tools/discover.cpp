/*
 * Builds the `system_discover` result from the daemon's reply. If the reply is a failure or a
 * response of another type, the `daemon` field is null and `daemon_error` gives the reason; a
 * `DiscoverResponse` is written in full. Then each catalogue row is listed with its status,
 * summary and current availability: `system_discover` is always usable, PTY tools never are, and
 * every other tool only when the daemon answered. A writer error becomes a serialize error instead
 * of a text result.
 */
#include "mcp/tools/discover.h"

#include <string>
#include <variant>

#include <fmt/format.h>

#include "json/record.h"
#include "json/writer.h"
#include "mcp/daemon_client.h"
#include "mcp/tools/catalogue.h"

namespace cw::mcp::tools {

namespace {

// PTY tools are recognised by these four names alone.
bool is_pty_tool(std::string_view name) {
    return name == "pty_command_start" || name == "pty_command_write_stdin" || name == "pty_command_stop" ||
           name == "pty_command_list";
}

}  // namespace

ToolOutcome discover_result(const ipc::pipe_client::Result& reply) {
    const ipc::DiscoverResponse* daemon = nullptr;
    std::string daemon_error;
    if (!reply) {
        // The message reads as "daemon ipc error [<code name>]: <message>".
        const ipc::IpcError error = daemon_client::reported_error(reply.error());
        daemon_error =
            fmt::format("daemon ipc error [{}]: {}", ipc::error_code_name(error.code), error.message);
    } else if (!(daemon = std::get_if<ipc::DiscoverResponse>(&*reply))) {
        daemon_error =
            "unexpected_ipc_response: daemon returned a response that did not match system_discover";
    }
    // True only when the reply held a `DiscoverResponse`.
    const bool available = daemon != nullptr;

    std::string buffer;
    buffer.reserve(128);
    json::Writer w(json::WriteOptions{}, std::move(buffer));
    w.begin_object();
    w.key("adapter_version");
    w.string(kAdapterVersion);
    w.key("mcp_spec");
    w.string(kDiscoverMcpSpec);
    w.key("daemon_available");
    w.boolean(available);
    w.key("daemon");
    if (daemon) {
        json::write(w, *daemon);
    } else {
        w.null();
    }
    w.key("daemon_error");
    if (available) {
        w.null();
    } else {
        w.string(daemon_error);
    }
    w.key("tools");
    w.begin_array();
    for (const ToolCatalogEntry& entry : tool_catalog()) {
        const bool self = entry.name == "system_discover";
        const bool pty = is_pty_tool(entry.name);
        // For example, with the daemon down, `system_discover` stays usable and the rest report
        // "daemon_unavailable"; PTY tools report `kPtyUnavailableReason` even when the daemon is
        // up.
        const bool usable = self || (!pty && available);
        w.begin_object();
        w.key("name");
        w.string(entry.name);
        w.key("status");
        // Status comes only from `not_implemented` and does not depend on availability.
        w.string(entry.not_implemented ? "not_implemented" : "live");
        w.key("description");
        w.string(entry.summary);
        w.key("requires_daemon");
        // False only for `system_discover`, the one tool answered without the daemon.
        w.boolean(!self);
        w.key("available");
        w.boolean(usable);
        w.key("unavailable_reason");
        if (usable) {
            w.null();
        } else {
            w.string(pty ? kPtyUnavailableReason : "daemon_unavailable");
        }
        w.end_object();
    }
    w.end_array();
    w.end_object();
    if (w.error()) return std::unexpected(serialize_error(*w.error()));
    return text_result(w.take());
}

}  // namespace cw::mcp::tools
