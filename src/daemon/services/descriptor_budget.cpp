#include "daemon/services/descriptor_budget.h"

#include <dirent.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace cw::daemon {

namespace {

std::size_t soft_limit() {
    struct rlimit limits {};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0 || limits.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<std::size_t>(limits.rlim_cur);
}

/// The entries of /proc/self/fd, less the one the listing itself holds; none when it cannot be listed
/// (no descriptor is left for it, say).
std::optional<std::size_t> open_descriptors() {
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) return std::nullopt;
    std::size_t entries = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] != '.') ++entries;
    }
    ::closedir(listing);
    return entries > 0 ? entries - 1 : 0;
}

}  // namespace

std::expected<DescriptorCount, DescriptorCount> descriptor_room(std::size_t needed) {
    DescriptorCount count;
    count.limit = soft_limit();
    const auto open = open_descriptors();
    count.open = open.value_or(count.limit);
    const std::size_t usable = count.limit > kDescriptorReserve ? count.limit - kDescriptorReserve : 0;
    if (!open || count.open > usable || needed > usable - count.open) return std::unexpected(count);
    return count;
}

std::string too_many_open_files(const DescriptorCount& count) {
    return fmt::format("too many open files: {} descriptors open, limit {}", count.open, count.limit);
}

}  // namespace cw::daemon
