#pragma once

// The sensitive files by what they are, not by the name they are reached under: a hard link to a key,
// or a bind mount of it, has another path but the key's device and inode.

#include <sys/stat.h>

#include <filesystem>
#include <optional>

namespace cw::daemon {

/// The sensitive location whose file `opened` is (same device and inode), if any. The locations are
/// the sensitive suffixes under the user's home ($HOME and the home the password database gives) and
/// the absolute ones (/etc/shadow, /etc/sudoers), each with links followed; those that do not exist or
/// cannot be looked at are skipped. Looked up at each call, so a key made after the start counts.
std::optional<std::filesystem::path> sensitive_file_behind(const struct stat& opened);

/// The refusal's text for a file that `sensitive_file_behind` names: "path '{path}' is the same file as
/// '{secret}', which matches a default-deny sensitive suffix (SECURITY.md §5)".
std::string same_file_refusal(const std::filesystem::path& path, const std::filesystem::path& secret);

}  // namespace cw::daemon
