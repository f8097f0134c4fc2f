/*
 * Lays out table and caption lines, padding each cell with spaces to its column's optional width,
 * counted in decoded characters; cells are never truncated, so a longer value widens only its own
 * line.
 */
#include "cli/table.h"

#include "platform/utf8.h"

namespace cw::cli {

namespace {

void append_cell(std::string& out, std::string_view value, std::optional<std::size_t> width, Align align) {
    // Characters are counted only when a width is set. Width 5, "ab", right-aligned gives "   ab";
    // left-aligned gives "ab   ".
    const std::size_t count = width ? char_count(value) : 0;
    const std::size_t pad = width && count < *width ? *width - count : 0;
    if (align == Align::Right) out.append(pad, ' ');
    out.append(value);
    if (align == Align::Left) out.append(pad, ' ');
}

}  // namespace

std::size_t char_count(std::string_view text) noexcept {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += platform::decode_char(text, pos).length) ++count;
    return count;
}

std::string table_line(std::span<const Column> columns, std::initializer_list<std::string_view> values) {
    std::string out;
    std::size_t index = 0;
    for (std::string_view value : values) {
        // Values beyond the column count are dropped; fewer values end the line early, without
        // padding for the missing columns.
        if (index == columns.size()) break;
        if (index > 0) out.push_back(' ');
        append_cell(out, value, columns[index].width, columns[index].align);
        ++index;
    }
    out.push_back('\n');
    return out;
}

std::string table_header(std::span<const Column> columns) {
    std::string out;
    for (std::size_t index = 0; index < columns.size(); ++index) {
        if (index > 0) out.push_back(' ');
        append_cell(out, columns[index].header, columns[index].width, columns[index].align);
    }
    out.push_back('\n');
    return out;
}

std::string caption_line(std::string_view caption, std::size_t width, std::string_view value) {
    std::string out = "  ";
    append_cell(out, caption, width, Align::Left);
    out.append(": ");
    out.append(value);
    out.push_back('\n');
    return out;
}

}  // namespace cw::cli
