#include "sifters/progress.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/utf8.h"

namespace cw::sifters {
namespace {

bool all_digits(std::string_view text) noexcept {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

namespace progress_detail {

bool is_progress_line_past_first_byte(std::string_view text) noexcept {
    // Lines led by white space are mostly decided by their first bytes here, and lines led by digits (a
    // time, a date, a size) by the byte after them: once trimmed, a progress line has only digits, ".",
    // "%" and white space, or digits and one "/" before its first other character.
    std::size_t first = 0;
    for (; first < text.size(); ++first) {
        const std::uint8_t kind = FIRST_BYTE[static_cast<unsigned char>(text[first])];
        if (kind == SKIP) continue;
        if (kind == NEVER) return false;
        break;
    }
    std::size_t after = first;
    while (after < text.size() && text[after] >= '0' && text[after] <= '9') ++after;
    if (after > first && after < text.size() && AFTER_DIGITS[static_cast<unsigned char>(text[after])] == NEVER)
        return false;
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        const platform::DecodedChar c = platform::decode_char(text, begin);
        if (!platform::is_white_space(c.code_point)) break;
        begin += c.length;
    }
    // From the end, the character that ends there: anything else ending there is an ill-formed run,
    // which reads as U+FFFD and stops the trim.
    while (end > begin) {
        const std::size_t start = std::max(begin, platform::floor_char_boundary(text, end - 1));
        const platform::DecodedChar c = platform::decode_char(text, start);
        if (start + c.length != end || !platform::is_white_space(c.code_point)) break;
        end = start;
    }
    const std::string_view trimmed = text.substr(begin, end - begin);
    if (trimmed.empty()) return true;

    bool only_percent_chars = true;
    bool has_percent = false;
    for (std::size_t pos = 0; pos < trimmed.size();) {
        const auto [c, length] = platform::decode_char(trimmed, pos);
        pos += length;
        if (c == '%') {
            has_percent = true;
        } else if (!((c >= '0' && c <= '9') || c == '.' || platform::is_white_space(c))) {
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

}  // namespace progress_detail
}  // namespace cw::sifters
