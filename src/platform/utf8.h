#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace cw::platform {

// UTF-8 helpers for turning outside bytes (command output, file names, peer data) into text that
// is always valid UTF-8.

/// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

/// Length of the longest well-formed UTF-8 prefix of `bytes`.
std::size_t valid_utf8_prefix_length(std::string_view bytes) noexcept;

/// True when every byte is below 0x80 (ASCII text is valid UTF-8 as it stands).
bool is_ascii(std::string_view bytes) noexcept;

/// `bytes` as valid UTF-8: every maximal subpart of an ill-formed sequence (the longest prefix of a
/// well-formed sequence, or a single byte that starts none) becomes one U+FFFD. So `FF FE` gives two
/// replacement characters, a truncated `E2 82` gives one, an overlong `C0 AF` gives two.
std::string to_utf8_lossy(std::string_view bytes);

/// Appends the lossy rendering of `bytes` to `out` (no allocation when `out` has the room).
void append_utf8_lossy(std::string& out, std::string_view bytes);

/// Appends the UTF-8 form of a Unicode scalar value (below U+D800, or U+E000 to U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

/// A path's bytes rendered with `to_utf8_lossy`, for display and for texts sent to peers.
std::string path_to_utf8_lossy(const std::filesystem::path& path);

/// One character read from outside bytes: its code point and the bytes it took.
struct DecodedChar {
    char32_t code_point;
    std::size_t length;
};

/// The character at `pos` (< size). A maximal ill-formed subpart, the unit `to_utf8_lossy` replaces, reads
/// as U+FFFD with the subpart's length: so a stray byte never passes for the code point of the same value
/// (0x85 and 0xA0 are not white space), and reading character by character sees what the lossy text holds.
DecodedChar decode_char(std::string_view text, std::size_t pos) noexcept;

/// Whether the code point has the Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0,
/// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t code_point) noexcept;

/// The largest index <= `index` (clamped to the size) that does not fall inside a UTF-8 sequence:
/// backs off over continuation bytes. For valid UTF-8 the result is a character boundary.
std::size_t floor_char_boundary(std::string_view text, std::size_t index) noexcept;

/// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace cw::platform
