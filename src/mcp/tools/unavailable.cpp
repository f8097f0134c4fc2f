/*
 * Builds the error a tool call returns when no daemon answers. The supervisor's EnsureOutcome is
 * visited once, and each of its three alternatives becomes a `details` object whose status word
 * names that alternative. That object sits under `data` beside a fixed code and message. Absent or
 * empty inputs become JSON null instead of being left out, so each status always carries the same
 * set of keys.
 */
#include "mcp/tools/unavailable.h"

#include <string>
#include <utility>
#include <variant>

#include "mcp/result_writers.h"
#include "platform/utf8.h"

namespace cw::mcp::tools {

namespace {

json::Value path_text(const std::filesystem::path& path) {
    return json::Value(platform::path_to_utf8_lossy(path));
}

// An absent pid is written as null rather than as 0.
json::Value pid_value(const std::optional<std::uint32_t>& pid) {
    return pid ? json::Value(*pid) : json::Value();
}

std::string_view reason_word(supervisor::EnsureError reason) {
    switch (reason) {
        case supervisor::EnsureError::SpawnFailed:
            return "spawn_failed";
        case supervisor::EnsureError::StartupTimeout:
            return "startup_timeout";
        case supervisor::EnsureError::EndpointBindFailed:
            return "endpoint_bind_failed";
        case supervisor::EnsureError::BinaryNotFound:
            return "binary_not_found";
    }
    // Only a value outside the four enumerators reaches this line, and it is reported as
    // spawn_failed.
    return "spawn_failed";
}

json::Value details_value(const supervisor::EnsureOutcome& status) {
    json::Value details(json::Object{});
    // The cast hands std::visit the outcome as its three-alternative variant, so the final else
    // branch is the Unavailable case; in every branch the keys are set in ascending byte order,
    // the order sort_members gives them.
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, supervisor::AlreadyRunning>) {
                details.set("endpoint", result_json::endpoint_value(s.endpoint));
                details.set("pid", pid_value(s.pid));
                details.set("status", "already_running");
            } else if constexpr (std::is_same_v<S, supervisor::Started>) {
                details.set("endpoint", result_json::endpoint_value(s.endpoint));
                details.set("log_path", path_text(s.log_path));
                details.set("pid", pid_value(s.pid));
                details.set("status", "started");
            } else {
                json::Value diagnostics(json::Object{});
                diagnostics.set("endpoint", result_json::endpoint_value(s.endpoint));
                diagnostics.set("last_error",
                                s.last_error.empty() ? json::Value() : json::Value(s.last_error));
                diagnostics.set("log_path", s.log_path ? path_text(*s.log_path) : json::Value());
                diagnostics.set("startup_attempted", s.startup_attempted);
                diagnostics.set("startup_elapsed_ms", s.startup_elapsed_ms);
                details.set("diagnostics", std::move(diagnostics));
                details.set("reason", reason_word(s.reason));
                details.set("status", "unavailable");
            }
        },
        static_cast<
            const std::variant<supervisor::AlreadyRunning, supervisor::Started, supervisor::Unavailable>&>(
            status));
    return details;
}

}  // namespace

McpError daemon_unavailable_error(const supervisor::EnsureOutcome& status) {
    json::Value data(json::Object{});
    data.set("code", "daemon_unavailable");
    data.set("details", details_value(status));
    data.set("message", "cinderwickd is not reachable");
    // The top-level message repeats data.code; the sentence meant for a person is only in
    // data.message.
    return McpError{error_code::internal_error, "daemon_unavailable", std::move(data)};
}

}  // namespace cw::mcp::tools
