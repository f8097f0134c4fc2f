#pragma once

#include <cstdint>
#include <span>

#include "core/ids.h"
#include "platform/random.h"

namespace cw::daemon {

/// A random version-4 UUID from the kernel's random source (boot id, subscription ids).
inline core::UuidBytes new_uuid_v4() {
    core::UuidBytes bytes{};
    platform::fill_random(std::as_writable_bytes(std::span(bytes)));
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return bytes;
}

}  // namespace cw::daemon
