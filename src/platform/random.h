#pragma once

#include <cstddef>
#include <span>

namespace cw::platform {

/// Fills `out` from the kernel's random source (`getrandom`, retried through partial reads and
/// interruptions; `/dev/urandom` where the call itself is refused). Ids, keys and seeds need bytes no
/// one can predict, so there is no weaker stand-in: when neither source gives them the process ends
/// with one line on stderr saying why.
void fill_random(std::span<std::byte> out) noexcept;

}  // namespace cw::platform
