#include "sifters/progress.h"

#include <algorithm>
#include <cstdint>

namespace cw::sifters {
namespace {

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the character starting at `pos` (the text is valid UTF-8; a stray byte counts as itself).
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) noexcept {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t count = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (pos + count > text.size()) count = 1;
    if (count == 1) {
        length = 1;
        return lead;
    }
    char32_t c = lead & (0x7F >> count);
    for (std::size_t i = 1; i < count; ++i) c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    length = count;
    return c;
}

// Length of the White_Space character that ends at `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) noexcept {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    const char32_t c = decode_at(text, start, length);
    return start + length == end && is_white_space(c) ? length : 0;
}

bool all_digits(std::string_view text) noexcept {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_progress_line(std::string_view text) noexcept {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        std::size_t length = 0;
        if (!is_white_space(decode_at(text, begin, length))) break;
        begin += length;
    }
    while (end > begin) {
        const std::size_t length = white_space_before(text, end);
        if (length == 0) break;
        end -= length;
    }
    const std::string_view trimmed = text.substr(begin, end - begin);
    if (trimmed.empty()) return true;

    bool only_percent_chars = true;
    bool has_percent = false;
    for (std::size_t pos = 0; pos < trimmed.size();) {
        std::size_t length = 0;
        const char32_t c = decode_at(trimmed, pos, length);
        pos += length;
        if (c == '%') {
            has_percent = true;
        } else if (!((c >= '0' && c <= '9') || c == '.' || is_white_space(c))) {
            only_percent_chars = false;
            break;
        }
    }
    if (only_percent_chars && has_percent) return true;

    if (trimmed.size() == 1 && std::string_view("*-/\\|").find(trimmed[0]) != std::string_view::npos)
        return true;

    const auto slash = trimmed.find('/');
    if (slash != std::string_view::npos) {
        return all_digits(trimmed.substr(0, slash)) && all_digits(trimmed.substr(slash + 1));
    }
    return false;
}

}  // namespace cw::sifters
