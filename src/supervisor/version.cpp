/*
 * Turns version text such as " v1.2.3-rc " into a VersionTriple. parse_version trims Unicode white
 * space, drops leading 'v's, splits on dots into at most three pieces and hands each piece to
 * parse_piece. parse_piece cuts the piece at its first '-', allows one '+', and rejects non-digits
 * or a value above 64 bits. A missing patch stays 0.
 */
#include "supervisor/version.h"

#include <string>

#include "platform/utf8.h"

namespace cw::supervisor {
namespace {

/// `text` without the Unicode White_Space around it.
std::string_view trim_white_space(std::string_view text) {
    // first keeps text.size() until a non-space character is seen. If the text is all white space,
    // first stays at size and last at 0, so the result is empty.
    std::size_t first = text.size();
    std::size_t last = 0;
    for (std::size_t at = 0; at < text.size();) {
        const platform::DecodedChar c = platform::decode_char(text, at);
        if (!platform::is_white_space(c.code_point)) {
            if (first == text.size()) first = at;
            last = at + c.length;
        }
        at += c.length;
    }
    return first < last ? text.substr(first, last - first) : std::string_view();
}

std::optional<std::uint64_t> parse_piece(std::string_view piece) {
    // "3-rc1" becomes "3". "-5" becomes empty and fails, and so does "+-5", which is cut to "+"
    // before the sign is removed.
    piece = piece.substr(0, piece.find('-'));
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
            __builtin_add_overflow(value, digit, &value)) {
            return std::nullopt;
        }
    }
    return value;
}

}  // namespace

std::optional<VersionTriple> parse_version(std::string_view text) {
    text = trim_white_space(text);
    while (text.starts_with('v')) text.remove_prefix(1);
    std::string_view pieces[3];
    std::size_t count = 0;
    for (std::size_t at = 0; count < 3;) {
        const std::size_t dot = text.find('.', at);
        pieces[count++] = text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    // A single piece such as "7" has no minor part and is refused.
    if (count < 2) return std::nullopt;
    auto major = parse_piece(pieces[0]);
    auto minor = parse_piece(pieces[1]);
    if (!major || !minor) return std::nullopt;
    VersionTriple version{*major, *minor, 0};
    if (count == 3) {
        auto patch = parse_piece(pieces[2]);
        if (!patch) return std::nullopt;
        version.patch = *patch;
    }
    return version;
}

}  // namespace cw::supervisor
