#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

/// How long a file that has left the watched path (moved away, or deleted) is still read after a read last
/// found it changed: its writer may go on writing to the descriptor it holds until it opens the path again.
inline constexpr std::chrono::milliseconds ROTATION_GRACE{3000};

/// Most files that have left the path a follower still reads at once; at another rotation the oldest of
/// them, read to its end, is let go.
inline constexpr std::size_t MOVED_FILES_MAX = 2;

/// What one read found besides the bytes.
struct FollowRead {
    bool rotated = false;    ///< the path names another file than at the previous read
    bool truncated = false;  ///< a followed file is smaller than at the previous read, or was rewritten
    bool more = false;       ///< the budget ended the read before the end of a file
    /// The file now at the path is not read (nor is anything after it): the follow ends with this read.
    std::optional<FileRefusal> refused;
    /// Which of the follower's two buffers holds the read's bytes until they are delivered.
    std::size_t delivery = 0;
};

/// The follow state of one watched path, in two halves. `read` is the blocking half of a cycle: stat the
/// path; a file not seen before is opened without blocking and judged (regular files only, then the
/// admission check) before a byte of it is read; measure each followed file, notice truncation and a
/// rewrite, read the new bytes up to a budget. Files stay open between reads, so while a file is followed
/// its inode cannot be given to a new file at the path: a file deleted and created again is always
/// another file. When the path names another file (a rotation), the file followed until then is not
/// dropped: it is read to its end and on, while it still grows, until a read finds it unchanged
/// `rotation_grace` after it last changed; the new file is read from its first byte meanwhile. A file
/// deleted while the path names nothing is read on the same way, then let go. `deliver` cuts what was
/// read into lines, the files that left the path first (oldest first), then the one at the path; the
/// lines of each file keep their order and are numbered by one count across files. A line still being
/// written is read again, whole, by the next read (the file may have changed under it); only one already
/// longer than the line cap is kept, since its kept bytes are fixed, and read on from where it stopped.
/// Zeros that run up to the end of a file are a reserve its writer has not filled yet (a preallocating or
/// memory-mapped writer): while there is one, every read looks at its first bytes, and once they or the
/// file change, the line under way is read again from its start. A file cut back no further than its last
/// delivered line is read on from the line under way, not from its first byte. A read settles where the
/// next one starts from its own bytes (the line under way begins after the last newline), so delivering
/// it changes nothing a read looks at: a read may run on one thread while the read before it is delivered
/// on another, its bytes held in the other of two buffers, each kept from read to read (given back when a
/// read finds nothing new, if it has grown large). One read at a time, and one delivery at a time, each
/// read delivered (or dropped) before the second read after it.
class FileFollower {
  public:
    FileFollower(std::filesystem::path path, FileStartPosition start, FileAdmission admission = {},
                 std::chrono::milliseconds rotation_grace = ROTATION_GRACE);

    /// A missing file is not an error: nothing new is at the path and the next read looks again.
    std::expected<FollowRead, FileProbeError> read(std::size_t budget = CYCLE_READ_MAX_BYTES);

    /// Hands the bytes of `read` to `feed(LineSource&, std::string_view)`, once for each file they came
    /// from, which cuts their lines with the source's splitter and takes their numbers and offsets from it
    /// (the line pipeline does). The sources are the deliveries' own: no read touches them.
    template <class Feed>
    void deliver_read(const FollowRead& read, Feed&& feed) {
        deliver_from(read.delivery, feed);
    }
    /// The same for the last read.
    template <class Feed>
    void deliver_read(Feed&& feed) {
        deliver_from(turn_, feed);
    }

    /// Calls `on_line(const RawLine&, std::uint64_t byte_offset)` for every complete line of `read`, in
    /// order; `byte_offset` is the line's first byte in its file.
    template <class OnLine>
    void deliver(const FollowRead& read, OnLine&& on_line) {
        deliver_read(read, [&](LineSource& source, std::string_view bytes) {
            source.splitter.feed(bytes, [&](const RawLine& line) {
                const std::uint64_t at = source.next_offset;
                source.next_offset = platform::saturating_add(source.next_offset, line.consumed);
                source.line_counter = platform::saturating_add<std::uint64_t>(source.line_counter, 1);
                on_line(line, at);
            });
        });
    }
    /// The same for the last read.
    template <class OnLine>
    void deliver(OnLine&& on_line) {
        FollowRead last;
        last.delivery = turn_;
        deliver(last, std::forward<OnLine>(on_line));
    }

    /// The bytes read from the files so far at and after each read position (a line read again counts
    /// again; the few bytes compared before the position do not).
    std::uint64_t bytes_read() const noexcept { return bytes_read_; }

  private:
    static constexpr std::size_t KEPT_BUFFER_CAPACITY = 64 * 1024;
    using Clock = std::chrono::steady_clock;

    /// One open file and how far it has been read.
    struct Followed {
        platform::UniqueFd fd;
        dev_t device = 0;
        ino_t inode = 0;
        nlink_t links = 1;
        bool measured = false;  ///< a read has measured it since it was opened
        /// The file's lines as the pipeline reads them, the splitter and the next line's offset: only the
        /// deliveries use it (a file let go may still have a read to deliver).
        std::shared_ptr<LineSource> source =
            std::make_shared<LineSource>(core::Stream::File, LineSource::Kind::File);
        /// The line under way is read again from its start: the splitter drops what it holds before the
        /// file's next bytes are delivered.
        bool clear_pending = false;
        std::size_t chunk_at = 0;         ///< where the last read's bytes of this file begin in the buffer
        std::size_t chunk_size = 0;       ///< how many there are
        std::uint64_t chunk_start = 0;    ///< file offset of the chunk's first byte
        std::size_t lead = 0;             ///< bytes at the start of the chunk before the read position
        bool chunk_read = false;          ///< the chunk holds bytes of the read under way
        std::uint64_t offset = 0;         ///< first byte not yet delivered
        std::uint64_t read_position = 0;  ///< first byte not yet read: `offset` unless a capped line is held
        std::string before;               ///< the bytes before `read_position` as last read
        bool before_known = false;
        std::string line_before;  ///< the bytes before `offset` as last read, while a capped line is held
        bool line_before_known = false;
        std::uint64_t zeros_from = 0;  ///< where the run of zeros that ends at `read_position` begins
        /// The file ended in a reserve of zeros from `reserve_start` at the last read that reached its end.
        bool reserve_known = false;
        std::uint64_t reserve_start = 0;
        std::uint64_t previous_size = 0;
        timespec previous_mtime{};
        Clock::time_point changed_at{};  ///< off the path: when a read last found it changed
        bool let_go = false;             ///< off the path and read for the last time: closed once delivered

        void restart_at(std::uint64_t at);
        void reread_line();
    };

    std::expected<void, FileProbeError> look_at_path(FollowRead& found, Clock::time_point now);
    std::expected<bool, FileProbeError> read_file(Followed& file, std::size_t& budget, FollowRead& found);
    std::expected<bool, FileProbeError> reserve_written(const Followed& file, std::uint64_t size);
    void refuse(FileRefusal refusal, FollowRead& found, Clock::time_point now);
    void retire_current(Clock::time_point now);
    char* room_for(std::size_t bytes);
    void settle(Followed& file);
    template <class Feed>
    void deliver_from(std::size_t turn, Feed& feed) {
        Delivery& delivery = deliveries_[turn];
        for (const Chunk& chunk : delivery.chunks) {
            LineSource& source = *chunk.source;
            if (chunk.clear_before) source.splitter.clear();
            source.next_offset = chunk.offset;
            source.line_counter = line_counter_;
            feed(source, std::string_view(delivery.buffer.get() + chunk.at, chunk.size));
            line_counter_ = source.line_counter;
            if (chunk.clear_after) source.splitter.clear();
        }
        delivery.chunks.clear();
    }

    /// The bytes one read took from one file, as its delivery hands them over.
    struct Chunk {
        std::shared_ptr<LineSource> source;
        std::size_t at = 0;  ///< in the delivery's buffer
        std::size_t size = 0;
        std::uint64_t offset = 0;   ///< of the file's line under way when the bytes were read
        bool clear_before = false;  ///< the line under way is read again from its start
        bool clear_after = false;   ///< a line left open at the end is read again by the next read
    };
    /// One read's bytes, the chunks of its files one after another, until they are delivered.
    struct Delivery {
        std::unique_ptr<char[]> buffer;  ///< kept between reads, never cleared
        std::size_t capacity = 0;
        std::size_t used = 0;
        std::vector<Chunk> chunks;
    };

    const std::filesystem::path path_;
    const FileStartPosition start_;
    const FileAdmission admission_;
    const std::chrono::milliseconds rotation_grace_;
    std::optional<Followed> current_;     ///< the file the path named at the last read that found one
    std::deque<Followed> moved_;          ///< files that have left the path and are still read, oldest first
    std::uint64_t line_counter_ = 0;      ///< lines delivered so far, of every file (the deliveries' own)
    std::array<Delivery, 2> deliveries_;  ///< the reads take turns
    std::size_t turn_ = 0;                ///< of the last read
    std::array<char, RESERVE_CHECK_BYTES> reserve_head_{};  ///< scratch for the look at a reserve
    std::uint64_t bytes_read_ = 0;
    bool seen_ = false;
    bool ended_ = false;
};

}  // namespace cw::probes::file
