#include "platform/ascii.h"

#include <string>

#include <gtest/gtest.h>

namespace cw::platform {
namespace {

TEST(AsciiTest, OnlyAsciiCapitalsAreLowered) {
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        const char expected = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A')) : c;
        EXPECT_EQ(ascii_lower(c), expected) << byte;
    }
    // Bytes of other scripts, and the bytes next to the letters, are kept as they are.
    EXPECT_EQ(ascii_lowered("MiXeD @[`{ \xC3\x84\xC3\xA4 \xCE\xA3 \xFF"),
              "mixed @[`{ \xC3\x84\xC3\xA4 \xCE\xA3 \xFF");
}

TEST(AsciiTest, EqualsIgnoringAsciiCaseFoldsLettersAlone) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"CinderwickD", "cinderwickd", true},
        {"BASH.EXE", "bash.exe", true},
        {"bash.exe", "bash.ex", false},
        {"@", "`", false},                // 0x40 and 0x60 differ by the case bit but are not letters
        {"[", "{", false},                // so do 0x5B and 0x7B
        {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: not ASCII
        {"\xC3\x84", "\xC3\x84", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(equals_ignoring_ascii_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

}  // namespace
}  // namespace cw::platform
