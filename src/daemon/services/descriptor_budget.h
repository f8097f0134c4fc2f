#pragma once

// The file descriptors a request may still open. Watches, command spawns and file reads take theirs
// from the process's open-file limit; a reserve below it is kept for the listener, its connections and
// the store, so that health and shutdown are answered and rows stored at the limit.

#include <cstddef>
#include <expected>
#include <string>

namespace cw::daemon {

/// Descriptors kept free for the listener, its connections and the store.
inline constexpr std::size_t kDescriptorReserve = 64;

/// Descriptors a request takes, counted with the ones it opens only for a moment.
inline constexpr std::size_t kWatchDescriptors = 2;     // the start's check, the probe's file
inline constexpr std::size_t kCommandDescriptors = 8;   // pipes, /dev/null and the pidfd of a spawn
inline constexpr std::size_t kFileReadDescriptors = 1;  // the file read

struct DescriptorCount {
    std::size_t open = 0;   ///< descriptors open now
    std::size_t limit = 0;  ///< the process's (soft) open-file limit
};

/// Whether `needed` more descriptors fit below the reserve: the figures either way (in the error when
/// they do not). Counts the descriptors open now, so what every part of the daemon holds is counted.
std::expected<DescriptorCount, DescriptorCount> descriptor_room(std::size_t needed);

/// "too many open files: {open} descriptors open, limit {limit}"
std::string too_many_open_files(const DescriptorCount& count);

}  // namespace cw::daemon
