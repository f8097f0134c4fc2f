#pragma once
// The request methods of the daemon's protocol: their wire names in index order, which never changes,
// because the dispatcher selects the handler by index and `system_discover` lists the names in this order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cw::ipc {

/// One request method; the value is its index on the wire table (0 to 37).
enum class Method : std::uint8_t {
    system_discover = 0,
    health = 1,
    policy_status = 2,
    self_check = 3,
    bucket_events_since = 4,
    bucket_wait = 5,
    bucket_summary = 6,
    event_context = 7,
    command_start_combed = 8,
    command_status = 9,
    command_output_tail = 10,
    registry_search = 11,
    registry_get = 12,
    registry_upsert = 13,
    registry_test = 14,
    registry_activate = 15,
    registry_import_pack = 16,
    registry_deactivate = 17,
    registry_list_active = 18,
    file_read_window = 19,
    file_search = 20,
    file_watch_start = 21,
    file_watch_stop = 22,
    file_watch_list = 23,
    pty_command_start = 24,
    pty_command_write_stdin = 25,
    pty_command_stop = 26,
    pty_command_list = 27,
    runtime_state = 28,
    probe_list = 29,
    probe_status = 30,
    audit_since = 31,
    subscription_open = 32,
    subscription_pull = 33,
    subscription_list = 34,
    subscription_close = 35,
    subscription_seek = 36,
    shutdown = 37,
};

inline constexpr std::size_t kMethodCount = 38;

/// The 38 wire names in index order (`IpcRequest::variants`).
inline constexpr std::array<std::string_view, kMethodCount> kMethodNames = {
    "system_discover",      "health",
    "policy_status",        "self_check",
    "bucket_events_since",  "bucket_wait",
    "bucket_summary",       "event_context",
    "command_start_combed", "command_status",
    "command_output_tail",  "registry_search",
    "registry_get",         "registry_upsert",
    "registry_test",        "registry_activate",
    "registry_import_pack", "registry_deactivate",
    "registry_list_active", "file_read_window",
    "file_search",          "file_watch_start",
    "file_watch_stop",      "file_watch_list",
    "pty_command_start",    "pty_command_write_stdin",
    "pty_command_stop",     "pty_command_list",
    "runtime_state",        "probe_list",
    "probe_status",         "audit_since",
    "subscription_open",    "subscription_pull",
    "subscription_list",    "subscription_close",
    "subscription_seek",    "shutdown",
};

constexpr std::string_view method_name(Method m) {
    return kMethodNames[static_cast<std::size_t>(m)];
}

/// Exact, case-sensitive lookup of a wire name.
constexpr std::optional<Method> method_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kMethodCount; ++i) {
        if (kMethodNames[i] == name) return static_cast<Method>(i);
    }
    return std::nullopt;
}

}  // namespace cw::ipc
