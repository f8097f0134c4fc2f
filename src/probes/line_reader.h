#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/ids.h"
#include "core/stream.h"
#include "core/time.h"
#include "platform/saturating.h"

namespace cw::probes {

/// Size of the reads over each child stream or watched file.
inline constexpr std::size_t READ_BUFFER_BYTES = 65'536;
/// Most bytes of one line a probe keeps; the rest of the line is read and discarded.
inline constexpr std::size_t LINE_READ_MAX_BYTES = 65'536;
/// Most bytes of decoded text a frame holds.
inline constexpr std::size_t FRAME_TEXT_MAX_BYTES = 8192;

/// One line cut from the byte stream, without its newline.
struct RawLine {
    std::string_view kept;  ///< at most `LINE_READ_MAX_BYTES`; valid until the next feed
    bool ended_by_newline = false;
    std::uint64_t consumed = 0;   ///< every byte of the line: kept, discarded and the newline
    std::uint64_t discarded = 0;  ///< bytes beyond the kept limit
    /// The line was gathered from more than one chunk (or is the last, unended one): `kept` is not a view
    /// of the chunk being fed.
    bool gathered = false;
};

/// Cuts newline-ended lines out of a byte stream that arrives in chunks of any size. A line that lies
/// whole inside one chunk is handed out without copying; a line split across chunks is gathered (up to
/// the kept limit). Not thread-safe.
class LineSplitter {
  public:
    /// Calls `on_line(const RawLine&)` for every line completed by `chunk`, in order.
    template <class OnLine>
    void feed(std::string_view chunk, OnLine&& on_line) {
        std::size_t pos = 0;
        while (pos < chunk.size()) {
            const void* found = std::memchr(chunk.data() + pos, '\n', chunk.size() - pos);
            if (found == nullptr) break;
            const auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
            line_at(chunk, pos, newline, on_line);
        }
        keep_rest(chunk, pos);
    }

    /// The pieces of `feed` for a caller that walks the chunk's lines itself. While no line is partly
    /// read, a line of the chunk that is at most `LINE_READ_MAX_BYTES` long is handed out as it stands
    /// (`RawLine{piece, true, piece.size() + 1, 0}`); any other goes through `take_line`.
    bool mid_line() const noexcept { return consumed_ != 0; }
    /// The line that ends at the chunk's byte `newline` and began at `pos` (or in an earlier chunk);
    /// `pos` moves past the newline.
    template <class OnLine>
    void take_line(std::string_view chunk, std::size_t& pos, std::size_t newline, OnLine&& on_line) {
        line_at(chunk, pos, newline, on_line);
    }
    /// The chunk's bytes from `pos` on, which no newline ends, begin (or go on with) a partly read line.
    void keep_rest(std::string_view chunk, std::size_t pos) {
        if (pos < chunk.size()) gather(chunk.substr(pos));
    }

    /// At end of input: the bytes read since the last newline as a last line, if there are any.
    std::optional<RawLine> finish() {
        if (consumed_ == 0) return std::nullopt;
        finished_ = pending_;
        RawLine line{finished_, false, consumed_, discarded_, true};
        clear();
        return line;
    }

    /// Drops a partly read line.
    void clear() noexcept {
        pending_.clear();
        consumed_ = 0;
        discarded_ = 0;
    }
    /// Drops a partly read line and gives back the buffers' memory.
    void release() noexcept {
        clear();
        std::string().swap(pending_);
        std::string().swap(finished_);
    }

  private:
    template <class OnLine>
    void line_at(std::string_view chunk, std::size_t& pos, std::size_t newline, OnLine& on_line) {
        const std::string_view piece = chunk.substr(pos, newline - pos);
        pos = newline + 1;
        if (consumed_ == 0 && piece.size() <= LINE_READ_MAX_BYTES) {
            on_line(RawLine{piece, true, piece.size() + 1, 0});
            return;
        }
        gather(piece);
        consumed_ = platform::saturating_add<std::uint64_t>(consumed_, 1);
        on_line(RawLine{pending_, true, consumed_, discarded_, true});
        clear();
    }

    void gather(std::string_view piece) {
        const std::size_t room = LINE_READ_MAX_BYTES - pending_.size();
        const std::size_t taken = piece.size() < room ? piece.size() : room;
        pending_.append(piece.data(), taken);
        discarded_ = platform::saturating_add<std::uint64_t>(discarded_, piece.size() - taken);
        consumed_ = platform::saturating_add<std::uint64_t>(consumed_, piece.size());
    }

    std::string pending_;
    std::string finished_;
    std::uint64_t consumed_ = 0;
    std::uint64_t discarded_ = 0;
};

/// The bytes as UTF-8 text (each maximal invalid subsequence becomes U+FFFD), trailing carriage returns
/// removed. Never fails.
std::string decode_line(std::string_view bytes);

/// What the lines of one read share: the moment they were read, and a block of frame ids, so that a
/// read of many short lines reads the clock and touches the id generator once. Keep one per read.
class ReadStamp {
  public:
    ReadStamp() noexcept : at_(core::Timestamp::now()) {}
    core::Timestamp at() const noexcept { return at_; }
    core::FrameId next_frame_id() noexcept { return core::FrameId(ids_.next()); }
    /// The next frame id as the parts it is made from (`core::uuid_v7_of`).
    core::UuidV7Block::Parts next_frame_id_parts() noexcept { return ids_.next_parts(); }
    /// The read's lines, counted before they are framed: their ids are taken in one step.
    void reserve(std::uint64_t lines) noexcept { ids_.reserve(lines); }
    /// `count` frame ids one after another (`core::UuidV7Block::take`), and the last ones given back.
    core::UuidV7Block::Parts take_frame_ids(std::uint64_t count) noexcept { return ids_.take(count); }
    void give_back_frame_ids(std::uint64_t count) noexcept { ids_.give_back(count); }

  private:
    core::Timestamp at_;
    core::UuidV7Block ids_;
};

/// The frame of one line: decoded, cut to `FRAME_TEXT_MAX_BYTES` at a character boundary (`clipped_bytes`
/// counts the cut plus `extra_clipped`, saturating), a new frame id and the capture time.
core::ContextFrame make_frame(std::string_view kept, std::uint64_t line,
                              std::optional<std::uint64_t> byte_offset, core::Stream stream,
                              const core::ProbeId& probe_id, std::uint64_t extra_clipped);

/// The same frame written over `frame`, whose text keeps its storage: a probe that frames line after line
/// into one record allocates nothing for the text once it has seen a line as long.
void make_frame(core::ContextFrame& frame, std::string_view kept, std::uint64_t line,
                std::optional<std::uint64_t> byte_offset, core::Stream stream, const core::ProbeId& probe_id,
                std::uint64_t extra_clipped);

/// The same, with the capture time and frame id of the read the line came in.
void make_frame(core::ContextFrame& frame, ReadStamp& stamp, std::string_view kept, std::uint64_t line,
                std::optional<std::uint64_t> byte_offset, core::Stream stream, const core::ProbeId& probe_id,
                std::uint64_t extra_clipped);

}  // namespace cw::probes
