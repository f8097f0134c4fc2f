#include "core/context.h"

#include <algorithm>
#include <mutex>

#include "platform/saturating.h"

namespace cw::core {

using platform::saturating_add;
using platform::saturating_sub;

std::string ContextError::display() const {
    if (const auto* exists = std::get_if<RingExists>(&detail())) {
        return fmt::format("context ring for probe '{}' already exists", exists->probe_id);
    }
    return fmt::format("no context ring for probe '{}'", std::get<RingNotFound>(detail()).probe_id);
}

ContextRing::ContextRing(ProbeId probe_id, std::uint64_t max_frames, std::uint64_t max_bytes)
    : probe_id_(probe_id), max_frames_(max_frames), max_bytes_(max_bytes) {}

namespace {

// Slots keep their text's storage for the next line, unless it is far larger than the line needs: a
// burst of long lines must not leave every slot holding its longest line for good.
constexpr std::size_t SLOT_KEEP_SLACK_BYTES = 1024;

void copy_into(ContextFrame& slot, const ContextFrame& frame) {
    if (slot.text.capacity() > 4 * frame.text.size() + SLOT_KEEP_SLACK_BYTES) {
        std::string(frame.text).swap(slot.text);
    } else {
        slot.text.assign(frame.text);
    }
    slot.line = frame.line;
    slot.byte_offset = frame.byte_offset;
    slot.captured_at = frame.captured_at;
    slot.frame_id = frame.frame_id;
    slot.probe_id = frame.probe_id;
    slot.clipped_bytes = frame.clipped_bytes;
    slot.stream = frame.stream;
}

}  // namespace

void ContextRing::grow() {
    const std::size_t wanted = std::max<std::size_t>(16, slots_.size() * 2);
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(max_frames_, wanted));
    std::vector<ContextFrame> grown;
    grown.reserve(size);
    for (std::size_t k = 0; k < slots_.size(); ++k)
        grown.push_back(std::move(slots_[(head_ + k) % slots_.size()]));
    grown.resize(size);
    slots_ = std::move(grown);
    head_ = 0;
}

FrameId ContextRing::push(const ContextFrame& frame) {
    std::lock_guard lock(mutex_);
    if (max_frames_ == 0 || frame.text.size() > max_bytes_) {
        // A line the ring cannot hold pushes out everything before it, then goes itself.
        evicted_frames_ = saturating_add<std::uint64_t>(evicted_frames_, count_ + 1);
        head_ = 0;
        count_ = 0;
        bytes_held_ = 0;
        return frame.frame_id;
    }
    while (count_ > 0 && (count_ >= max_frames_ || bytes_held_ + frame.text.size() > max_bytes_)) {
        bytes_held_ -= slots_[head_].text.size();
        head_ = (head_ + 1) % slots_.size();
        --count_;
        evicted_frames_ = saturating_add<std::uint64_t>(evicted_frames_, 1);
    }
    if (count_ == slots_.size()) grow();
    copy_into(slots_[(head_ + count_) % slots_.size()], frame);
    ++count_;
    bytes_held_ += frame.text.size();
    return frame.frame_id;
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

ContextTail ContextRing::tail(std::uint64_t max_lines, std::uint64_t max_bytes) const {
    std::lock_guard lock(mutex_);
    ContextTail tail;
    tail.evicted_frames = evicted_frames_;
    if (max_lines == 0 || count_ == 0) return tail;
    std::uint64_t total = 0;
    std::size_t taken = 0;
    for (std::size_t k = count_; k > 0 && taken < max_lines; --k) {
        const std::uint64_t length = at(k - 1).text.size();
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
    for (std::size_t i = count_ - taken; i < count_; ++i) tail.lines.push_back(at(i).text);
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
    for (std::size_t k = 0; k < count_; ++k) {
        if (at(k).frame_id == request.frame_id) {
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
    const std::uint64_t lower = i >= request.before ? i - request.before : 0;
    const std::uint64_t wanted_upper = saturating_add<std::uint64_t>(i, request.after);
    const std::uint64_t upper = std::min(wanted_upper, last);

    std::uint64_t low = i;
    std::uint64_t high = i;
    std::uint64_t count = 1;
    std::uint64_t total = at(i).text.size();
    bool grew = true;
    while (grew) {
        grew = false;
        if (high < upper) {
            if (count >= WINDOW_MAX_FRAMES) {
                window.frame_cap_reached = true;
            } else if (const std::uint64_t next =
                           saturating_add<std::uint64_t>(total, at(high + 1).text.size());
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
            } else if (const std::uint64_t next =
                           saturating_add<std::uint64_t>(total, at(low - 1).text.size());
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
    window.before_short = i < request.before;
    window.after_short = wanted_upper >= count_;
    window.frames.reserve(count);
    for (std::uint64_t k = low; k <= high; ++k) {
        const ContextFrame& frame = at(k);
        window.frames.push_back(WindowFrame{frame.line, frame.text, frame.captured_at, frame.frame_id,
                                            frame.clipped_bytes, frame.stream});
    }
    return window;
}

std::expected<void, ContextError> ContextRings::create(const ProbeId& probe_id, std::uint64_t max_frames,
                                                       std::uint64_t max_bytes) {
    std::unique_lock lock(mutex_);
    if (rings_.contains(probe_id)) return std::unexpected(ContextError(ContextError::RingExists{probe_id}));
    rings_.emplace(probe_id, std::make_shared<ContextRing>(probe_id, max_frames, max_bytes));
    return {};
}

std::expected<std::shared_ptr<ContextRing>, ContextError> ContextRings::with_ring(
    const ProbeId& probe_id) const {
    std::shared_lock lock(mutex_);
    auto it = rings_.find(probe_id);
    if (it == rings_.end()) return std::unexpected(ContextError(ContextError::RingNotFound{probe_id}));
    return it->second;
}

std::expected<FrameId, ContextError> ContextRings::push(const ProbeId& probe_id, const ContextFrame& frame) {
    auto ring = with_ring(probe_id);
    if (!ring) return std::unexpected(std::move(ring.error()));
    return (*ring)->push(frame);
}

std::uint64_t ContextRings::frame_count(const ProbeId& probe_id) const {
    auto ring = with_ring(probe_id);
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
