#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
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

/// A frame as a probe hands over the lines of one read: the text is a view of the probe's own buffer,
/// copied once, into the ring. The ring's probe id stands for the probe.
struct FrameRecord {
    std::optional<std::uint64_t> line;
    std::optional<std::uint64_t> byte_offset;
    std::string_view text;
    Timestamp captured_at;
    FrameId frame_id;
    std::uint32_t clipped_bytes = 0;
    Stream stream = Stream::Stdout;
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
/// `std::shared_ptr`; guarded by its own lock. Frames live in a circle of slots and their texts one after
/// another in a circle of bytes, both sized by powers of two (positions are masked, never divided) and
/// grown as the held frames need, so a push copies the line once and allocates nothing in the steady state.
class ContextRing {
  public:
    ContextRing(ProbeId probe_id, std::uint64_t max_frames, std::uint64_t max_bytes);
    ContextRing(const ContextRing&) = delete;
    ContextRing& operator=(const ContextRing&) = delete;

    const ProbeId& probe_id() const noexcept { return probe_id_; }
    std::uint64_t max_frames() const noexcept { return max_frames_; }
    std::uint64_t max_bytes() const noexcept { return max_bytes_; }

    /// Appends a copy of the frame, evicts from the front, returns the frame's id.
    FrameId push(const ContextFrame& frame);
    /// Appends the frames in order under one hold of the lock; the same as pushing them one by one.
    void push_all(std::span<const FrameRecord> frames);
    /// Gives back the room reserved beyond the frames held (for a ring no probe pushes to any more).
    void shrink_to_fit();
    /// Bytes the ring has reserved for slots and texts.
    std::size_t reserved_bytes() const;

    std::uint64_t frame_count() const;
    std::uint64_t bytes_held() const;
    std::uint64_t evicted_frames() const;
    ContextTail tail(std::uint64_t max_lines, std::uint64_t max_bytes) const;
    /// The window around `request.frame_id` (`request.probe_id` is copied into the result).
    ContextWindow window(const WindowRequest& request) const;

  private:
    struct Slot {
        std::uint64_t text_at = 0;  // position of the text in the byte circle, unmasked
        std::uint64_t line = 0;
        std::uint64_t byte_offset = 0;
        Timestamp captured_at;
        FrameId frame_id;
        std::uint32_t text_size = 0;
        std::uint32_t clipped_bytes = 0;
        Stream stream = Stream::Stdout;
        bool has_line = false;
        bool has_byte_offset = false;
    };

    // The k-th frame held, oldest first.
    const Slot& at(std::size_t k) const noexcept { return slots_[(head_ + k) & slot_mask_]; }
    std::string text_of(const Slot& slot) const;
    void push_locked(const FrameRecord& frame);
    void reserve_locked(std::size_t slots, std::uint64_t bytes);

    const ProbeId probe_id_;
    const std::uint64_t max_frames_;
    const std::uint64_t max_bytes_;
    mutable std::mutex mutex_;
    std::vector<Slot> slots_;  // a power of two long, or empty
    std::size_t slot_mask_ = 0;
    std::vector<char> texts_;  // a power of two long, or empty
    std::uint64_t text_mask_ = 0;
    std::uint64_t text_end_ = 0;  // where the next text goes, unmasked
    std::size_t head_ = 0;        // slot of the oldest frame
    std::size_t count_ = 0;
    std::uint64_t bytes_held_ = 0;
    std::uint64_t evicted_frames_ = 0;
};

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
