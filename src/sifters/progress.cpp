/*
 * Decides whether a line that the header's inline first-byte test did not rule out only reports
 * progress. It first rejects any line holding a byte the tables forbid, using the stricter counter
 * table when the line starts with a digit. It then trims Unicode white space from both ends by
 * decoding UTF-8. Last, it tries the blank, percentage, spinner and counter forms, in that order.
 */
#include "sifters/progress.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/utf8.h"

namespace cw::sifters {
namespace {

// Empty text is false, so a counter such as "/5" or "3/" is rejected.
bool all_digits(std::string_view text) noexcept {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

namespace progress_detail {

bool is_progress_line_past_first_byte(std::string_view text) noexcept {
    // Most lines show a byte no progress line holds within their first few bytes.
    const auto& may_hold = FIRST_BYTE[static_cast<unsigned char>(text.empty() ? ' ' : text.front())] == DIGIT
                               ? COUNTER_MAY_HOLD
                               : MAY_HOLD;
    for (const char byte : text) {
        if (!may_hold[static_cast<unsigned char>(byte)]) return false;
    }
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
        // Clamping to `begin` keeps the backward step from crossing into white space already
        // trimmed from the front.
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
    // "42.5 %" passes here, while "42" has no "%" and falls through to the later tests.
    if (only_percent_chars && has_percent) return true;

    if (trimmed.size() == 1 && std::string_view("*-/\\|").find(trimmed[0]) != std::string_view::npos)
        return true;

    // Only the first slash splits, so "1/2/3" fails because "2/3" is not all digits.
    const auto slash = trimmed.find('/');
    if (slash != std::string_view::npos) {
        return all_digits(trimmed.substr(0, slash)) && all_digits(trimmed.substr(slash + 1));
    }
    return false;
}

}  // namespace progress_detail
}  // namespace cw::sifters
