#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/saturating.h"
#include "platform/unique_fd.h"
#include "probes/error.h"
#include "probes/line_reader.h"
#include "probes/pipeline.h"

namespace cw::probes::file {

/// Where a file probe starts reading: at the size the file has when first opened, or at its first byte.
enum class FileStartPosition { End, Beginning };

/// Most bytes one cycle reads: a large backlog is read over several cycles, with the cancel check between
/// them, instead of holding the probe's strand until the end of the file.
inline constexpr std::size_t CYCLE_READ_MAX_BYTES = 1 << 20;

/// The bytes just before the read position that every read compares with what it read there last: a file
/// rewritten from its start (emptied and refilled past its old size between two reads) shows a change
/// there, and is read again from its first byte.
inline constexpr std::size_t REWRITE_CHECK_BYTES = 256;

/// The bytes at the start of a file's reserve (a run of zeros up to its end) that every read looks at:
/// a writer that fills its reserve in place, through a memory map or at offsets it chose, changes neither
/// the size nor always the modification time, but writes there first.
inline constexpr std::size_t RESERVE_CHECK_BYTES = 256;

/// Why a file found at the watched path is not read.
struct FileRefusal {
    enum class Kind : std::uint8_t {
        NotRegular,  ///< a directory, FIFO, socket or device
        Denied,      ///< refused by the admission check
    };
    Kind kind = Kind::NotRegular;
    std::string reason;
    friend bool operator==(const FileRefusal&, const FileRefusal&) = default;
};

/// Judges a file opened at the watched path, by the real path of its open descriptor, before any byte of
/// it is read: the reason it may not be read, or none. Called off the I/O threads, once per file.
using FileAdmission = std::function<std::optional<std::string>(const std::filesystem::path& real_path,
                                                               const struct stat& opened)>;

/// What one read found besides the bytes.
struct FollowRead {
    bool rotated = false;    ///< the path names another file than at the previous read
    bool truncated = false;  ///< the file is smaller than at the previous read, or was rewritten
    bool more = false;       ///< the budget ended the read before the end of the file
    /// The file now at the path is not read (nor is anything after it): the follow has ended.
    std::optional<FileRefusal> refused;
};

/// The follow state of one watched file, in two halves. `read` is the blocking half of a cycle: stat the
/// path; a file not seen before is opened without blocking and judged (regular files only, then the
/// admission check) before a byte of it is read; measure, notice rotation, truncation and a rewrite, read
/// the new bytes up to a budget. The file stays open between reads, so while it is followed its inode
/// cannot be given to a new file at the path: a file deleted and created again is always another file.
/// `deliver` cuts what was read into lines. A line still being written is read again, whole, by the next
/// read (the file may have changed under it); only one already longer than the line cap is kept, since
/// its kept bytes are fixed, and read on from where it stopped. Zeros that run up to the end of the file
/// are a reserve its writer has not filled yet (a preallocating or memory-mapped writer): while there is
/// one, every read looks at its first bytes, and once they or the file change, the line under way is read
/// again from its start. A file cut back no further than its last delivered line is read on from the line
/// under way, not from its first byte. One caller at a time, from any thread.
class FileFollower {
  public:
    FileFollower(std::filesystem::path path, FileStartPosition start, FileAdmission admission = {});

    /// A missing file is not an error: nothing is read and the next read tries again.
    std::expected<FollowRead, FileProbeError> read(std::size_t budget = CYCLE_READ_MAX_BYTES);

    /// Hands the bytes of the last read to `feed(LineSource&, std::string_view)`, which cuts their lines
    /// with the source's splitter and takes their numbers and offsets from it (the line pipeline does).
    template <class Feed>
    void deliver_read(Feed&& feed) {
        if (!chunk_read_) return;
        feed(source_, std::string_view(chunk_).substr(lead_));
        offset_ = source_.next_offset;
        after_delivery();
    }

    /// Calls `on_line(const RawLine&, std::uint64_t byte_offset)` for every complete line of the last
    /// read, in order; `byte_offset` is the line's first byte in the file.
    template <class OnLine>
    void deliver(OnLine&& on_line) {
        deliver_read([&](LineSource& source, std::string_view bytes) {
            source.splitter.feed(bytes, [&](const RawLine& line) {
                const std::uint64_t at = source.next_offset;
                source.next_offset = platform::saturating_add(source.next_offset, line.consumed);
                source.line_counter = platform::saturating_add<std::uint64_t>(source.line_counter, 1);
                on_line(line, at);
            });
        });
    }

    /// The bytes read from the file so far at and after each read position (a line read again counts
    /// again; the few bytes compared before the position do not).
    std::uint64_t bytes_read() const noexcept { return bytes_read_; }

  private:
    static constexpr std::size_t KEPT_CHUNK_CAPACITY = 64 * 1024;

    void restart_at(std::uint64_t offset);
    void reread_line();
    void after_delivery();
    std::expected<bool, FileProbeError> reserve_written(std::uint64_t size);
    std::expected<FollowRead, FileProbeError> refuse(FileRefusal refusal);

    const std::filesystem::path path_;
    const FileStartPosition start_;
    const FileAdmission admission_;
    /// The file's lines as the pipeline reads them: the splitter, the line count and the next line's offset.
    LineSource source_{core::Stream::File, LineSource::Kind::File};
    platform::UniqueFd file_;  ///< the followed file, held between reads
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::string chunk_;
    std::uint64_t chunk_start_ = 0;    ///< file offset of `chunk_`'s first byte
    std::size_t lead_ = 0;             ///< bytes at the start of `chunk_` before the read position
    bool chunk_read_ = false;          ///< `chunk_` holds the last read, not yet delivered
    std::uint64_t offset_ = 0;         ///< first byte not yet delivered
    std::uint64_t read_position_ = 0;  ///< first byte not yet read: `offset_` unless a capped line is held
    std::string before_;               ///< the bytes before `read_position_` as last read
    bool before_known_ = false;
    std::string line_before_;  ///< the bytes before `offset_` as last read, while a capped line is held
    bool line_before_known_ = false;
    std::uint64_t zeros_from_ = 0;  ///< where the run of zeros that ends at `read_position_` begins
    /// The file ended in a reserve of zeros from `reserve_start_` at the last read that reached its end.
    bool reserve_known_ = false;
    std::uint64_t reserve_start_ = 0;
    std::string reserve_head_;  ///< scratch for the look at the reserve
    std::uint64_t bytes_read_ = 0;
    bool seen_ = false;
    bool ended_ = false;
    std::uint64_t previous_size_ = 0;
    timespec previous_mtime_{};
};

}  // namespace cw::probes::file
