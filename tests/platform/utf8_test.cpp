/*
 * Table-driven checks of the UTF-8 helpers. to_utf8_lossy must replace each maximal ill-formed
 * subpart with U+FFFD, and is_valid_utf8 must agree with it. The other tests cover prefix length,
 * lossy path rendering, truncation on character boundaries, and decode_char at single positions.
 * append_utf8 must round-trip through decode_char at the edge of each encoding length, and
 * is_white_space must match the Unicode White_Space property.
 */
#include "platform/utf8.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace cw::platform {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Each row holds a name printed on failure, an input, and the expected lossy output.
struct LossyCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(Utf8Test, LossyReplacesEachMaximalSubpart) {
    // In the overlong, surrogate and above-range rows, the second byte already leaves the range
    // allowed after its lead, so every byte is its own subpart and gets its own R. A valid but
    // cut-short prefix such as E2 82, or E1 80 before 'A', gives a single R.
    const LossyCase cases[] = {
        {"empty", "", ""},
        {"ascii", "plain text", "plain text"},
        {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"two invalid bytes", "\xFF\xFE", R + R},
        {"lone continuation", "a\x80z", "a" + R + "z"},
        {"continuations each", "\x80\xBF", R + R},
        {"truncated 3-byte at end", "x\xE2\x82", "x" + R},
        {"truncated 4-byte then ascii",
         "\xF0\x9F\x98"
         "a",
         R + "a"},
        {"truncated 2-byte before valid", "\xC3\xC3\xA9", R + "\xC3\xA9"},
        {"overlong 2-byte", "\xC0\xAF", R + R},
        {"overlong 3-byte", "\xE0\x80\xAF", R + R + R},
        {"overlong 4-byte", "\xF0\x80\x80\xAF", R + R + R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"F5 lead", "\xF5\x80", R + R},
        {"max scalar kept", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"last before surrogates kept", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"valid prefix then bad continuation", "\xE1\x80\x41", R + "A"},
        {"long ascii run around bad byte",
         "0123456789abcdef\xFF"
         "0123456789abcdef",
         "0123456789abcdef" + R + "0123456789abcdef"},
        {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_utf8_lossy(c.input), c.expected) << c.name;
        // The input counts as valid exactly when its expected output equals it.
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.name;
        EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.input))) << c.name;
    }
}

TEST(Utf8Test, ValidPrefixLengthStopsAtFirstFault) {
    // Counts the bytes before the first fault. In the next case, "ab" plus the 2-byte é gives 4,
    // stopping at FF.
    EXPECT_EQ(valid_utf8_prefix_length("abc"), 3u);
    EXPECT_EQ(valid_utf8_prefix_length("ab\xC3\xA9\xFF"
                                       "c"),
              4u);
    // A sequence cut short at the end is a fault, so only "ab" counts.
    EXPECT_EQ(valid_utf8_prefix_length("ab\xE2\x82"), 2u);
}

TEST(Utf8Test, PathRenderedLossy) {
    // A byte that is not UTF-8 inside a path is shown as a replacement character.
    EXPECT_EQ(path_to_utf8_lossy(std::filesystem::path("/tmp/a\xFF"
                                                       "b")),
              "/tmp/a" + R + "b");
}

TEST(Utf8Test, TruncateNeverSplitsACharacter) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀: boundaries 0 1 3 6 10
    struct Case {
        std::size_t max;
        std::size_t kept;
    };
    // Each limit keeps up to the largest boundary not above it. A limit of 4 or 5 falls inside €
    // (bytes 3 to 6), so 3 bytes are kept. A limit of 99 is past the end, so all 10 are kept.
    const Case cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {9, 6}, {10, 10}, {99, 10}};
    for (const auto& c : cases) {
        EXPECT_EQ(truncate_at_char_boundary(text, c.max), text.substr(0, c.kept)) << c.max;
    }
}

// Decodes at byte 0 and reports the code point and the bytes consumed. An ill-formed start reads
// as U+FFFD spanning its maximal subpart, never as the Latin-1 value of the byte.
TEST(Utf8Test, DecodeCharReadsStrayBytesAsReplacement) {
    struct Case {
        std::string text;
        char32_t code_point;
        std::size_t length;
    };
    const Case cases[] = {
        {"A", U'A', 1},
        {"\xC2\x85", 0x85, 2},
        {"\xE3\x80\x80", 0x3000, 3},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\x85", 0xFFFD, 1},          // not NEL
        {"\xA0", 0xFFFD, 1},          // not NO-BREAK SPACE
        {"\xE2\x80", 0xFFFD, 2},      // truncated U+2028: one maximal subpart
        {"\xC0\xA0", 0xFFFD, 1},      // overlong space
        {"\xED\xA0\x80", 0xFFFD, 1},  // surrogate
    };
    for (const auto& c : cases) {
        const DecodedChar decoded = decode_char(c.text, 0);
        EXPECT_EQ(decoded.code_point, c.code_point) << ::testing::PrintToString(c.text);
        EXPECT_EQ(decoded.length, c.length) << ::testing::PrintToString(c.text);
    }
}

TEST(Utf8Test, AppendEncodesEachLengthAtItsEdges) {
    struct Case {
        char32_t code_point;
        std::string bytes;
    };
    const Case cases[] = {
        {0x0000, std::string(1, '\0')}, {0x007F, "\x7F"},
        {0x0080, "\xC2\x80"},           {0x07FF, "\xDF\xBF"},
        {0x0800, "\xE0\xA0\x80"},       {0xD7FF, "\xED\x9F\xBF"},
        {0xE000, "\xEE\x80\x80"},       {0xFFFD, "\xEF\xBF\xBD"},
        {0xFFFF, "\xEF\xBF\xBF"},       {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        // The leading "x" checks that append_utf8 adds to existing text, and that decode_char
        // works from a nonzero offset.
        std::string out = "x";
        append_utf8(out, c.code_point);
        EXPECT_EQ(out, "x" + c.bytes) << std::hex << static_cast<std::uint32_t>(c.code_point);
        const DecodedChar decoded = decode_char(out, 1);
        EXPECT_EQ(decoded.code_point, c.code_point);
        EXPECT_EQ(decoded.length, c.bytes.size());
    }
}

TEST(Utf8Test, WhiteSpaceIsTheUnicodeProperty) {
    // Besides ASCII space and controls, the property includes NEL, NO-BREAK SPACE and several wide
    // and narrow spaces.
    for (char32_t c : {0x09, 0x0A, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                       0x205F, 0x3000}) {
        EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
    // The neighbours of those values, the zero-width and format characters, and U+FFFD all fall
    // outside the property.
    for (char32_t c : {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x200B, 0x2060, 0xFEFF, 0xFFFD}) {
        EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
}

}  // namespace
}  // namespace cw::platform
