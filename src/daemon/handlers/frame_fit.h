#pragma once

// Pages that fit their frame: a cursor read stops adding items (events, audit rows) when the next one
// would take the reply past the frame's limit, so every page can be delivered and the next page goes
// on exactly where this one stopped.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/event.h"
#include "ipc/frame_codec.h"
#include "ipc/response.h"

namespace cw::daemon::handlers {

/// The bytes `reply` takes as a frame's payload under the longest correlation id. Callers pass the
/// reply with its list empty and its changing numbers at their longest.
std::size_t reply_payload_bytes(cw::ipc::IpcResponse reply);

/// One list item as the wire writes it (the item codecs are built once, in frame_fit.cpp).
std::size_t encoded_bytes(const core::SignalEvent& event);
std::size_t encoded_bytes(const cw::ipc::AuditRowWire& row);

/// How many items, from the first, fit after `base` bytes, each with its separator. At least one of a
/// non-empty list: an item that fits no reply on its own is answered by the frame's own error.
template <class Item>
std::size_t items_that_fit(std::size_t base, const std::vector<Item>& items) {
    std::size_t used = base;
    for (std::size_t i = 0; i < items.size(); ++i) {
        used += encoded_bytes(items[i]) + 1;
        if (used > cw::ipc::MAX_FRAME_BYTES) return i == 0 ? 1 : i;
    }
    return items.size();
}

/// A read limit no larger than the number of the smallest possible items that could ever share one
/// frame (plus one, so a read that reaches it always ends in a cut): a large `limit` does not copy
/// thousands of items only for most to be left out.
std::uint64_t event_read_limit(std::uint64_t limit);
std::uint64_t audit_read_limit(std::uint64_t limit);

}  // namespace cw::daemon::handlers
