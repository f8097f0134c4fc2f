#pragma once

// The file descriptors a request may still open, and the connections the listener may hold. Watches,
// command spawns and file reads take theirs from the process's open-file limit; below it a reserve is
// kept for the listener, its connections and the store, so that health and shutdown are answered and
// rows stored at the limit.
//
// The listener's connections are held to what the daemon can spare as well (`connection_budget`): of
// the descriptors not open when the listener starts, less a margin for the store's own files and the
// listener's work, at most half go to connections (the cap and its reserve), and requests stop where
// the margin and the descriptors of the connections not yet open remain. So neither idle connections nor
// watches take every descriptor; at a low limit the cap is lower than 255, and at that cap idle connections
// are evicted as at 255.

#include <cstddef>
#include <expected>
#include <string>

namespace cw::daemon {

/// Descriptors kept free for the listener, its connections and the store until the listener has taken
/// its room (`connection_budget`).
inline constexpr std::size_t kDescriptorReserve = 64;
/// Descriptors kept free beside the connections: the store's journal and temporary files, the
/// listener's socket, lock and accept, the count of open descriptors itself.
inline constexpr std::size_t kServerDescriptorMargin = 16;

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

/// What the listener may hold: `cap` connections under the cap and `reserve` beyond it.
struct ConnectionBudget {
    std::size_t cap = 0;
    std::size_t reserve = 0;
    DescriptorCount count;  ///< the figures it was computed from
    bool lowered = false;   ///< less than asked for
};

/// The cap and reserve (at most `cap` and `reserve`, at least one each) that fit in the descriptors the
/// daemon can spare now; from then on requests leave the room of the connections not yet open and the
/// margin (`descriptor_room`) instead of the fixed reserve.
ConnectionBudget connection_budget(std::size_t cap, std::size_t reserve);

/// A connection the listener holds, from its accept to its close (counted against the room above).
void connection_opened() noexcept;
void connection_closed() noexcept;

}  // namespace cw::daemon
