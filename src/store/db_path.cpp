/*
 * Refuses a database path whose directory sits on a 9p mount by reading the mount table, splitting
 * each line into fields and taking the mount point (fifth field) and filesystem type (the field
 * after the lone "-"). The longest mount point that begins the directory's text decides.
 * check_db_path reads the table from a file and hands its text to check_db_path_against.
 */
#include "store/db_path.h"

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.h"
#include "platform/utf8.h"

namespace cw::store {

namespace {

// Runs of blanks count as one separator and edge blanks give no empty field, so "a  b\t" yields
// two fields.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (i < line.size()) {
        while (i < line.size() && blank(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !blank(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// A bare file name lies in "."; symlinks are resolved so the prefix test sees the real place, and
// on failure the database path's own text is compared instead.
std::string directory_text(const std::filesystem::path& db_path) {
    std::filesystem::path dir = db_path.parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(dir, ec);
    return platform::path_to_utf8_lossy(ec ? db_path : canonical);
}

}  // namespace

std::expected<void, StoreError> check_db_path_against(const std::filesystem::path& db_path,
                                                      std::string_view mountinfo_text) {
    const std::string dir = directory_text(db_path);
    std::optional<std::string_view> best_mount;
    std::string_view best_type;
    std::size_t start = 0;
    // The <= also reads the text after the last newline, so a table without a final newline keeps
    // its last line.
    while (start <= mountinfo_text.size()) {
        std::size_t end = mountinfo_text.find('\n', start);
        if (end == std::string_view::npos) end = mountinfo_text.size();
        std::string_view line = mountinfo_text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = end + 1;

        auto fields = fields_of(line);
        std::size_t dash = 0;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        // Lines too short for a mount point, or with no type after the "-", are skipped.
        if (dash == fields.size() || fields.size() < 5 || dash + 1 >= fields.size()) continue;
        std::string_view mount_point = fields[4];
        // A plain text prefix test; equal lengths keep the earlier line. For /mnt/c/data, "/"
        // (length 1) and "/mnt/c" (length 6) both match, and "/mnt/c" supplies the type.
        if (!std::string_view(dir).starts_with(mount_point)) continue;
        if (!best_mount || mount_point.size() > best_mount->size()) {
            best_mount = mount_point;
            best_type = fields[dash + 1];
        }
    }
    if (best_mount && best_type == "9p") {
        return std::unexpected(StoreError::db_on_9p_mount(platform::path_to_utf8_lossy(db_path)));
    }
    return {};
}

std::expected<void, StoreError> check_db_path(const std::filesystem::path& db_path,
                                              const std::filesystem::path& mountinfo_path) {
    struct stat info {};
    // With no table to stat, the path passes unchecked.
    if (::stat(mountinfo_path.c_str(), &info) != 0) return {};
    int fd = ::open(mountinfo_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(StoreError::mount_info_read(platform::os_error_text(errno)));
    std::string text;
    char buffer[8192];
    for (;;) {
        // Reads to end of file, retrying reads cut short by a signal.
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(StoreError::mount_info_read(platform::os_error_text(err)));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return check_db_path_against(db_path, text);
}

}  // namespace cw::store
