/*
 * Tests code points for Unicode white space and decodes UTF-8 one code point at a time; a byte
 * that starts no well-formed sequence moves forward by just one.
 */
#include "store/utf8.h"

#include "platform/utf8.h"

namespace cw::store {

bool is_unicode_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// A stray byte must not pass for the code point of the same value (0x85, 0xA0 are white space).
constexpr char32_t kNotUtf8 = 0xFFFD;

char32_t decode_utf8_at(std::string_view text, std::size_t& pos) noexcept {
    auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
    const char32_t b0 = byte(pos);
    // The lead byte picks the length: 0x80 to 0xBF is a continuation byte and gets 0, marking no
    // start; 0xE2, for example, gets 3.
    std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    // An ASCII byte also takes this branch and returns itself, while a truncated or ill-formed
    // sequence returns U+FFFD.
    if (len <= 1 || pos + len > text.size() ||
        platform::valid_utf8_prefix_length(text.substr(pos, len)) != len) {
        ++pos;
        return len == 1 ? b0 : kNotUtf8;
    }
    char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (byte(pos + k) & 0x3F);
    pos += len;
    return cp;
}

}  // namespace cw::store
