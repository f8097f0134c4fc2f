/*
 * Turns a SignalEvent into a PackedEvent and back, and keeps packed events in a ring ordered by
 * seq. Fixed fields sit inline, and flags_ records which optional parts exist. Texts and the rare
 * fields go into one heap block of exact size: the constructor first counts the bytes, then Writer
 * fills the block in a fixed order, and unpack reads it back with Reader in that same order.
 * EventRing holds the events in a circle of slots that grows by doubling up to kBlockEvents and
 * then one block at a time; its seq lookups rely on seqs ascending from front to back.
 */
#include "core/packed_event.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace cw::core {
namespace {

// Which optional fields an event holds, and which rare fields the block carries at its end.
enum Flag : std::uint16_t {
    HAS_RULE = 1u << 0,
    HAS_JOB = 1u << 1,
    HAS_CAPTURES = 1u << 2,
    HAS_POINTER = 1u << 3,
    HAS_LINE = 1u << 4,
    HAS_BYTE_START = 1u << 5,
    HAS_BYTE_END = 1u << 6,
    HAS_POINTER_STREAM = 1u << 7,
    CONTEXT_AVAILABLE = 1u << 8,
    HAS_REASON = 1u << 9,
    HAS_TAGS = 1u << 10,
    HAS_FIRST_SEEN = 1u << 11,
    HAS_LAST_SEEN = 1u << 12,
    SUPPRESSED = 1u << 13,
    OTHER_BUCKET = 1u << 14,
};

// The bucket and job ids go into the block and come out of it as raw bytes through memcpy, and the
// sizing pass counts exactly 16 bytes for each.
static_assert(std::is_trivially_copyable_v<BucketId> && sizeof(BucketId) == 16);
static_assert(std::is_trivially_copyable_v<JobId> && sizeof(JobId) == 16);

// The block is a sequence of texts (a base-128 length, then the bytes) and counts, in the order
// kind, summary, reason, captures (count, then key and value per entry), tags (count, then each),
// then the rare fixed fields (other bucket, job, byte start, byte end). A capture value written as length 0
// with the low bit set repeats the previous entry's value; a written value's length is shifted left by one.
constexpr std::size_t varint_size(std::uint64_t value) noexcept {
    // One byte per 7 bits of value: 127 takes 1 byte and 300 takes 2. This count must agree with
    // Writer::varint, because the block is allocated from these sizes and Writer never checks its
    // bounds.
    std::size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

class Writer {
  public:
    explicit Writer(std::byte* out) noexcept : out_(out) {}
    // Writes the low 7 bits first and sets the high bit on every byte but the last, so 300 becomes
    // 0xAC 0x02.
    void varint(std::uint64_t value) noexcept {
        while (value >= 0x80) {
            *out_++ = static_cast<std::byte>((value & 0x7f) | 0x80);
            value >>= 7;
        }
        *out_++ = static_cast<std::byte>(value);
    }
    void bytes(const void* data, std::size_t size) noexcept {
        // Most texts of an event are short: two overlapping fixed-size copies beat a call to memcpy.
        const auto* in = static_cast<const std::byte*>(data);
        // The two copies may overlap. With size 12 they cover bytes 0 to 7 and 4 to 11, so every
        // byte is written without a loop.
        if (size >= 8 && size <= 16) {
            std::memcpy(out_, in, 8);
            std::memcpy(out_ + size - 8, in + size - 8, 8);
        } else if (size >= 4 && size < 8) {
            std::memcpy(out_, in, 4);
            std::memcpy(out_ + size - 4, in + size - 4, 4);
        } else if (size != 0 && size < 4) {
            // With size 1 all three stores hit index 0, and with size 2 they hit indexes 0, 1 and
            // 1; sizes 1 to 3 are all covered.
            out_[0] = in[0];
            out_[size / 2] = in[size / 2];
            out_[size - 1] = in[size - 1];
        } else if (size != 0) {
            std::memcpy(out_, in, size);
        }
        out_ += size;
    }
    void text(std::string_view text) noexcept {
        varint(text.size());
        bytes(text.data(), text.size());
    }

  private:
    std::byte* out_;
};

class Reader {
  public:
    explicit Reader(const std::byte* in) noexcept : in_(in) {}
    // The inverse of Writer::varint: 0xAC 0x02 gives 0x2C | 2 << 7 = 300.
    std::uint64_t varint() noexcept {
        std::uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            const auto byte = static_cast<std::uint8_t>(*in_++);
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return value;
        }
    }
    // The view points into the block, so it stays valid only while the block lives; unpack copies
    // each text into its own string.
    std::string_view view(std::size_t size) noexcept {
        std::string_view out(reinterpret_cast<const char*>(in_), size);
        in_ += size;
        return out;
    }
    std::string_view text() noexcept { return view(varint()); }
    template <class T>
    T fixed() noexcept {
        // The block gives no alignment to its fields, so the value is copied out rather than read
        // through a cast pointer.
        T value;
        std::memcpy(&value, in_, sizeof(T));
        in_ += sizeof(T);
        return value;
    }

  private:
    const std::byte* in_;
};

// "abc" takes 1 + 3 = 4 bytes.
constexpr std::size_t text_size(std::string_view text) noexcept {
    return varint_size(text.size()) + text.size();
}

}  // namespace

PackedEvent::PackedEvent(const SignalEvent& event, const BucketId& home)
    : event_id_(event.event_id),
      seq_(event.seq),
      seconds_(event.timestamp.unix_seconds()),
      nanos_(event.timestamp.subsec_nanos()),
      count_(event.count) {
    std::uint16_t flags = 0;
    // Gives the top nibble of enums_ a defined value even without a pointer stream; unpack reads
    // that nibble only under HAS_POINTER_STREAM.
    Stream pointer_stream = Stream::Stdout;
    if (event.rule) {
        flags |= HAS_RULE;
        rule_id_ = event.rule->id;
        rule_version_ = event.rule->version;
    }
    probe_id_ = event.source.probe_id;
    if (event.pointer) {
        flags |= HAS_POINTER;
        const SourcePointer& pointer = *event.pointer;
        frame_id_ = pointer.frame_id;
        if (pointer.line) {
            flags |= HAS_LINE;
            line_ = *pointer.line;
        }
        // Only the flags are set here; the two offsets are written to the block's tail after the
        // texts.
        if (pointer.byte_start) flags |= HAS_BYTE_START;
        if (pointer.byte_end) flags |= HAS_BYTE_END;
        if (pointer.stream) {
            flags |= HAS_POINTER_STREAM;
            pointer_stream = *pointer.stream;
        }
        if (pointer.context_available) flags |= CONTEXT_AVAILABLE;
    }
    if (event.first_seen) {
        flags |= HAS_FIRST_SEEN;
        first_seconds_ = event.first_seen->unix_seconds();
        first_nanos_ = event.first_seen->subsec_nanos();
    }
    if (event.last_seen) {
        flags |= HAS_LAST_SEEN;
        last_seconds_ = event.last_seen->unix_seconds();
        last_nanos_ = event.last_seen->subsec_nanos();
    }
    if (event.suppressed) flags |= SUPPRESSED;
    // An event stored in its home bucket saves the 16-byte id, and unpack fills the id in from its
    // home argument.
    if (event.bucket_id != home) flags |= OTHER_BUCKET;
    if (event.source.job_id) flags |= HAS_JOB;
    // Every enumeration has fewer than 16 values.
    enums_ = static_cast<std::uint16_t>(
        static_cast<unsigned>(event.severity) | static_cast<unsigned>(event.source.source_type) << 4 |
        static_cast<unsigned>(event.source.stream) << 8 | static_cast<unsigned>(pointer_stream) << 12);

    // Kind and summary are always present, so the block is at least 2 bytes and is always
    // allocated.
    std::size_t size = text_size(event.kind) + text_size(event.summary);
    if (event.pointer_unavailable_reason) {
        flags |= HAS_REASON;
        size += text_size(*event.pointer_unavailable_reason);
    }
    // The sizing pass notes which of the first 64 values repeat the one before, so the writing pass
    // compares only past them.
    std::uint64_t repeats = 0;
    if (event.captures) {
        flags |= HAS_CAPTURES;
        const auto& entries = event.captures->entries();
        size += varint_size(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& [key, value] = entries[i];
            size += text_size(key);
            // A value equal to the one before it costs one byte, the code 1. For entries line="ab"
            // and match="ab", the second entry is written as its key followed by 0x01.
            if (i != 0 && entries[i - 1].second == value) {
                // A 64-bit mask can record only the first 64 entries, so the writing pass compares
                // the values again for later ones.
                if (i < 64) repeats |= std::uint64_t{1} << i;
                size += 1;
            } else {
                // The length is shifted left to keep the low bit clear: a 5-byte value is written
                // as 10, followed by its bytes.
                size += varint_size(value.size() << 1) + value.size();
            }
        }
    }
    if (event.tags) {
        flags |= HAS_TAGS;
        size += varint_size(event.tags->size());
        for (const std::string& tag : *event.tags) size += text_size(tag);
    }
    // The fixed tail is sized here, written below and read in unpack, all in the order bucket,
    // job, byte start, byte end.
    if (flags & OTHER_BUCKET) size += sizeof(BucketId);
    if (flags & HAS_JOB) size += sizeof(JobId);
    if (flags & HAS_BYTE_START) size += sizeof(std::uint64_t);
    if (flags & HAS_BYTE_END) size += sizeof(std::uint64_t);
    flags_ = flags;

    // The bytes start out uninitialized; the writing pass below fills exactly size of them, in the
    // order they were counted.
    block_ = std::make_unique_for_overwrite<std::byte[]>(size);
    Writer out(block_.get());
    out.text(event.kind);
    out.text(event.summary);
    if (event.pointer_unavailable_reason) out.text(*event.pointer_unavailable_reason);
    if (event.captures) {
        const auto& entries = event.captures->entries();
        out.varint(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& [key, value] = entries[i];
            out.text(key);
            // Bit 0 of repeats is never set, so the first entry's value is always written out.
            const bool repeat = i < 64 ? (repeats >> i & 1) != 0 : entries[i - 1].second == value;
            if (repeat) {
                out.varint(1);
            } else {
                out.varint(value.size() << 1);
                out.bytes(value.data(), value.size());
            }
        }
    }
    if (event.tags) {
        out.varint(event.tags->size());
        for (const std::string& tag : *event.tags) out.text(tag);
    }
    if (flags & OTHER_BUCKET) out.bytes(&event.bucket_id, sizeof(BucketId));
    if (flags & HAS_JOB) out.bytes(&*event.source.job_id, sizeof(JobId));
    if (flags & HAS_BYTE_START) {
        // Copied into an 8-byte local, so the bytes written match the sizeof(std::uint64_t)
        // counted for them.
        const std::uint64_t byte_start = *event.pointer->byte_start;
        out.bytes(&byte_start, sizeof byte_start);
    }
    if (flags & HAS_BYTE_END) {
        const std::uint64_t byte_end = *event.pointer->byte_end;
        out.bytes(&byte_end, sizeof byte_end);
    }
}

std::string_view PackedEvent::kind() const noexcept {
    // A default-constructed or released event has no block and gives an empty kind.
    if (!block_) return {};
    return Reader(block_.get()).text();
}

void PackedEvent::set_aggregation(std::uint32_t count, std::optional<Timestamp> first_seen,
                                  std::optional<Timestamp> last_seen) noexcept {
    count_ = count;
    // Both flags and fields are cleared first, so an absent timestamp also drops one that was set
    // before; the block is left as it is.
    flags_ &= static_cast<std::uint16_t>(~(HAS_FIRST_SEEN | HAS_LAST_SEEN));
    first_seconds_ = last_seconds_ = 0;
    first_nanos_ = last_nanos_ = 0;
    if (first_seen) {
        flags_ |= HAS_FIRST_SEEN;
        first_seconds_ = first_seen->unix_seconds();
        first_nanos_ = first_seen->subsec_nanos();
    }
    if (last_seen) {
        flags_ |= HAS_LAST_SEEN;
        last_seconds_ = last_seen->unix_seconds();
        last_nanos_ = last_seen->subsec_nanos();
    }
}

SignalEvent PackedEvent::unpack(const BucketId& home) const {
    SignalEvent event;
    event.event_id = event_id_;
    event.seq = seq_;
    event.timestamp = timestamp();
    event.severity = severity();
    if (flags_ & HAS_RULE) event.rule = RuleRef{rule_id_, rule_version_};
    event.source.probe_id = probe_id_;
    // Nibbles 1 and 2 of enums_; nibble 0 is read by severity() and nibble 3 below.
    event.source.source_type = static_cast<SourceType>(enums_ >> 4 & 0xf);
    event.source.stream = static_cast<Stream>(enums_ >> 8 & 0xf);
    event.count = count_;
    if (flags_ & HAS_FIRST_SEEN) event.first_seen = Timestamp::from_unix(first_seconds_, first_nanos_);
    if (flags_ & HAS_LAST_SEEN) event.last_seen = Timestamp::from_unix(last_seconds_, last_nanos_);
    event.suppressed = (flags_ & SUPPRESSED) != 0;
    // Without a block only the inline fields come back, with empty texts and the home bucket.
    if (!block_) {
        event.bucket_id = home;
        return event;
    }

    Reader in(block_.get());
    event.kind = in.text();
    event.summary = in.text();
    if (flags_ & HAS_REASON) event.pointer_unavailable_reason.emplace(in.text());
    if (flags_ & HAS_CAPTURES) {
        const std::size_t count = in.varint();
        std::vector<CaptureMap::Entry> entries;
        entries.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            std::string key(in.text());
            const std::uint64_t code = in.varint();
            // The low bit marks a repeat and takes the previous entry's value. The constructor
            // never marks the first entry, so entries.back() always exists here.
            if (code & 1) {
                entries.emplace_back(std::move(key), entries.back().second);
            } else {
                // Code 10 reads a 5-byte value.
                entries.emplace_back(std::move(key), std::string(in.view(code >> 1)));
            }
        }
        // The keys were a map's: distinct, so the order is kept as it stands.
        event.captures = CaptureMap::from_entries(std::move(entries));
    }
    if (flags_ & HAS_TAGS) {
        const std::size_t count = in.varint();
        auto& tags = event.tags.emplace();
        tags.reserve(count);
        for (std::size_t i = 0; i < count; ++i) tags.emplace_back(in.text());
    }
    // Must follow the tail order the constructor wrote.
    event.bucket_id = (flags_ & OTHER_BUCKET) ? in.fixed<BucketId>() : home;
    if (flags_ & HAS_JOB) event.source.job_id = in.fixed<JobId>();
    if (flags_ & HAS_POINTER) {
        SourcePointer pointer;
        pointer.frame_id = frame_id_;
        if (flags_ & HAS_LINE) pointer.line = line_;
        // The constructor sets these two flags only when the event has a pointer, so reading them
        // inside this branch keeps the block in step.
        if (flags_ & HAS_BYTE_START) pointer.byte_start = in.fixed<std::uint64_t>();
        if (flags_ & HAS_BYTE_END) pointer.byte_end = in.fixed<std::uint64_t>();
        if (flags_ & HAS_POINTER_STREAM) pointer.stream = static_cast<Stream>(enums_ >> 12 & 0xf);
        pointer.context_available = (flags_ & CONTEXT_AVAILABLE) != 0;
        event.pointer = pointer;
    }
    return event;
}

void EventRing::grow() {
    if (capacity_ < kBlockEvents) {
        // Growth goes 0, 1, 2, 4 and on up to 256. A limit above the current capacity caps the
        // step: with limit 100, capacity 64 grows to 100, and at 100 the cap no longer applies, so
        // the next step is min(200, 256) = 256. Through the min the capacity always lands exactly
        // on kBlockEvents, so past it the capacity stays a whole number of blocks.
        std::size_t grown = capacity_ == 0 ? 1 : std::min(capacity_ * 2, kBlockEvents);
        if (limit_ > capacity_ && grown > limit_) grown = limit_;
        auto slots = std::make_unique<PackedEvent[]>(grown);
        // operator[] still uses the old head_ and capacity_, so the events land in order from slot
        // 0 before head_ is reset.
        for (std::size_t k = 0; k < size_; ++k) slots[k] = std::move((*this)[k]);
        blocks_.clear();
        blocks_.push_back(std::move(slots));
        capacity_ = grown;
        head_ = 0;
        return;
    }
    // The full ring runs from the front's slot round to the slot before it. The block holding the front
    // goes first; the events before the front in it, the newest, move to a new last block at the same
    // places, so the ring runs on from the front without a break and the rest of the new block is free.
    const std::size_t first = head_ >> kBlockShift;
    const std::size_t offset = head_ & (kBlockEvents - 1);
    // Take two blocks with head 300: first is 1 and offset is 44. After the rotation the front
    // sits at slot 44, slots 44 to 511 hold the older events, and slots 0 to 43 hold the newest,
    // which move to slots 512 to 555 of the new third block. head_ becomes 44 and capacity_
    // becomes 768.
    std::rotate(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(first), blocks_.end());
    auto block = std::make_unique<PackedEvent[]>(kBlockEvents);
    for (std::size_t k = 0; k < offset; ++k) block[k] = std::move(blocks_.front()[k]);
    blocks_.push_back(std::move(block));
    head_ = offset;
    capacity_ += kBlockEvents;
}

void EventRing::push_back(PackedEvent&& event) {
    if (size_ == capacity_) grow();
    // The slot just past the back; after growth it is free.
    slot(slot_of(size_)) = std::move(event);
    ++size_;
}

void EventRing::pop_front() noexcept {
    // The slot's fixed fields are overwritten by the next event it takes; only the block is let go.
    slot(head_).release();
    // Needs a ring that is not empty, since size_ is decremented without a check.
    head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
    --size_;
}

// For seqs 5, 7, 9 and seq 7 this gives 2, while lower_bound gives 1.
std::size_t EventRing::upper_bound(std::uint64_t seq) const noexcept {
    std::size_t low = 0;
    std::size_t high = size_;
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if ((*this)[mid].seq() <= seq) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
}

std::size_t EventRing::lower_bound(std::uint64_t seq) const noexcept {
    std::size_t low = 0;
    std::size_t high = size_;
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if ((*this)[mid].seq() < seq) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
}

std::size_t EventRing::find(std::uint64_t seq) const noexcept {
    // An empty ring gives 0, which is size(), meaning not found.
    if (size_ == 0) return 0;
    // Seqs are given one after another, so an event usually lies as far from the front as its seq is;
    // where seqs were skipped it lies nearer, and the search finds it.
    const std::uint64_t front_seq = front().seq();
    if (seq < front_seq) return size_;
    // Here seq is at least front_seq, so the difference does not wrap. With front 10, size 5 and
    // seq 12, the guess is index 2.
    if (seq - front_seq < size_) {
        const auto guess = static_cast<std::size_t>(seq - front_seq);
        if ((*this)[guess].seq() == seq) return guess;
    }
    // If the guess misses because seqs were skipped, a binary search settles the index.
    const std::size_t at = lower_bound(seq);
    return at < size_ && (*this)[at].seq() == seq ? at : size_;
}

}  // namespace cw::core
