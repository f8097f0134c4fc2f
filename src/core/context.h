#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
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
/// `std::shared_ptr`; guarded by its own lock. The frames live in a circle of slots that keep their
/// text's storage, so a push of a line no longer than what the slot held before allocates nothing.
class ContextRing {
  public:
    ContextRing(ProbeId probe_id, std::uint64_t max_frames, std::uint64_t max_bytes);
    ContextRing(const ContextRing&) = delete;
    ContextRing& operator=(const ContextRing&) = delete;

    const ProbeId& probe_id() const noexcept { return probe_id_; }

    /// Appends a copy of the frame, evicts from the front, returns the frame's id.
    FrameId push(const ContextFrame& frame);
    std::uint64_t frame_count() const;
    std::uint64_t bytes_held() const;
    std::uint64_t evicted_frames() const;
    ContextTail tail(std::uint64_t max_lines, std::uint64_t max_bytes) const;
    /// The window around `request.frame_id` (`request.probe_id` is copied into the result).
    ContextWindow window(const WindowRequest& request) const;

  private:
    // The k-th frame held, oldest first.
    const ContextFrame& at(std::size_t k) const noexcept { return slots_[(head_ + k) % slots_.size()]; }
    void grow();

    const ProbeId probe_id_;
    const std::uint64_t max_frames_;
    const std::uint64_t max_bytes_;
    mutable std::mutex mutex_;
    std::vector<ContextFrame> slots_;  // grows up to max_frames_, then wraps
    std::size_t head_ = 0;             // slot of the oldest frame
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
