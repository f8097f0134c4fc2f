#pragma once

// Internal to the JSON kit: the word-at-a-time scan shared by the reader and the writer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace cw::json::detail {

inline constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

/// The end of the run of bytes inside a string that need no attention: the first quote, backslash or
/// control byte at or after `i` (or the end). Eight bytes at a time while none of them is one. Every
/// byte of the run is OR-ed into `seen` (lanes of a word): `seen & kHighBits` is zero when the run is
/// ASCII.
inline std::size_t plain_run_end(std::string_view bytes, std::size_t i, std::uint64_t& seen) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    const std::size_t n = bytes.size();
    while (n - i >= 8) {
        std::uint64_t v;
        std::memcpy(&v, bytes.data() + i, 8);
        std::uint64_t quote = v ^ (ones * '"');
        std::uint64_t backslash = v ^ (ones * '\\');
        std::uint64_t hits =
            ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((v - ones * 0x20) & ~v);
        if (hits & kHighBits) break;
        seen |= v;
        i += 8;
    }
    while (i < n) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        seen |= b;
        ++i;
    }
    return i;
}

inline std::size_t plain_run_end(std::string_view bytes, std::size_t i) {
    std::uint64_t seen = 0;
    return plain_run_end(bytes, i, seen);
}

}  // namespace cw::json::detail
