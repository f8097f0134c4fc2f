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

FrameId ContextRing::push(ContextFrame frame) {
    const FrameId id = frame.frame_id;
    std::unique_lock lock(mutex_);
    bytes_held_ = saturating_add<std::uint64_t>(bytes_held_, frame.text.size());
    frames_.push_back(std::move(frame));
    while (!frames_.empty() && (frames_.size() > max_frames_ || bytes_held_ > max_bytes_)) {
        bytes_held_ = saturating_sub<std::uint64_t>(bytes_held_, frames_.front().text.size());
        evicted_frames_ = saturating_add<std::uint64_t>(evicted_frames_, 1);
        frames_.pop_front();
    }
    return id;
}

std::uint64_t ContextRing::frame_count() const {
    std::shared_lock lock(mutex_);
    return frames_.size();
}

std::uint64_t ContextRing::bytes_held() const {
    std::shared_lock lock(mutex_);
    return bytes_held_;
}

std::uint64_t ContextRing::evicted_frames() const {
    std::shared_lock lock(mutex_);
    return evicted_frames_;
}

ContextTail ContextRing::tail(std::uint64_t max_lines, std::uint64_t max_bytes) const {
    std::shared_lock lock(mutex_);
    ContextTail tail;
    tail.evicted_frames = evicted_frames_;
    if (max_lines == 0 || frames_.empty()) return tail;
    std::uint64_t total = 0;
    std::size_t taken = 0;
    for (auto it = frames_.rbegin(); it != frames_.rend() && taken < max_lines; ++it) {
        const std::uint64_t length = it->text.size();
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
    for (std::size_t i = frames_.size() - taken; i < frames_.size(); ++i)
        tail.lines.push_back(frames_[i].text);
    return tail;
}

ContextWindow ContextRing::window(const WindowRequest& request) const {
    ContextWindow window;
    window.probe_id = request.probe_id;
    window.frame_id = request.frame_id;
    std::shared_lock lock(mutex_);
    window.evicted_frames = evicted_frames_;
    const std::uint64_t budget =
        request.max_bytes && *request.max_bytes < WINDOW_MAX_BYTES ? *request.max_bytes : WINDOW_MAX_BYTES;

    const auto anchor = std::find_if(frames_.begin(), frames_.end(), [&](const ContextFrame& frame) {
        return frame.frame_id == request.frame_id;
    });
    if (anchor == frames_.end()) {
        window.anchor_missing = true;
        return window;
    }
    const std::uint64_t i = static_cast<std::uint64_t>(anchor - frames_.begin());
    const std::uint64_t last = frames_.size() - 1;
    const std::uint64_t lower = i >= request.before ? i - request.before : 0;
    const std::uint64_t wanted_upper = saturating_add<std::uint64_t>(i, request.after);
    const std::uint64_t upper = std::min(wanted_upper, last);

    std::uint64_t low = i;
    std::uint64_t high = i;
    std::uint64_t count = 1;
    std::uint64_t total = frames_[i].text.size();
    bool grew = true;
    while (grew) {
        grew = false;
        if (high < upper) {
            if (count >= WINDOW_MAX_FRAMES) {
                window.frame_cap_reached = true;
            } else if (const std::uint64_t next =
                           saturating_add<std::uint64_t>(total, frames_[high + 1].text.size());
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
                           saturating_add<std::uint64_t>(total, frames_[low - 1].text.size());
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
    window.after_short = wanted_upper >= frames_.size();
    window.frames.reserve(count);
    for (std::uint64_t k = low; k <= high; ++k) {
        const ContextFrame& frame = frames_[k];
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

std::expected<FrameId, ContextError> ContextRings::push(const ProbeId& probe_id, ContextFrame frame) {
    auto ring = with_ring(probe_id);
    if (!ring) return std::unexpected(std::move(ring.error()));
    return (*ring)->push(std::move(frame));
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
