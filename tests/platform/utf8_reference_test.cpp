// The lossy decoder against a reference that reasons in code points instead of byte tables:
// a maximal subpart is the longest run of bytes that some well-formed sequence starts with.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/utf8.h"

namespace cw::platform {
namespace {

// Gives the sequence length implied by a lead byte's high bits, or 0 for continuation bytes and
// F8–FF. Leads such as C0 or F5 still get a length here; completable rejects them later.
int sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

// Tells whether the closed ranges [low, high] and [a, b] share any value.
bool overlaps(std::uint32_t low, std::uint32_t high, std::uint32_t a, std::uint32_t b) {
    return low <= b && high >= a;
}

// Can the first `k` bytes at `p` be completed into a well-formed sequence of `length` bytes?
bool completable(const unsigned char* p, int k, int length) {
    // The mask keeps the lead's payload bits. For a 3-byte lead, 0xFF >> 4 keeps four bits, so E2
    // gives 2. A 1-byte sequence keeps the whole byte.
    std::uint32_t low = length == 1 ? p[0] : p[0] & (0xFF >> (length + 1));
    // Every given byte after the lead must be a continuation byte, and its six payload bits are
    // appended.
    for (int i = 1; i < k; ++i) {
        if ((p[i] & 0xC0) != 0x80) return false;
        low = (low << 6) | (p[i] & 0x3F);
    }
    std::uint32_t high = low;
    // Pads the missing bytes with all-zero bits for `low` and all-one bits for `high`, giving
    // every code point the prefix could still become. Example: E0 alone gives [0, 0xFFF], which
    // reaches 0x800, so it can be completed. E0 80 gives [0, 0x3F], which is overlong, so it
    // cannot.
    for (int i = k; i < length; ++i) {
        low <<= 6;
        high = (high << 6) | 0x3F;
    }
    // The smallest code point for each length rules out overlong forms. The two ranges skip the
    // surrogates between D7FF and E000 and stop at 10FFFF.
    static const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    const std::uint32_t first = smallest[length];
    return overlaps(low, high, first, 0xD7FF) ||
           overlaps(low, high, std::max<std::uint32_t>(first, 0xE000), 0x10FFFF);
}

std::string reference_lossy(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const int length = sequence_length(p[i]);
        const std::size_t left = bytes.size() - i;
        // A whole sequence fits and is well formed, so it is copied through unchanged.
        if (length > 0 && static_cast<std::size_t>(length) <= left && completable(p + i, length, length)) {
            out.append(bytes.substr(i, length));
            i += length;
            continue;
        }
        // Otherwise the maximal subpart is the longest prefix that can still be completed, and it
        // is at least one byte. Example: "x\xE2\x82" at the end of input gives a 2-byte subpart,
        // which becomes one replacement.
        std::size_t subpart = 1;
        if (length > 1 && completable(p + i, 1, length)) {
            for (int k = 2;
                 k < length && static_cast<std::size_t>(k) <= left && completable(p + i, k, length); ++k) {
                subpart = k;
            }
        }
        out += "\xEF\xBF\xBD";
        i += subpart;
    }
    return out;
}

// Encodes a code point with the standard UTF-8 bit layout, to rebuild text from decode_char's
// output.
void append_code_point(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

TEST(Utf8ReferenceTest, AgreesWithCodePointReasoningOnRandomBytes) {
    // Bytes drawn mostly from the boundaries of the lead and continuation ranges, where faults hide.
    const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                         0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                         0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    // The fixed seed makes every run draw the same inputs, so a failure repeats.
    std::mt19937 random(20261215);
    std::uniform_int_distribution<int> length_of(0, 24);
    std::uniform_int_distribution<int> pick(0, sizeof interesting - 1);
    std::uniform_int_distribution<int> any_byte(0, 255);
    for (int round = 0; round < 100000; ++round) {
        // Inputs are 0 to 24 bytes long. Every fourth round uses any byte value; the other rounds
        // draw from the boundary bytes.
        std::string input(length_of(random), '\0');
        for (auto& byte : input)
            byte = static_cast<char>(round % 4 == 0 ? any_byte(random) : interesting[pick(random)]);
        const std::string lossy = to_utf8_lossy(input);
        ASSERT_EQ(lossy, reference_lossy(input)) << ::testing::PrintToString(input);
        // The input is valid exactly when the lossy pass leaves it unchanged.
        ASSERT_EQ(is_valid_utf8(input), lossy == input) << ::testing::PrintToString(input);
        ASSERT_TRUE(is_valid_utf8(lossy));
        // The cut point is half the input length, applied to the lossy text. Wherever it falls,
        // flooring to a character boundary must leave a valid prefix.
        const std::size_t cut = floor_char_boundary(lossy, input.size() / 2);
        ASSERT_TRUE(is_valid_utf8(std::string_view(lossy).substr(0, cut)));
        // Reading character by character sees exactly the characters of the lossy text.
        std::string decoded;
        // Walks the raw input with decode_char. Each step advances by the bytes it reports
        // consumed, so an ill-formed run must consume exactly one maximal subpart.
        for (std::size_t pos = 0; pos < input.size();) {
            const DecodedChar c = decode_char(input, pos);
            append_code_point(decoded, c.code_point);
            pos += c.length;
        }
        ASSERT_EQ(decoded, lossy) << ::testing::PrintToString(input);
    }
}

}  // namespace
}  // namespace cw::platform
