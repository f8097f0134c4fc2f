/*
 * Holds a bounded ring of context frames per probe. Each `ContextRing` stores frames in three
 * power-of-two circular arrays: slots (each frame's text position and size), groups (line, byte
 * offset, capture time and id shared by consecutive frames), and a byte circle of texts. Positions
 * are ever-growing 64-bit counters masked into the arrays. A frame's line, byte offset and compact
 * id are its group's base values plus its distance from the group's first frame. `settle_locked`
 * evicts the oldest frames over the frame limit, then over the byte limit. `LineRun` caches ring
 * fields while pushing a run of lines, writing them back with `store` and rereading them with
 * `load` around every ring call. `ContextRings` maps probe ids to shared rings under a
 * reader-writer lock.
 */
#include "core/context.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/saturating.h"

namespace cw::core {

using platform::saturating_add;
using platform::saturating_sub;

std::string ContextError::display() const {
    if (const auto* exists = std::get_if<RingExists>(&detail())) {
        return fmt::format("context ring for probe '{}' already exists", exists->probe_id);
    }
    // Any detail that is not `RingExists` is read as `RingNotFound`.
    return fmt::format("no context ring for probe '{}'", std::get<RingNotFound>(detail()).probe_id);
}

ContextRing::ContextRing(ProbeId probe_id, std::uint64_t max_frames, std::uint64_t max_bytes)
    : probe_id_(probe_id), max_frames_(max_frames), max_bytes_(max_bytes) {}

namespace {

// An input of 0 or 1 gives 1, and 100 gives 128.
std::uint64_t power_of_two_at_least(std::uint64_t n) {
    std::uint64_t size = 1;
    while (size < n) size <<= 1;
    return size;
}

// Copies a run of texts into the circle.
void copy_run(char* to, const char* from, std::size_t size) noexcept {
    // An empty run is skipped, since a pointer may then be an empty vector's null data, which
    // `memcpy` does not accept even for zero bytes.
    if (size > 0) std::memcpy(to, from, size);
}

// Room is reserved for at least this many frames at a time (the ring's first push reserves it).
constexpr std::size_t MIN_SLOTS = 64;
// The floor for the text circle, itself capped by `max_bytes` in `reserve_locked`.
constexpr std::uint64_t MIN_TEXT_BYTES = 4096;
// The floor for the group array; unlike the others, it is not capped by a limit.
constexpr std::size_t MIN_GROUPS = 16;

}  // namespace

void ContextRing::reserve_locked(std::size_t slots, std::uint64_t bytes) {
    if (slots > slots_.size()) {
        // The new size is the power of two at least as large as the request, doubling (capped at
        // the frame limit), and the floor. For example, with 64 slots, `max_frames` 1000 and a
        // request for 65: max(65, 128, 64) = 128.
        const std::size_t size = power_of_two_at_least(std::max<std::uint64_t>(
            std::max<std::size_t>(slots, std::min<std::size_t>(2 * slots_.size(), max_frames_)),
            std::min<std::uint64_t>(MIN_SLOTS, max_frames_)));
        std::vector<Slot> grown(size);
        // Slots are rehomed at the same absolute positions under the new mask, so `head_` needs no
        // change.
        for (std::size_t k = 0; k < count_; ++k) grown[(head_ + k) & (size - 1)] = at(k);
        slots_ = std::move(grown);
        slot_mask_ = size - 1;
        slot_capacity_ = size;
    }
    if (bytes > texts_.size()) {
        const std::uint64_t size = power_of_two_at_least(std::max<std::uint64_t>(
            std::max<std::uint64_t>(bytes, std::min<std::uint64_t>(2 * texts_.size(), max_bytes_)),
            std::min<std::uint64_t>(MIN_TEXT_BYTES, max_bytes_)));
        std::vector<char> grown(static_cast<std::size_t>(size));
        // The bytes in use, oldest first, move to the start; the positions of slots and groups move with
        // them (a group's may lie before the bytes in use: only distances from it count).
        const std::uint64_t first = texts_begin();
        // After the copy, the bytes in use start at index 0, so every stored position is rebased
        // by `move_texts_locked`.
        copy_out(first, text_end_ - first, grown.data());
        move_texts_locked(first);
        texts_ = std::move(grown);
        text_mask_ = size - 1;
        text_capacity_ = size;
    }
}

void ContextRing::move_texts_locked(std::uint64_t first) noexcept {
    for (std::size_t k = 0; k < count_; ++k) slots_[(head_ + k) & slot_mask_].text_at -= first;
    // Unsigned subtraction may wrap for a group's `text_at`, but `frame_at` uses only differences
    // between positions, which are unchanged modulo 2^64.
    for (std::uint64_t n = group_head_; n != group_end_; ++n) groups_[n & group_mask_].text_at -= first;
    text_end_ -= first;
}

void ContextRing::copy_out(std::uint64_t from, std::uint64_t size, char* to) const noexcept {
    if (size == 0) return;
    const std::uint64_t at = from & text_mask_;
    // Handles wrap-around. With capacity 8, reading 5 bytes from position 6 copies 2 bytes from
    // indices 6..7, then 3 from indices 0..2.
    const std::uint64_t first_part = std::min<std::uint64_t>(size, text_capacity_ - at);
    std::memcpy(to, texts_.data() + at, first_part);
    if (size > first_part) std::memcpy(to + first_part, texts_.data(), size - first_part);
}

void ContextRing::take_run_texts_locked(const char* begin, std::uint64_t size) {
    // The bytes in use reach from the oldest text held (perhaps one of the run's, which lie past the end
    // until they are copied) to the end of the run's last.
    const std::uint64_t need = text_end_ + size - texts_begin();
    // Only the text circle grows here; passing `count_` as the slot request leaves the slots as
    // they are.
    if (need > text_capacity_) reserve_locked(count_, need);
    const std::uint64_t at = text_end_ & text_mask_;
    const std::uint64_t first_part = std::min<std::uint64_t>(size, text_capacity_ - at);
    copy_run(texts_.data() + at, begin, first_part);
    copy_run(texts_.data(), begin + first_part, size - first_part);
    text_end_ += size;
}

void ContextRing::drop_unused_groups_locked() noexcept {
    // The oldest frame's group is the oldest one needed.
    group_head_ = count_ == 0 ? group_end_ : group_number(at(0));
}

ContextRing::Group& ContextRing::open_group_locked() {
    drop_unused_groups_locked();
    // When the group array is full, it doubles (at least `MIN_GROUPS`), and held groups are
    // rehomed by their absolute numbers.
    if (group_end_ - group_head_ == groups_.size()) {
        const std::size_t size = std::max<std::size_t>(MIN_GROUPS, 2 * groups_.size());
        std::vector<Group> grown(size);
        for (std::uint64_t n = group_head_; n != group_end_; ++n)
            grown[n & (size - 1)] = groups_[n & group_mask_];
        groups_ = std::move(grown);
        group_mask_ = size - 1;
    }
    Group& group = groups_[group_end_ & group_mask_];
    ++group_end_;
    group = Group{};
    // `first_frame` is the absolute position the next frame will take, the base for offsets in
    // `frame_at` and `id_at`.
    group.first_frame = head_ + count_;
    return group;
}

void ContextRing::settle_locked() noexcept {
    // The frames over the frame limit at once, then more while the texts are over the byte limit.
    const std::uint64_t over = count_ > max_frames_ ? count_ - max_frames_ : 0;
    std::uint64_t freed = 0;
    for (std::uint64_t k = 0; k < over; ++k) freed += at(k).text_size;
    head_ += over;
    count_ -= over;
    bytes_held_ -= freed;
    std::uint64_t evicted = over;
    while (count_ > 0 && bytes_held_ > max_bytes_) {
        bytes_held_ -= at(0).text_size;
        ++head_;
        --count_;
        ++evicted;
    }
    evicted_frames_ = saturating_add(evicted_frames_, evicted);
}

// Copies the ring fields the run reads into locals. `base_` is where the run's texts will start
// once `close` copies them in.
void ContextRing::LineRun::load() noexcept {
    ContextRing& ring = *ring_;
    slots_ = ring.slots_.data();
    slot_mask_ = ring.slot_mask_;
    slot_capacity_ = ring.slot_capacity_;
    head_ = ring.head_;
    count_ = ring.count_;
    bytes_held_ = ring.bytes_held_;
    max_frames_ = ring.max_frames_;
    max_bytes_ = ring.max_bytes_;
    base_ = ring.text_end_;
}

void ContextRing::LineRun::store() noexcept {
    ContextRing& ring = *ring_;
    // Only head, count and held bytes are written back. Any ring call that may grow or settle the
    // ring must be preceded by `store` and followed by `load`, as `open`, `make_room` and `close`
    // do.
    ring.head_ = head_;
    ring.count_ = count_;
    ring.bytes_held_ = bytes_held_;
}

void ContextRing::LineRun::open(const char* text) {
    store();
    Group& group = ring_->open_group_locked();
    group.line = next_line_;
    // The offset is the anchor line's offset plus the distance of `text` from the anchor's text in
    // the same buffer.
    group.byte_offset =
        read_.has_byte_offset
            ? saturating_add<std::uint64_t>(anchor_offset_, static_cast<std::uint64_t>(text - anchor_text_))
            : 0;
    group.text_at = ring_->text_end_;
    group.captured_at = read_.captured_at;
    // The id is stored compactly: frame k of the group gets the tick plus k and the same random
    // word (see `id_at`).
    group.id_words[0] = next_id_.tick;
    group.id_words[1] = next_id_.random;
    group.stream = read_.stream;
    group.has_line = true;
    group.has_byte_offset = read_.has_byte_offset;
    group.compact_id = true;
    group_ = static_cast<std::uint32_t>(ring_->group_end_ - 1);
    group_first_ = group.first_frame;
    load();
    begin_ = text;
}

void ContextRing::LineRun::make_room() {
    store();
    // Up to twice the frame limit the slots grow, for the run's lines beyond the limits, which are evicted
    // for when the run closes; past it, what pushing each line would have evicted goes now (half the slots
    // at least).
    if (slot_capacity_ / 2 >= max_frames_) ring_->settle_locked();
    // Grows the slots by at least one when they are full, doubling under `reserve_locked`'s rule.
    if (ring_->count_ == slot_capacity_) ring_->reserve_locked(ring_->count_ + 1, 0);
    load();
}

void ContextRing::LineRun::close() {
    // A null `begin_` means no run is open, so a repeated `close` does nothing.
    if (begin_ == nullptr) return;
    store();
    ContextRing& ring = *ring_;
    // Settling first drops over-limit frames, which can shrink the room the run's texts need.
    ring.settle_locked();
    ring.take_run_texts_locked(begin_, static_cast<std::uint64_t>(end_ - begin_));
    // Counts every frame pushed since the group opened, including frames already evicted. For
    // example, with `group_first_` 100 and head + count 105, 5 are added, so the next group
    // continues lines and ticks 5 further on.
    const std::uint64_t added = ring.head_ + ring.count_ - group_first_;
    next_line_ = saturating_add(next_line_, added);
    next_id_.tick += added;
    load();
    begin_ = nullptr;
}

void ContextRing::LineRun::push_alone(const LineRecord& line) {
    close();
    ring_->push_line_locked(read_, line);
    // The following run continues from this line: the next line number, the next tick, and this
    // line's text as the byte-offset anchor.
    next_line_ = saturating_add<std::uint64_t>(line.line, 1);
    next_id_ = UuidV7Block::Parts{line.id.tick + 1, line.id.random};
    anchor_text_ = line.text.data();
    anchor_offset_ = line.byte_offset;
    load();
}

void ContextRing::drop_all_locked() noexcept {
    // A line the ring cannot hold pushes out everything before it, then goes itself.
    evicted_frames_ = saturating_add<std::uint64_t>(evicted_frames_, count_ + 1);
    // `head_` advances past all held frames, so absolute positions keep counting up.
    head_ += count_;
    count_ = 0;
    bytes_held_ = 0;
    group_head_ = group_end_;
}

void ContextRing::push_locked(const ContextFrame& frame) {
    Slot* slot = place_locked(frame.text.size());
    // When `place_locked` yields no slot, the frame is not stored; `push` still returns its id.
    if (slot == nullptr) return;
    Group& group = open_group_locked();
    group.has_line = frame.line.has_value();
    group.line = frame.line.value_or(0);
    group.has_byte_offset = frame.byte_offset.has_value();
    group.byte_offset = frame.byte_offset.value_or(0);
    group.text_at = text_end_;
    group.captured_at = frame.captured_at;
    std::memcpy(group.id_words, frame.frame_id.bytes().data(), sizeof group.id_words);
    // A frame pushed on its own keeps its full 16-byte id in its own group.
    group.compact_id = false;
    group.clipped_bytes = frame.clipped_bytes;
    group.stream = frame.stream;
    take_text_locked(*slot, frame.text);
}

FrameId ContextRing::id_at(std::size_t k) const noexcept {
    const Group& group = group_of(at(k));
    // For example, with group tick 500, `first_frame` 40, `head_` 38 and k 5, the frame's position
    // is 43, so its tick is 503.
    if (group.compact_id)
        return FrameId(uuid_v7_of(
            UuidV7Block::Parts{group.id_words[0] + (head_ + k - group.first_frame), group.id_words[1]}));
    UuidBytes bytes{};
    std::memcpy(bytes.data(), group.id_words, bytes.size());
    return FrameId(bytes);
}

ContextFrame ContextRing::frame_at(std::size_t k) const {
    const Slot& slot = at(k);
    const Group& group = group_of(slot);
    ContextFrame frame;
    // The line and byte offset are the group's base values plus this frame's distance from the
    // group's first frame and first text byte.
    if (group.has_line) frame.line = saturating_add<std::uint64_t>(group.line, head_ + k - group.first_frame);
    if (group.has_byte_offset)
        frame.byte_offset = saturating_add<std::uint64_t>(group.byte_offset, slot.text_at - group.text_at);
    frame.text = text_of(slot);
    frame.captured_at = group.captured_at;
    frame.frame_id = id_at(k);
    frame.probe_id = probe_id_;
    frame.clipped_bytes = group.clipped_bytes;
    frame.stream = group.stream;
    return frame;
}

std::string ContextRing::text_of(const Slot& slot) const {
    std::string text(slot.text_size, '\0');
    copy_out(slot.text_at, slot.text_size, text.data());
    return text;
}

FrameId ContextRing::push(const ContextFrame& frame) {
    std::lock_guard lock(mutex_);
    push_locked(frame);
    return frame.frame_id;
}

void ContextRing::shrink_to_fit() {
    std::lock_guard lock(mutex_);
    // Each array shrinks to the smallest power of two holding what is kept, and to 0 when empty.
    // An array already that small is left alone.
    const std::size_t slots = count_ == 0 ? 0 : static_cast<std::size_t>(power_of_two_at_least(count_));
    if (slots < slots_.size()) {
        std::vector<Slot> kept(slots);
        for (std::size_t k = 0; k < count_; ++k) kept[(head_ + k) & (slots - 1)] = at(k);
        slots_ = std::move(kept);
        slot_mask_ = slots == 0 ? 0 : slots - 1;
        slot_capacity_ = slots;
    }
    drop_unused_groups_locked();
    const std::uint64_t held_groups = group_end_ - group_head_;
    const std::size_t groups =
        held_groups == 0 ? 0 : static_cast<std::size_t>(power_of_two_at_least(held_groups));
    if (groups < groups_.size()) {
        std::vector<Group> kept(groups);
        for (std::uint64_t n = group_head_; n != group_end_; ++n)
            kept[n & (groups - 1)] = groups_[n & group_mask_];
        groups_ = std::move(kept);
        group_mask_ = groups == 0 ? 0 : groups - 1;
    }
    const std::uint64_t first = texts_begin();
    const std::uint64_t in_use = text_end_ - first;
    const std::uint64_t bytes = in_use == 0 ? 0 : power_of_two_at_least(in_use);
    if (bytes < texts_.size()) {
        std::vector<char> kept(static_cast<std::size_t>(bytes));
        copy_out(first, in_use, kept.data());
        move_texts_locked(first);
        texts_ = std::move(kept);
        text_mask_ = bytes == 0 ? 0 : bytes - 1;
        text_capacity_ = bytes;
    }
}

std::size_t ContextRing::reserved_bytes() const {
    std::lock_guard lock(mutex_);
    // Counts allocated capacity, not the bytes held.
    return slots_.capacity() * sizeof(Slot) + groups_.capacity() * sizeof(Group) + texts_.capacity();
}

std::uint64_t ContextRing::frame_count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

std::uint64_t ContextRing::bytes_held() const {
    std::lock_guard lock(mutex_);
    return bytes_held_;
}

std::uint64_t ContextRing::evicted_frames() const {
    std::lock_guard lock(mutex_);
    return evicted_frames_;
}

std::vector<ContextFrame> ContextRing::frames() const {
    std::lock_guard lock(mutex_);
    std::vector<ContextFrame> frames;
    frames.reserve(count_);
    for (std::size_t k = 0; k < count_; ++k) frames.push_back(frame_at(k));
    return frames;
}

ContextTail ContextRing::tail(std::uint64_t max_lines, std::uint64_t max_bytes) const {
    std::lock_guard lock(mutex_);
    ContextTail tail;
    tail.evicted_frames = evicted_frames_;
    // With `max_lines` 0 or no frames, only the eviction count is returned.
    if (max_lines == 0 || count_ == 0) return tail;
    std::uint64_t total = 0;
    std::size_t taken = 0;
    for (std::size_t k = count_; k > 0 && taken < max_lines; --k) {
        const std::uint64_t length = at(k - 1).text_size;
        // The newest line is always taken, even alone over `max_bytes`. For example, with
        // `max_bytes` 10 and newest lengths 12 then 3, only the 12-byte line comes back, flagged
        // as truncated.
        if (taken == 0) {
            if (length > max_bytes) tail.bytes_truncated = true;
        } else if (saturating_add(total, length) > max_bytes) {
            tail.bytes_truncated = true;
            break;
        }
        total = saturating_add(total, length);
        ++taken;
    }
    tail.lines.reserve(taken);
    // Lines are returned oldest first.
    for (std::size_t i = count_ - taken; i < count_; ++i) tail.lines.push_back(text_of(at(i)));
    return tail;
}

ContextWindow ContextRing::window(const WindowRequest& request) const {
    ContextWindow window;
    window.probe_id = request.probe_id;
    window.frame_id = request.frame_id;
    std::lock_guard lock(mutex_);
    window.evicted_frames = evicted_frames_;
    const std::uint64_t budget =
        request.max_bytes && *request.max_bytes < WINDOW_MAX_BYTES ? *request.max_bytes : WINDOW_MAX_BYTES;

    std::size_t found = count_;
    // A linear search by id; an id no longer held (evicted or never pushed) sets `anchor_missing`.
    for (std::size_t k = 0; k < count_; ++k) {
        if (id_at(k) == request.frame_id) {
            found = k;
            break;
        }
    }
    if (found == count_) {
        window.anchor_missing = true;
        return window;
    }
    const std::uint64_t i = found;
    const std::uint64_t last = count_ - 1;
    // `lower` and `upper` clamp the requested span to the frames held.
    const std::uint64_t lower = i >= request.before ? i - request.before : 0;
    const std::uint64_t wanted_upper = saturating_add<std::uint64_t>(i, request.after);
    const std::uint64_t upper = std::min(wanted_upper, last);

    std::uint64_t low = i;
    std::uint64_t high = i;
    std::uint64_t count = 1;
    // The anchor is always included, even if it alone exceeds the budget.
    std::uint64_t total = at(i).text_size;
    bool grew = true;
    // Each round adds at most one frame after the anchor, then one before it, so the window grows
    // evenly until neither side can grow.
    while (grew) {
        grew = false;
        if (high < upper) {
            if (count >= WINDOW_MAX_FRAMES) {
                window.frame_cap_reached = true;
            } else if (const std::uint64_t next =
                           saturating_add<std::uint64_t>(total, at(high + 1).text_size);
                       next <= budget) {
                ++high;
                ++count;
                total = next;
                grew = true;
            } else {
                window.bytes_truncated = true;
            }
        }
        if (low > lower) {
            if (count >= WINDOW_MAX_FRAMES) {
                window.frame_cap_reached = true;
            } else if (const std::uint64_t next = saturating_add<std::uint64_t>(total, at(low - 1).text_size);
                       next <= budget) {
                --low;
                ++count;
                total = next;
                grew = true;
            } else {
                window.bytes_truncated = true;
            }
        }
    }
    // These flags report that the request reached past the oldest or newest held frame, apart from
    // any cap. For example, anchor 2 with before 5 sets `before_short`, and with 10 frames, anchor
    // 7 with after 3 gives 10 ≥ 10 and sets `after_short`.
    window.before_short = i < request.before;
    window.after_short = wanted_upper >= count_;
    window.frames.reserve(count);
    for (std::uint64_t k = low; k <= high; ++k) {
        ContextFrame frame = frame_at(k);
        window.frames.push_back(WindowFrame{frame.line, std::move(frame.text), frame.captured_at,
                                            frame.frame_id, frame.clipped_bytes, frame.stream});
    }
    return window;
}

std::expected<void, ContextError> ContextRings::create(const ProbeId& probe_id, std::uint64_t max_frames,
                                                       std::uint64_t max_bytes) {
    std::unique_lock lock(mutex_);
    // An existing ring is left untouched.
    if (rings_.contains(probe_id)) return std::unexpected(ContextError(ContextError::RingExists{probe_id}));
    rings_.emplace(probe_id, std::make_shared<ContextRing>(probe_id, max_frames, max_bytes));
    return {};
}

std::expected<std::shared_ptr<ContextRing>, ContextError> ContextRings::with_ring(
    const ProbeId& probe_id) const {
    std::shared_lock lock(mutex_);
    auto it = rings_.find(probe_id);
    if (it == rings_.end()) return std::unexpected(ContextError(ContextError::RingNotFound{probe_id}));
    // Returns a shared handle, so ring calls run after the map lock is released.
    return it->second;
}

std::expected<FrameId, ContextError> ContextRings::push(const ProbeId& probe_id, const ContextFrame& frame) {
    auto ring = with_ring(probe_id);
    if (!ring) return std::unexpected(std::move(ring.error()));
    return (*ring)->push(frame);
}

std::uint64_t ContextRings::frame_count(const ProbeId& probe_id) const {
    auto ring = with_ring(probe_id);
    // A missing ring counts as 0 frames, not as an error.
    return ring ? (*ring)->frame_count() : 0;
}

std::expected<ContextTail, ContextError> ContextRings::tail(const ProbeId& probe_id, std::uint64_t max_lines,
                                                            std::uint64_t max_bytes) const {
    auto ring = with_ring(probe_id);
    if (!ring) return std::unexpected(std::move(ring.error()));
    return (*ring)->tail(max_lines, max_bytes);
}

std::expected<ContextWindow, ContextError> ContextRings::window(const WindowRequest& request) const {
    auto ring = with_ring(request.probe_id);
    if (!ring) return std::unexpected(std::move(ring.error()));
    return (*ring)->window(request);
}

}  // namespace cw::core
