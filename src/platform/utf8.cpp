/*
 * Validates, decodes and repairs UTF-8 around one checker, examine, which walks the well-formed
 * byte ranges and, on failure, reports the maximal subpart that one U+FFFD replaces. skip_ascii
 * jumps over ASCII runs by testing the high bit of eight bytes at once. The prefix, validity and
 * lossy functions alternate it with examine. The lossy path copies each well-formed run whole and
 * then emits one replacement per bad subpart. The boundary helpers only back off over continuation
 * bytes and never validate.
 */
#include "platform/utf8.h"

#include <cstdint>
#include <cstring>

namespace cw::platform {
namespace {

// The replacement character's bytes, appended once per ill-formed subpart.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Result of examining one sequence starting at a position: `length` bytes were looked at;
// `valid` says whether they form a whole well-formed character. When not valid, `length` is the
// maximal subpart (at least 1) that one U+FFFD replaces.
struct Step {
    std::size_t length;
    bool valid;
};

inline bool in(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// Table 3-7 of the Unicode standard (well-formed byte sequences), read one byte at a time.
inline Step examine(const unsigned char* p, std::size_t available) {
    const unsigned char lead = p[0];
    if (lead < 0x80) return {1, true};
    std::size_t need;
    unsigned char second_low = 0x80, second_high = 0xBF;
    if (in(lead, 0xC2, 0xDF)) {
        need = 2;
    } else if (in(lead, 0xE0, 0xEF)) {
        // E0 needs a second byte from A0 because lower ones encode below U+0800; ED stops at 9F to
        // keep out U+D800..U+DFFF.
        need = 3;
        if (lead == 0xE0) second_low = 0xA0;   // overlong
        if (lead == 0xED) second_high = 0x9F;  // surrogates
    } else if (in(lead, 0xF0, 0xF4)) {
        // F0 from 90 excludes values below U+10000; F4 up to 8F stays within U+10FFFF.
        need = 4;
        if (lead == 0xF0) second_low = 0x90;   // overlong
        if (lead == 0xF4) second_high = 0x8F;  // above U+10FFFF
    } else {
        return {1, false};  // continuation byte, C0, C1, F5..FF
    }
    // A bad or missing second byte makes the lead alone the subpart: E0 80 gives {1, false}, and
    // the 80 is judged on its own at the next step.
    if (available < 2 || !in(p[1], second_low, second_high)) return {1, false};
    for (std::size_t i = 2; i < need; ++i) {
        // A missing or bad later byte ends the subpart just before it: for E2 82 at the end of
        // input, i is 2, so both bytes form one subpart.
        if (available <= i || !in(p[i], 0x80, 0xBF)) return {i, false};
    }
    return {need, true};
}

// Skips a run of ASCII 32 bytes at a time, then eight; returns the index of the first non-ASCII byte.
inline std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t size) {
    // OR-ing the four words tests all 32 high bits at once; memcpy avoids unaligned loads.
    while (i + 32 <= size) {
        std::uint64_t words[4];
        std::memcpy(words, p + i, 32);
        if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) break;
        i += 32;
    }
    while (i + 8 <= size) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ULL) break;
        i += 8;
    }
    while (i < size && p[i] < 0x80) ++i;
    return i;
}

}  // namespace

std::size_t valid_utf8_prefix_length(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    for (;;) {
        i = skip_ascii(p, i, size);
        if (i == size) return size;
        Step step = examine(p + i, size - i);
        // The prefix stops before the first ill-formed sequence, so a truncated tail is left out.
        if (!step.valid) return i;
        i += step.length;
    }
}

bool is_ascii(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    return skip_ascii(p, 0, bytes.size()) == bytes.size();
}

DecodedChar decode_char(std::string_view text, std::size_t pos) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const Step step = examine(p, text.size() - pos);
    if (!step.valid) return {0xFFFD, step.length};
    if (step.length == 1) return {p[0], 1};
    // 0x7F >> length keeps the lead's payload bits; each continuation adds six more. For E2 82 AC:
    // E2 & 0x0F = 2, then 0x82, then 0x20AC.
    char32_t code_point = p[0] & (0x7F >> step.length);
    for (std::size_t i = 1; i < step.length; ++i) code_point = (code_point << 6) | (p[i] & 0x3F);
    return {code_point, step.length};
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    return valid_utf8_prefix_length(bytes) == bytes.size();
}

void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        std::size_t good_end = i;
        // Extend over a run of well-formed text, then copy it in one piece.
        for (;;) {
            good_end = skip_ascii(p, good_end, size);
            if (good_end == size) break;
            Step step = examine(p + good_end, size - good_end);
            if (!step.valid) break;
            good_end += step.length;
        }
        out.append(bytes.data() + i, good_end - i);
        i = good_end;
        // A run that reaches the end leaves nothing to replace.
        if (i == size) break;
        out.append(replacement);
        // examine again gives how far this one U+FFFD reaches: for C0 AF it gives 1 each time, so
        // two replacements.
        i += examine(p + i, size - i).length;
    }
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    // Valid input copies byte for byte, so its size is the usual result; each replaced lone byte
    // adds two.
    out.reserve(bytes.size());
    append_utf8_lossy(out, bytes);
    return out;
}

std::string path_to_utf8_lossy(const std::filesystem::path& path) {
    // native() is the path's byte string here, so undecodable names still come out as text.
    return to_utf8_lossy(path.native());
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) noexcept {
    // The size itself is always a boundary.
    if (index >= text.size()) return text.size();
    while (index > 0 && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) --index;
    return index;
}

std::string_view truncate_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept {
    // For "aé" (61 C3 A9) and max 2, index 2 holds A9, so it backs to 1 and keeps "a".
    return text.substr(0, floor_char_boundary(text, max_bytes));
}

}  // namespace cw::platform
