/*
 * Tells whether an opened file is one of the sensitive files. It compares the file's device and
 * inode with each sensitive location, and stats every location afresh on each call.
 */
#include "daemon/services/sensitive_files.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daemon/services/policy_router.h"
#include "platform/utf8.h"

namespace cw::daemon {

namespace {

std::vector<std::filesystem::path> homes() {
    std::vector<std::filesystem::path> found;
    // HOME counts only when it is an absolute path.
    if (const char* home = ::getenv("HOME"); home != nullptr && home[0] == '/') found.emplace_back(home);
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* result = nullptr;
    // If the 16384-byte buffer is too small, getpwuid_r fails and only HOME is used.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] == '/') {
        const std::filesystem::path home(result->pw_dir);
        // There are at most two entries, so comparing with the first is enough to avoid a
        // duplicate home.
        if (found.empty() || found.front() != home) found.push_back(home);
    }
    return found;
}

}  // namespace

std::optional<std::filesystem::path> sensitive_file_behind(const struct stat& opened) {
    const auto same = [&](const std::filesystem::path& location) {
        struct stat info {};
        // stat follows links, so a link at the location is compared by the file it points to.
        return ::stat(location.c_str(), &info) == 0 && info.st_dev == opened.st_dev &&
               info.st_ino == opened.st_ino;
    };
    const auto home_dirs = homes();
    for (const std::string_view suffix : kSensitivePathSuffixes) {
        // Absolute suffixes are checked once as written. Relative ones are checked under each
        // home, so ".ssh/id_rsa" becomes "$HOME/.ssh/id_rsa". The first match in table order is
        // returned.
        if (suffix.starts_with('/')) {
            const std::filesystem::path location(suffix);
            if (same(location)) return location;
            continue;
        }
        for (const auto& home : home_dirs) {
            const auto location = home / suffix;
            if (same(location)) return location;
        }
    }
    return std::nullopt;
}

std::string same_file_refusal(const std::filesystem::path& path, const std::filesystem::path& secret) {
    return fmt::format(
        "path '{}' is the same file as '{}', which matches a default-deny sensitive suffix (SECURITY.md §5)",
        platform::path_to_utf8_lossy(path), platform::path_to_utf8_lossy(secret));
}

}  // namespace cw::daemon
