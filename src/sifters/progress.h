#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace cw::sifters {

namespace progress_detail {

// What the first byte that is not ASCII white space says: every progress form starts, once trimmed, with
// a digit, ".", "%" or one of "*-/\\|" (or a character above ASCII, which may be Unicode white space).
enum : std::uint8_t { SKIP = 0, MAYBE = 1, NEVER = 2 };
inline constexpr std::array<std::uint8_t, 256> FIRST_BYTE = [] {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = NEVER;
    for (unsigned c = '\t'; c <= '\r'; ++c) table[c] = SKIP;
    table[' '] = SKIP;
    for (unsigned c = '0'; c <= '9'; ++c) table[c] = MAYBE;
    for (const char c : std::string_view(".%*-/\\|")) table[static_cast<unsigned char>(c)] = MAYBE;
    for (unsigned c = 0x80; c < 256; ++c) table[c] = MAYBE;
    return table;
}();

// Whether a progress line can hold the byte anywhere: once trimmed, every progress form holds only
// digits, ".", "%", "/" and white space, or is one of "*-/\\|", so any other ASCII byte rules a line out
// (a byte above ASCII may be part of Unicode white space).
inline constexpr std::array<bool, 256> MAY_HOLD = [] {
    std::array<bool, 256> table{};
    for (unsigned c = '\t'; c <= '\r'; ++c) table[c] = true;
    for (unsigned c = '0'; c <= '9'; ++c) table[c] = true;
    for (const char c : std::string_view(" .%/*-\\|")) table[static_cast<unsigned char>(c)] = true;
    for (unsigned c = 0x80; c < 256; ++c) table[c] = true;
    return table;
}();

// The whole test, for a line its first byte did not rule out.
bool is_progress_line_past_first_byte(std::string_view text) noexcept;

}  // namespace progress_detail

/// True for output that only reports progress: a blank line (after trimming Unicode White_Space), a
/// percentage made of digits, "." and "%", a lone spinner character ("*", "-", "/", "\", "|"), or a counter
/// "digits/digits". Pure; `text` is UTF-8. Most lines are ruled out by their first byte, here, inline.
inline bool is_progress_line(std::string_view text) noexcept {
    if (!text.empty() &&
        progress_detail::FIRST_BYTE[static_cast<unsigned char>(text.front())] == progress_detail::NEVER)
        return false;
    return progress_detail::is_progress_line_past_first_byte(text);
}

}  // namespace cw::sifters
