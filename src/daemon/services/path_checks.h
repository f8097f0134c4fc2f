#pragma once

// The checks every path the agent names passes before a file is read or watched: absolute, canonical,
// allowed by the policy, a regular file; and the open that makes sure the file read is the one checked.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "daemon/services/policy_router.h"
#include "ipc/error_code.h"
#include "platform/unique_fd.h"

namespace cw::daemon {

struct DaemonState;

/// Absolute (starts with "/"), canonical (realpath), then the policy router with `kind` (`ReadPath` or
/// `WatchPath`): the canonical path, or path_denied / file_not_found / internal.
std::expected<std::filesystem::path, cw::ipc::IpcError> check_path_policy(const RouterPolicy& policy,
                                                                          const std::filesystem::path& path,
                                                                          PolicyKind kind);
std::expected<std::filesystem::path, cw::ipc::IpcError> check_path_policy(const DaemonState& state,
                                                                          const std::filesystem::path& path,
                                                                          PolicyKind kind);

/// The file's metadata (links followed): file_not_found when it is missing or a directory.
std::expected<struct stat, cw::ipc::IpcError> check_read_path(const std::filesystem::path& path);

/// Opens the checked path without blocking, refuses anything but a regular file, and, when the
/// descriptor's own path differs from `checked` (a link swapped in after the checks), puts that path
/// to the policy again; a file that is one of the sensitive files under another name (a hard link) is
/// refused as path_denied.
std::expected<platform::UniqueFd, cw::ipc::IpcError> open_checked_file(const RouterPolicy& policy,
                                                                       const std::filesystem::path& checked);

}  // namespace cw::daemon
