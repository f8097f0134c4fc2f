#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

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

/// A queue of packed events in one circle of slots. Up to `kBlockEvents` slots it is one block grown by
/// doubling from one slot (a growth moves the events, which are small and own their texts by pointer);
/// beyond, it grows a block at a time, and a growth moves fewer than a block's events, so a bucket that
/// fills up pays neither for copying its events again and again nor for memory it is not yet using. An
/// empty ring holds no memory, a ring of one event one slot, and a full bucket that evicts as it appends
/// reuses its slots without allocating.
class EventRing {
  public:
    EventRing() = default;
    EventRing(const EventRing&) = delete;
    EventRing& operator=(const EventRing&) = delete;

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    PackedEvent& operator[](std::size_t index) noexcept { return slot(slot_of(index)); }
    const PackedEvent& operator[](std::size_t index) const noexcept { return slot(slot_of(index)); }
    const PackedEvent& front() const noexcept { return (*this)[0]; }
    const PackedEvent& back() const noexcept { return (*this)[size_ - 1]; }

    void push_back(PackedEvent&& event);
    void pop_front() noexcept;
    /// The index of the first event whose seq is above `seq` (events are in ascending seq order).
    std::size_t upper_bound(std::uint64_t seq) const noexcept;
    /// The index of the first event whose seq is `seq` or above.
    std::size_t lower_bound(std::uint64_t seq) const noexcept;
    /// The index of the event whose seq is `seq`, or `size()` when none is.
    std::size_t find(std::uint64_t seq) const noexcept;
    /// Slots reserved, held or not.
    std::size_t capacity() const noexcept { return capacity_; }
    /// The most events the ring will hold at once (0: no limit), so that growth stops there.
    void set_limit(std::size_t limit) noexcept { limit_ = limit; }

    static constexpr std::size_t kBlockShift = 8;
    /// The slots of a block, once the ring has more than one.
    static constexpr std::size_t kBlockEvents = std::size_t{1} << kBlockShift;

  private:
    std::size_t slot_of(std::size_t index) const noexcept {
        const std::size_t at = head_ + index;
        return at < capacity_ ? at : at - capacity_;
    }
    PackedEvent& slot(std::size_t at) const noexcept {
        return blocks_[at >> kBlockShift][at & (kBlockEvents - 1)];
    }
    void grow();

    /// One block of `capacity_` slots while that is below `kBlockEvents`, then blocks of that many.
    std::vector<std::unique_ptr<PackedEvent[]>> blocks_;
    std::size_t capacity_ = 0;
    std::size_t limit_ = 0;
    std::size_t head_ = 0;  ///< slot of the front event
    std::size_t size_ = 0;
};

}  // namespace cw::core
