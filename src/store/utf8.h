#pragma once

#include <cstddef>
#include <string_view>

namespace cw::store {

/// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point) noexcept;

/// Decodes the code point of well-formed UTF-8 at `pos` and advances `pos` past it; a byte that starts
/// no well-formed sequence decodes as U+FFFD and advances by one.
char32_t decode_utf8_at(std::string_view text, std::size_t& pos) noexcept;

}  // namespace cw::store
