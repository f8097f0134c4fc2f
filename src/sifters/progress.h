#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cw::sifters {

namespace progress_detail {

// What the first byte that is not ASCII white space says: every progress form starts, once trimmed, with
// a digit, ".", "%" or one of "*-/\\|" (or a character above ASCII, which may be Unicode white space).
// A line that starts with a digit (`DIGIT`) can only be a percentage or a counter.
enum : std::uint8_t { SKIP = 0, MAYBE = 1, NEVER = 2, DIGIT = 3 };
inline constexpr std::array<std::uint8_t, 256> FIRST_BYTE = [] {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = NEVER;
    for (unsigned c = '\t'; c <= '\r'; ++c) table[c] = SKIP;
    table[' '] = SKIP;
    for (unsigned c = '0'; c <= '9'; ++c) table[c] = DIGIT;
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

// Whether a percentage or a counter can hold the byte: digits, ".", "%", "/" and white space (a byte above
// ASCII may be part of Unicode white space). Timestamps fail it within a few bytes.
inline constexpr std::array<bool, 256> COUNTER_MAY_HOLD = [] {
    std::array<bool, 256> table = MAY_HOLD;
    for (const char c : std::string_view("*-\\|")) table[static_cast<unsigned char>(c)] = false;
    return table;
}();

// Bytes of a line that starts with a digit tested here, inline, before the whole test.
inline constexpr std::size_t COUNTER_INLINE_BYTES = 8;

// The whole test, for a line its first byte did not rule out.
bool is_progress_line_past_first_byte(std::string_view text) noexcept;

}  // namespace progress_detail

/// True for output that only reports progress: a blank line (after trimming Unicode White_Space), a
/// percentage made of digits, "." and "%", a lone spinner character ("*", "-", "/", "\", "|"), or a counter
/// "digits/digits". Pure; `text` is UTF-8. Most lines are ruled out by their first byte, here, inline.
inline bool is_progress_line(std::string_view text) noexcept {
    using namespace progress_detail;
    if (!text.empty()) {
        const std::uint8_t first = FIRST_BYTE[static_cast<unsigned char>(text.front())];
        if (first == NEVER) return false;
        if (first == DIGIT) {
            const std::size_t head = text.size() < COUNTER_INLINE_BYTES ? text.size() : COUNTER_INLINE_BYTES;
            for (std::size_t i = 1; i < head; ++i) {
                if (!COUNTER_MAY_HOLD[static_cast<unsigned char>(text[i])]) return false;
            }
        }
    }
    return is_progress_line_past_first_byte(text);
}

}  // namespace cw::sifters
