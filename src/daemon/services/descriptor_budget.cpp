#include "daemon/services/descriptor_budget.h"

#include <dirent.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>

namespace cw::daemon {

namespace {

/// The connections the listener may hold (its cap and reserve), none before it has started, and the
/// connections open now.
std::atomic<std::size_t> connection_room{0};
std::atomic<std::size_t> open_connections{0};

/// Descriptors requests leave free: the fixed reserve until the listener has set its room, then the
/// margin and the descriptors of the connections not yet open (those open are counted as open).
std::size_t request_reserve() {
    const std::size_t room = connection_room.load(std::memory_order_relaxed);
    if (room == 0) return kDescriptorReserve;
    const std::size_t open = open_connections.load(std::memory_order_relaxed);
    return kServerDescriptorMargin + (room - std::min(open, room));
}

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
    const std::size_t reserve = request_reserve();
    const std::size_t usable = count.limit > reserve ? count.limit - reserve : 0;
    if (!open || count.open > usable || needed > usable - count.open) return std::unexpected(count);
    return count;
}

std::string too_many_open_files(const DescriptorCount& count) {
    return fmt::format("too many open files: {} descriptors open, limit {}", count.open, count.limit);
}

ConnectionBudget connection_budget(std::size_t cap, std::size_t reserve) {
    ConnectionBudget budget;
    budget.count.limit = soft_limit();
    budget.count.open = open_descriptors().value_or(budget.count.limit);
    const std::size_t free = budget.count.limit - std::min(budget.count.open, budget.count.limit);
    const std::size_t spare = free > kServerDescriptorMargin ? free - kServerDescriptorMargin : 0;
    const std::size_t room = std::min(cap + reserve, spare / 2);
    budget.reserve = reserve == 0 ? 0 : std::clamp<std::size_t>(room / 4, 1, reserve);
    budget.cap = std::max<std::size_t>(room > budget.reserve ? room - budget.reserve : 0, 1);
    budget.cap = std::min(budget.cap, std::max<std::size_t>(cap, 1));
    budget.lowered = budget.cap < cap || budget.reserve < reserve;
    connection_room.store(budget.cap + budget.reserve, std::memory_order_relaxed);
    return budget;
}

void connection_opened() noexcept {
    open_connections.fetch_add(1, std::memory_order_relaxed);
}

void connection_closed() noexcept {
    open_connections.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace cw::daemon
