#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>

#include "core/event.h"
#include "core/ids.h"
#include "core/severity.h"
#include "core/time.h"

namespace cw::core {

/// A stored event in its compact form: the fixed-size fields inline, every text (kind, summary,
/// reason, capture keys and values, tags) and the rarely set fields in one heap block. A capture value
/// equal to an earlier one (a line's text under `line`, `match` and `0`) is kept once. `unpack` gives
/// back an event equal to the one packed.
class PackedEvent {
  public:
    PackedEvent() = default;
    /// `home` is the id of the bucket that stores it: an event naming that bucket does not keep the id.
    PackedEvent(const SignalEvent& event, const BucketId& home);

    SignalEvent unpack(const BucketId& home) const;

    std::uint64_t seq() const noexcept { return seq_; }
    void set_seq(std::uint64_t seq) noexcept { seq_ = seq; }
    Timestamp timestamp() const noexcept { return Timestamp::from_unix(seconds_, nanos_); }
    Severity severity() const noexcept { return static_cast<Severity>(enums_ & 0xf); }
    std::string_view kind() const noexcept;
    void set_aggregation(std::uint32_t count, std::optional<Timestamp> first_seen,
                         std::optional<Timestamp> last_seen) noexcept;
    /// Frees the texts; the event is then only fit to be assigned over.
    void release() noexcept { block_.reset(); }

  private:
    EventId event_id_;
    RuleId rule_id_;
    ProbeId probe_id_;
    FrameId frame_id_;
    std::uint64_t seq_ = 0;
    std::int64_t seconds_ = 0;
    std::int64_t first_seconds_ = 0;
    std::int64_t last_seconds_ = 0;
    std::uint64_t line_ = 0;
    std::uint32_t nanos_ = 0;
    std::uint32_t first_nanos_ = 0;
    std::uint32_t last_nanos_ = 0;
    std::uint32_t rule_version_ = 0;
    std::uint32_t count_ = 0;
    std::uint16_t flags_ = 0;
    /// Severity, source type, source stream and pointer stream, four bits each from the lowest.
    std::uint16_t enums_ = 0;
    std::unique_ptr<std::byte[]> block_;
};

/// A queue of packed events in fixed chunks: appending never moves a stored event, the heap holds the
/// events and little else, and one emptied chunk is kept for the next append so a full bucket that
/// evicts as it appends does not allocate chunks.
class EventRing {
  public:
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    PackedEvent& operator[](std::size_t index) noexcept {
        const std::size_t at = head_ + index;
        return (*chunks_[at / CHUNK])[at % CHUNK];
    }
    const PackedEvent& operator[](std::size_t index) const noexcept {
        const std::size_t at = head_ + index;
        return (*chunks_[at / CHUNK])[at % CHUNK];
    }
    const PackedEvent& front() const noexcept { return (*this)[0]; }
    const PackedEvent& back() const noexcept { return (*this)[size_ - 1]; }

    void push_back(PackedEvent&& event);
    void pop_front() noexcept;
    /// The index of the first event whose seq is above `seq` (events are in ascending seq order).
    std::size_t upper_bound(std::uint64_t seq) const noexcept;
    /// The index of the first event whose seq is `seq` or above.
    std::size_t lower_bound(std::uint64_t seq) const noexcept;

  private:
    // Small, so that the many buckets that end with a few events (a short command's exit) stay small.
    static constexpr std::size_t CHUNK = 8;
    using Chunk = std::array<PackedEvent, CHUNK>;

    std::deque<std::unique_ptr<Chunk>> chunks_;
    std::unique_ptr<Chunk> spare_;
    std::size_t head_ = 0;  ///< index of the front event in the first chunk
    std::size_t size_ = 0;
};

}  // namespace cw::core
