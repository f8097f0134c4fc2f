#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/ids.h"
#include "core/stream.h"
#include "core/time.h"
#include "core/variant_error.h"

namespace cw::core {

/// One captured output line, built by the probe. `byte_offset` only for file probes;
/// `clipped_bytes` counts the bytes of the line that `text` does not hold (saturating).
struct ContextFrame {
    std::optional<std::uint64_t> line;
    std::optional<std::uint64_t> byte_offset;
    std::string text;
    Timestamp captured_at;
    FrameId frame_id;
    ProbeId probe_id;
    std::uint32_t clipped_bytes = 0;
    Stream stream = Stream::Stdout;
    friend bool operator==(const ContextFrame&, const ContextFrame&) = default;
};

/// One line of a read as the line pipeline hands it to the ring: its frame id as the parts it is made of,
/// made into bytes only when asked for.
struct LineRecord {
    std::string_view text;
    std::uint64_t line = 0;
    std::uint64_t byte_offset = 0;
    UuidV7Block::Parts id;
    std::uint32_t clipped_bytes = 0;
};

/// What the lines of one read share.
struct ReadRecord {
    Timestamp captured_at;
    Stream stream = Stream::Stdout;
    bool has_byte_offset = false;
};

/// The limits both probes create their rings with.
inline constexpr std::uint64_t CONTEXT_RING_MAX_FRAMES = 4096;
inline constexpr std::uint64_t CONTEXT_RING_MAX_BYTES = 1'048'576;
/// A window's byte budget never exceeds this, and it holds at most `WINDOW_MAX_FRAMES` frames.
inline constexpr std::uint64_t WINDOW_MAX_BYTES = 65'536;
inline constexpr std::uint64_t WINDOW_MAX_FRAMES = 256;

/// The cases of `ContextError`.
struct ContextErrorCases {
    /// "context ring for probe '{}' already exists"
    struct RingExists {
        ProbeId probe_id;
        friend bool operator==(const RingExists&, const RingExists&) = default;
    };
    /// "no context ring for probe '{}'"
    struct RingNotFound {
        ProbeId probe_id;
        friend bool operator==(const RingNotFound&, const RingNotFound&) = default;
    };
    using Detail = std::variant<RingExists, RingNotFound>;
};

/// The error of the ring table. Display texts are exact (probe ids in their text form).
class ContextError : public ContextErrorCases, public VariantError<ContextErrorCases::Detail> {
  public:
    using VariantError::VariantError;

    std::string display() const;
};

/// The newest lines of a ring, oldest first.
struct ContextTail {
    std::vector<std::string> lines;
    std::uint64_t evicted_frames = 0;
    bool bytes_truncated = false;
    friend bool operator==(const ContextTail&, const ContextTail&) = default;
};

/// The lines around an anchor frame.
struct WindowRequest {
    ProbeId probe_id;
    FrameId frame_id;
    std::uint32_t before = 0;
    std::uint32_t after = 0;
    std::optional<std::uint64_t> max_bytes;
};

/// One frame of a window (probe id and byte offset are not repeated).
struct WindowFrame {
    std::optional<std::uint64_t> line;
    std::string text;
    Timestamp captured_at;
    FrameId frame_id;
    std::uint32_t clipped_bytes = 0;
    Stream stream = Stream::Stdout;
    friend bool operator==(const WindowFrame&, const WindowFrame&) = default;
};

/// Frames around the anchor in ring order, at most 256 and, but for an oversized anchor, at most the
/// byte budget. With `anchor_missing` the list is empty and the four flags are false.
struct ContextWindow {
    ProbeId probe_id;
    FrameId frame_id;
    std::vector<WindowFrame> frames;
    std::uint64_t evicted_frames = 0;
    bool anchor_missing = false;
    bool before_short = false;
    bool after_short = false;
    bool bytes_truncated = false;
    bool frame_cap_reached = false;
};

/// The recent output lines of one probe: at most `max_frames` frames and, while it holds any, at
/// most `max_bytes` bytes of text (a single longer line is evicted at once). Shared by
/// `std::shared_ptr`; guarded by its own lock. A frame keeps only where its text lies and its size; what
/// frames pushed together share (capture time, stream, where their line numbers, byte offsets and ids
/// start) is kept once for them as a group, and each frame's own values follow from its place in the
/// group. Frames live in a circle of slots, groups in a circle of their own, and the texts one after another
/// in a circle of bytes, all sized by powers of two (positions are masked, never divided) and grown as the
/// held frames need, so a push copies the line once and allocates nothing in the steady state. The texts of
/// a run of lines read together are copied in one piece with the line ends between them (`LineRun::add`
/// says how far the bytes in use can pass the bytes held).
class ContextRing {
  public:
    ContextRing(ProbeId probe_id, std::uint64_t max_frames, std::uint64_t max_bytes);
    ContextRing(const ContextRing&) = delete;
    ContextRing& operator=(const ContextRing&) = delete;

    const ProbeId& probe_id() const noexcept { return probe_id_; }
    std::uint64_t max_frames() const noexcept { return max_frames_; }
    std::uint64_t max_bytes() const noexcept { return max_bytes_; }

    /// Appends a copy of the frame, evicts from the front, returns the frame's id. The ring's probe id
    /// stands for the frame's.
    FrameId push(const ContextFrame& frame);

  private:
    // A frame held: its text, and (the low bits of) the number of its group.
    struct Slot {
        std::uint64_t text_at = 0;  // position of the text in the byte circle, unmasked
        std::uint32_t text_size = 0;
        std::uint32_t group = 0;
    };
    // Frames pushed together, numbered from `first_frame` on: the k-th of them (from 0) has the line
    // `line + k` (saturating), the id tick `id_words[0] + k`, and the byte offset `byte_offset` plus the
    // distance of its text from `text_at` in the byte circle (saturating). A group whose id is not kept
    // as parts holds one frame.
    struct Group {
        std::uint64_t first_frame = 0;
        std::uint64_t line = 0;
        std::uint64_t byte_offset = 0;
        std::uint64_t text_at = 0;
        Timestamp captured_at;
        // The frame id: its 16 bytes, or (`compact_id`) the tick and random bits it is made from.
        std::uint64_t id_words[2] = {0, 0};
        std::uint32_t clipped_bytes = 0;
        Stream stream = Stream::Stdout;
        bool has_line = false;
        bool has_byte_offset = false;
        bool compact_id = false;
    };

  public:
    class LineRun;

    /// A hold of the ring's lock under which the lines of a read are pushed one by one, each as a push of
    /// its own would; a batch's writer goes (letting the lock go) before the next batch's is made. Not
    /// thread-safe.
    class Writer {
      public:
        explicit Writer(ContextRing& ring) : ring_(&ring), lock_(ring.mutex_) {}
        [[gnu::always_inline]] void push(const ReadRecord& read, const LineRecord& line) {
            ring_->push_line_locked(read, line);
        }

      private:
        friend class LineRun;
        ContextRing* ring_;
        std::lock_guard<std::mutex> lock_;
    };

    /// Lines of one read pushed under a `Writer`'s hold, one after another: the slots at once and the
    /// texts, which lie in the read's bytes in order with at most two bytes (a line end) between one and
    /// the next, in one copy when the run is closed. The lines are numbered on from the run's first line
    /// (and from each line pushed alone): each has the next line number and the next id tick, and the byte
    /// offset of the first plus the distance of its text from the first's in the read. The ring holds
    /// afterwards what pushing each line on its own would have left; it evicts for the run's lines when the
    /// run closes (or runs out of slots). Meant as a local of the loop that cuts the lines, so that the
    /// ring's state stays in registers; the ring is in step, and the frames readable, only once `close`
    /// has run (the destructor closes).
    class LineRun {
      public:
        /// `first_text`: where in the read the first line's text starts, at `first_offset` (ignored for a
        /// read without byte offsets).
        LineRun(Writer& writer, const ReadRecord& read, std::uint64_t first_line, UuidV7Block::Parts first_id,
                const char* first_text, std::uint64_t first_offset) noexcept
            : ring_(writer.ring_),
              read_(read),
              next_line_(first_line),
              next_id_(first_id),
              anchor_text_(first_text),
              anchor_offset_(first_offset) {
            load();
        }
        LineRun(const LineRun&) = delete;
        LineRun& operator=(const LineRun&) = delete;
        ~LineRun() { close(); }

        /// Whether a text of `size` bytes can join a run: otherwise push it alone.
        bool takes(std::size_t size) const noexcept { return size <= max_bytes_ && max_frames_ > 0; }
        /// Adds the next line, whose text starts within two bytes of where the run's last text ended
        /// (anywhere, for the run's first line, or the first after `close` or `push_alone`); only a text
        /// `takes` says yes to.
        [[gnu::always_inline]] void add(const char* text, std::uint64_t size) {
            assert(takes(size));
            // The ring's memory bound is held here: a run's texts are copied with the bytes between them,
            // at most two (a line end) a frame, so the bytes in use are at most the bytes held plus two
            // a frame held, and the circle of texts (a power of two) stays below twice
            // `max_bytes + 2 * max_frames`.
            assert(begin_ == nullptr || (text >= end_ && text - end_ <= 2));
            if (begin_ == nullptr) [[unlikely]]
                open(text);
            if (count_ == slot_capacity_) [[unlikely]]
                make_room();
            Slot& slot = slots_[(head_ + count_) & slot_mask_];
            slot.text_at = base_ + static_cast<std::uint64_t>(text - begin_);
            slot.text_size = static_cast<std::uint32_t>(size);
            slot.group = group_;
            ++count_;
            bytes_held_ += size;
            end_ = text + size;
        }
        /// Copies the run's texts into the ring, evicts for its lines and puts the ring in step; a run can
        /// go on afterwards.
        void close();
        /// Closes the run and pushes the line on its own, copying its text (any text, anywhere); the run's
        /// next line is numbered on from it, its text a view into the read.
        void push_alone(const LineRecord& line);

      private:
        void load() noexcept;
        void store() noexcept;
        void open(const char* text);
        void make_room();

        ContextRing* ring_;
        const ReadRecord& read_;
        Slot* slots_ = nullptr;
        std::size_t slot_mask_ = 0;
        std::size_t slot_capacity_ = 0;
        std::uint64_t head_ = 0;
        std::size_t count_ = 0;
        std::uint64_t bytes_held_ = 0;
        std::uint64_t max_frames_ = 0;
        std::uint64_t max_bytes_ = 0;
        std::uint64_t base_ = 0;       // the circle position (unmasked) of `begin_`
        const char* begin_ = nullptr;  // the first text of the run's open group, or null while none is open
        const char* end_ = nullptr;    // the end of its last text
        std::uint32_t group_ = 0;      // the open group's number (low bits)
        std::uint64_t group_first_ = 0;
        std::uint64_t next_line_;
        UuidV7Block::Parts next_id_;
        const char* anchor_text_;  // a line's text in the read, at `anchor_offset_`
        std::uint64_t anchor_offset_;
    };
    /// Gives back the room reserved beyond the frames held (for a ring no probe pushes to any more).
    void shrink_to_fit();
    /// Bytes the ring has reserved for slots, groups and texts.
    std::size_t reserved_bytes() const;

    std::uint64_t frame_count() const;
    std::uint64_t bytes_held() const;
    std::uint64_t evicted_frames() const;
    /// Every frame held, oldest first, as pushed (the ring's probe id in each).
    std::vector<ContextFrame> frames() const;
    ContextTail tail(std::uint64_t max_lines, std::uint64_t max_bytes) const;
    /// The window around `request.frame_id` (`request.probe_id` is copied into the result).
    ContextWindow window(const WindowRequest& request) const;

  private:
    // The k-th frame held, oldest first.
    const Slot& at(std::size_t k) const noexcept { return slots_[(head_ + k) & slot_mask_]; }
    // The number of a held frame's group (a slot keeps its low bits), and the group.
    std::uint64_t group_number(const Slot& slot) const noexcept {
        return group_head_ + static_cast<std::uint32_t>(slot.group - static_cast<std::uint32_t>(group_head_));
    }
    const Group& group_of(const Slot& slot) const noexcept {
        return groups_[group_number(slot) & group_mask_];
    }
    FrameId id_at(std::size_t k) const noexcept;
    ContextFrame frame_at(std::size_t k) const;
    // Where the bytes in use begin (unmasked): the oldest held text, or the end when nothing is held.
    std::uint64_t texts_begin() const noexcept {
        return count_ == 0 ? text_end_ : std::min(at(0).text_at, text_end_);
    }
    std::string text_of(const Slot& slot) const;
    void push_locked(const ContextFrame& frame);
    void push_line_locked(const ReadRecord& read, const LineRecord& line);
    // Room for a text of `size` bytes at the end, evicting from the front, and a group of its own: the
    // slot to fill, or null when the ring cannot hold such a text (then everything before it is evicted,
    // and it goes too).
    Slot* place_locked(std::uint64_t size);
    // A new group for the frames from the next one on.
    Group& open_group_locked();
    // Lets go of the groups no frame held is in.
    void drop_unused_groups_locked() noexcept;
    // Evicts from the front until both limits hold (each frame held fitting them alone), and the groups no
    // frame held is in.
    void settle_locked() noexcept;
    void drop_all_locked() noexcept;
    // Copies the text into the byte circle for the slot just placed, and counts the frame in.
    void take_text_locked(Slot& slot, std::string_view text) noexcept;
    // Copies a closed run's texts, `size` bytes from `begin`, to the end of the bytes in use (where the
    // run's slots place them), making room first.
    void take_run_texts_locked(const char* begin, std::uint64_t size);
    // The texts in use moved from `first` to the start of the circle: the positions that point at them.
    void move_texts_locked(std::uint64_t first) noexcept;
    // Copies `size` bytes of the circle from position `from` (unmasked) to `to`.
    void copy_out(std::uint64_t from, std::uint64_t size, char* to) const noexcept;
    // Room for `slots` slots and `bytes` bytes in use; texts move to the start of a grown circle, with
    // whatever lies between them.
    void reserve_locked(std::size_t slots, std::uint64_t bytes);

    const ProbeId probe_id_;
    const std::uint64_t max_frames_;
    const std::uint64_t max_bytes_;
    mutable std::mutex mutex_;
    std::vector<Slot> slots_;  // a power of two long, or empty; frame n in slot n & slot_mask_
    std::size_t slot_mask_ = 0;
    std::size_t slot_capacity_ = 0;  // slots_.size()
    std::vector<Group> groups_;      // a power of two long, or empty; group n at n & group_mask_
    std::uint64_t group_mask_ = 0;
    std::uint64_t group_head_ = 0;  // the number of the oldest group held
    std::uint64_t group_end_ = 0;   // the number of the next group
    std::vector<char> texts_;       // a power of two long, or empty
    std::uint64_t text_mask_ = 0;
    std::uint64_t text_capacity_ = 0;  // texts_.size()
    std::uint64_t text_end_ = 0;       // where the next text goes, unmasked
    std::uint64_t head_ = 0;           // the number of the oldest frame held (frames counted from 0)
    std::size_t count_ = 0;
    std::uint64_t bytes_held_ = 0;
    std::uint64_t evicted_frames_ = 0;
};

// The ones below run once per line a probe pushes on its own.
[[gnu::always_inline]] inline ContextRing::Slot* ContextRing::place_locked(std::uint64_t size) {
    if (max_frames_ == 0 || size > max_bytes_) [[unlikely]] {
        drop_all_locked();
        return nullptr;
    }
    while (count_ > 0 && (count_ >= max_frames_ || bytes_held_ + size > max_bytes_)) {
        bytes_held_ -= at(0).text_size;
        ++head_;
        --count_;
        if (evicted_frames_ != UINT64_MAX) ++evicted_frames_;
    }
    if (count_ + 1 > slot_capacity_ || text_end_ - texts_begin() + size > text_capacity_) [[unlikely]]
        reserve_locked(count_ + 1, text_end_ - texts_begin() + size);
    Slot& slot = slots_[(head_ + count_) & slot_mask_];
    slot.group = static_cast<std::uint32_t>(group_end_);
    return &slot;
}

[[gnu::always_inline]] inline void ContextRing::take_text_locked(Slot& slot, std::string_view text) noexcept {
    const std::uint64_t size = text.size();
    slot.text_at = text_end_;
    slot.text_size = static_cast<std::uint32_t>(size);
    const std::uint64_t at = text_end_ & text_mask_;
    const std::uint64_t first_part = std::min<std::uint64_t>(size, text_capacity_ - at);
    if (first_part > 0) std::memcpy(texts_.data() + at, text.data(), first_part);
    if (size > first_part) [[unlikely]]
        std::memcpy(texts_.data(), text.data() + first_part, size - first_part);
    text_end_ += size;
    ++count_;
    bytes_held_ += size;
}

[[gnu::always_inline]] inline void ContextRing::push_line_locked(const ReadRecord& read,
                                                                 const LineRecord& line) {
    Slot* slot = place_locked(line.text.size());
    if (slot == nullptr) [[unlikely]]
        return;
    Group& group = open_group_locked();
    group.line = line.line;
    group.byte_offset = line.byte_offset;
    group.text_at = text_end_;
    group.captured_at = read.captured_at;
    group.id_words[0] = line.id.tick;
    group.id_words[1] = line.id.random;
    group.clipped_bytes = line.clipped_bytes;
    group.stream = read.stream;
    group.has_line = true;
    group.has_byte_offset = read.has_byte_offset;
    group.compact_id = true;
    take_text_locked(*slot, line.text);
}

/// Every ring of the daemon keyed by probe: a reader-writer map lock held only to find or insert,
/// never together with a ring's lock. Nothing removes a ring. Thread-safe.
class ContextRings {
  public:
    /// Adds an empty ring; `RingExists` (the existing ring untouched) if the probe has one.
    std::expected<void, ContextError> create(const ProbeId& probe_id, std::uint64_t max_frames,
                                             std::uint64_t max_bytes);
    /// Appends to the probe's ring; `RingNotFound` drops the frame.
    std::expected<FrameId, ContextError> push(const ProbeId& probe_id, const ContextFrame& frame);
    std::expected<std::shared_ptr<ContextRing>, ContextError> with_ring(const ProbeId& probe_id) const;
    /// Frames held now; 0 when the probe has no ring.
    std::uint64_t frame_count(const ProbeId& probe_id) const;
    std::expected<ContextTail, ContextError> tail(const ProbeId& probe_id, std::uint64_t max_lines,
                                                  std::uint64_t max_bytes) const;
    std::expected<ContextWindow, ContextError> window(const WindowRequest& request) const;

  private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<ProbeId, std::shared_ptr<ContextRing>> rings_;
};

}  // namespace cw::core

template <>
struct fmt::formatter<cw::core::ContextError> : cw::core::DisplayFormatter<cw::core::ContextError> {};
