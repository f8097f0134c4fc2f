#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/saturating.h"
#include "probes/error.h"
#include "probes/line_reader.h"

namespace cw::probes::file {

/// Where a file probe starts reading: at the size the file has when first opened, or at its first byte.
enum class FileStartPosition { End, Beginning };

/// Most bytes one cycle reads: a large backlog is read over several cycles, with the cancel check between
/// them, instead of holding the probe's strand until the end of the file.
inline constexpr std::size_t CYCLE_READ_MAX_BYTES = 1 << 20;

/// What one read found besides the bytes.
struct FollowRead {
    bool rotated = false;    ///< the path names another file than at the previous read
    bool truncated = false;  ///< the file is smaller than at the previous read
    bool more = false;       ///< the budget ended the read before the end of the file
};

/// The follow state of one watched file, in two halves. `read` is the blocking half of a cycle: stat
/// and open without blocking (regular files only; anything else at the path is an I/O error), measure,
/// notice rotation and truncation, read the new bytes up to a budget, close. `deliver` cuts what was read
/// into lines and keeps a line still being written (up to the line cap) for the next cycle, so an
/// unfinished tail is read once, not again every cycle. One caller at a time, from any thread.
class FileFollower {
  public:
    FileFollower(std::filesystem::path path, FileStartPosition start);

    /// A missing file is not an error: nothing is read and the next read tries again.
    std::expected<FollowRead, FileProbeError> read(std::size_t budget = CYCLE_READ_MAX_BYTES);

    /// Calls `on_line(const RawLine&, std::uint64_t byte_offset)` for every complete line of the last
    /// read, in order; `byte_offset` is the line's first byte in the file.
    template <class OnLine>
    void deliver(OnLine&& on_line) {
        splitter_.feed(chunk_, [&](const RawLine& line) {
            const std::uint64_t at = offset_;
            offset_ = platform::saturating_add(offset_, line.consumed);
            on_line(line, at);
        });
        chunk_.clear();
        if (chunk_.capacity() > KEPT_CHUNK_CAPACITY) chunk_.shrink_to_fit();
    }

    /// Every byte read from the file so far.
    std::uint64_t bytes_read() const noexcept { return bytes_read_; }

  private:
    static constexpr std::size_t KEPT_CHUNK_CAPACITY = 64 * 1024;

    void restart_at(std::uint64_t offset);

    const std::filesystem::path path_;
    const FileStartPosition start_;
    LineSplitter splitter_;
    std::string chunk_;
    std::uint64_t offset_ = 0;         ///< first byte not yet delivered
    std::uint64_t read_position_ = 0;  ///< first byte not yet read: `offset_` plus the held partial line
    std::uint64_t bytes_read_ = 0;
    bool seen_ = false;
    std::uint64_t previous_size_ = 0;
    bool identity_known_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace cw::probes::file
