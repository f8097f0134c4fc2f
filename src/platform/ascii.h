#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace cw::platform {

// ASCII case: only 'A'..'Z' and 'a'..'z' change or compare alike; every other byte, each one above
// 0x7F included, stands for itself.

constexpr char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// Lower-cases the ASCII letters of `text` where it lies.
constexpr void lower_ascii_in_place(std::span<char> text) noexcept {
    for (char& c : text) c = ascii_lower(c);
}

/// `text` with its ASCII letters lower-cased.
inline std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    lower_ascii_in_place(out);
    return out;
}

constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace cw::platform
