#pragma once

// The client's text layout: table lines (columns separated by one space, padded to a minimum width
// counted in Unicode characters, never cut) and caption lines ("  caption: value").

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cw::cli {

enum class Align { Left, Right };

struct Column {
    std::string_view header;
    std::optional<std::size_t> width;  ///< none: written unpadded
    Align align = Align::Left;
};

/// Characters in `text` (an ill-formed sequence counts as the one replacement character it shows as).
std::size_t char_count(std::string_view text) noexcept;

/// One line of `columns` over `values` (one per column), ending with a line feed.
std::string table_line(std::span<const Column> columns, std::initializer_list<std::string_view> values);

/// The header line of `columns`, laid out like a row.
std::string table_header(std::span<const Column> columns);

/// Two spaces, `caption` left-aligned in `width`, ": ", `value`, a line feed.
std::string caption_line(std::string_view caption, std::size_t width, std::string_view value);

}  // namespace cw::cli
