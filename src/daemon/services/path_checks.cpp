/*
 * Guards a file read or watch in three stages. `check_path_policy` requires an absolute path,
 * resolves it with realpath and asks the router. `check_read_path` inspects the resolved target.
 * `open_checked_file` opens it and then verifies, through the open descriptor, that the file
 * actually opened still passes. The last stage covers a path that changes between the check and
 * the open.
 */
#include "daemon/services/path_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "daemon/services/path_text.h"
#include "daemon/services/sensitive_files.h"
#include "daemon/services/state.h"
#include "platform/file_open.h"
#include "platform/utf8.h"

namespace cw::daemon {

using cw::ipc::IpcError;
using cw::ipc::IpcErrorCode;

namespace {

// ENOTDIR counts as missing. For example, "/etc/hosts/x" fails this way because a component along
// the path is a file.
bool is_missing(int code) {
    return code == ENOENT || code == ENOTDIR;
}

IpcError not_regular(const std::filesystem::path& path) {
    return {IpcErrorCode::FileNotFound,
            fmt::format("'{}' is not a regular file", platform::path_to_utf8_lossy(path))};
}

}  // namespace

std::expected<std::filesystem::path, IpcError> check_path_policy(const RouterPolicy& policy,
                                                                 const std::filesystem::path& path,
                                                                 PolicyKind kind) {
    // The test is on the text alone, so it runs before any filesystem call; "notes.txt" or "./x"
    // are refused here.
    if (!path.native().starts_with('/')) {
        return std::unexpected(IpcError{
            IpcErrorCode::PathDenied,
            fmt::format("path '{}' must be absolute (e.g. /home/you/project/notes.txt); the daemon has no "
                        "workspace root and would otherwise resolve it against its own working directory",
                        platform::path_to_utf8_lossy(path))});
    }
    // Links are resolved before the policy sees the path, so the router judges the real target
    // rather than the name given.
    auto canonical = canonicalize(path);
    if (!canonical) {
        if (is_missing(canonical.error().code)) {
            return std::unexpected(
                IpcError{IpcErrorCode::FileNotFound,
                         fmt::format("'{}' does not exist", platform::path_to_utf8_lossy(path))});
        }
        return std::unexpected(IpcError{IpcErrorCode::Internal,
                                        fmt::format("resolve '{}': {}", platform::path_to_utf8_lossy(path),
                                                    canonical.error().display())});
    }
    // Any kind other than WatchPath is judged as a read.
    const auto request = kind == PolicyKind::WatchPath ? PolicyRequest::watch_path(*canonical)
                                                       : PolicyRequest::read_path(*canonical);
    auto verdict = router::decide(policy, request);
    // Only Deny refuses; every other decision lets the canonical path through.
    if (verdict.decision == Decision::Deny) {
        return std::unexpected(IpcError{IpcErrorCode::PathDenied, std::move(verdict.reason)});
    }
    return std::move(*canonical);
}

std::expected<std::filesystem::path, IpcError> check_path_policy(const DaemonState& state,
                                                                 const std::filesystem::path& path,
                                                                 PolicyKind kind) {
    // Same checks as above, using the daemon state's policy.
    return check_path_policy(state.policy, path, kind);
}

std::expected<struct stat, IpcError> check_read_path(const std::filesystem::path& path) {
    struct stat metadata {};
    if (::stat(path.c_str(), &metadata) != 0) {
        const auto error = platform::OsError::last();
        if (is_missing(error.code)) {
            return std::unexpected(
                IpcError{IpcErrorCode::FileNotFound,
                         fmt::format("'{}' does not exist", platform::path_to_utf8_lossy(path))});
        }
        return std::unexpected(
            IpcError{IpcErrorCode::Internal,
                     fmt::format("stat '{}': {}", platform::path_to_utf8_lossy(path), error.display())});
    }
    // Only directories are refused here. FIFOs, sockets and devices pass this check and are
    // refused by the S_ISREG test in `open_checked_file`.
    if (S_ISDIR(metadata.st_mode) || S_ISLNK(metadata.st_mode)) return std::unexpected(not_regular(path));
    return metadata;
}

std::expected<platform::UniqueFd, IpcError> open_checked_file(const RouterPolicy& policy,
                                                              const std::filesystem::path& checked) {
    // O_NONBLOCK: a FIFO swapped in must not hold the thread until a writer appears.
    auto fd = platform::open_cloexec(checked.native(), O_RDONLY | O_NONBLOCK);
    // Any open failure, including a file that vanished since the checks, is reported as Internal
    // rather than file_not_found.
    if (!fd)
        return std::unexpected(
            IpcError{IpcErrorCode::Internal, fmt::format("open: {}", fd.error().display())});
    struct stat metadata {};
    // `fstat` on the descriptor describes the file actually opened, whatever the path now names.
    if (::fstat(fd->get(), &metadata) != 0) {
        return std::unexpected(
            IpcError{IpcErrorCode::Internal, fmt::format("open: {}", platform::OsError::last().display())});
    }
    if (!S_ISREG(metadata.st_mode)) return std::unexpected(not_regular(checked));
    // Resolving the descriptor's /proc entry gives the path of the opened file. When it cannot be
    // resolved, the open fails as Internal.
    auto opened = canonicalize(fmt::format("/proc/self/fd/{}", fd->get()));
    if (!opened) {
        return std::unexpected(
            IpcError{IpcErrorCode::Internal, fmt::format("open: {}", opened.error().display())});
    }
    // An unchanged path was already judged by `check_path_policy`. A different one is always
    // judged as a read, even when the caller is watching.
    if (*opened != checked) {
        auto verdict = router::decide(policy, PolicyRequest::read_path(*opened));
        if (verdict.decision == Decision::Deny) {
            return std::unexpected(IpcError{IpcErrorCode::PathDenied, std::move(verdict.reason)});
        }
    }
    // A hard link (or bind mount) of a secret has a harmless name; it is refused as the secret is.
    if (auto secret = sensitive_file_behind(metadata)) {
        return std::unexpected(IpcError{IpcErrorCode::PathDenied, same_file_refusal(*opened, *secret)});
    }
    // The descriptor keeps O_NONBLOCK; for a regular file POSIX reads ignore that flag.
    return std::move(*fd);
}

}  // namespace cw::daemon
