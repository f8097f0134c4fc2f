#include "sifters/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/utf8.h"

namespace cw::sifters {
namespace {

TEST(ProgressLine, RecognisesProgressOutput) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"   ", true},
        {"45%", true},
        {" 12.5 % ", true},
        {"%", true},
        {"100", false},
        {"...", false},
        {"|", true},
        {"\\", true},
        {"3/10", true},
        {" 3/10 ", true},
        {"3 / 10", false},
        {"1/2/3", false},
        {"10/", false},
        {"/5", false},
        {"45% done", false},
        {"done 45%", false},
        {"\v\f 7/9", true},
        {" x", false},
        // Unicode White_Space trims like ASCII space: NBSP, ideographic space, line separator.
        {"\xc2\xa0"
         "45%"
         "\xe3\x80\x80",
         true},
        {"\xe2\x80\xa8", true},
        {"\t\r\n", true},
        {"4\xc2\xa0"
         "5%",
         true},
        {"\xe2\x80\x8b", false},  // zero-width space is not White_Space
        {"**", false},
        {"-\xc2\xa0", true},
        {"12/40 files", false},
        {"\xff", false},
        // A stray byte is not the code point of its value: 0x85 and 0xA0 alone are not white space.
        {"\x85", false},
        {"45%\xa0", false},
        {"\xa0-", false},
        {"\xe2\x80", false},  // a cut line separator
        // Lines led by digits: a time or a date is not progress; digits before "%", "/" or white space
        // may be.
        {"2024-05-01T10:00:00.123Z INFO  [api-3] done", false},
        {"12:31:16.985 cache: flushed 45%", false},
        {"42%]", false},
        {"7 \t%\r", true},
        {"12.5%", true},
        {"3/10\xc2\xa0", true},
        {"9x%", false},
        // Past the bytes tested inline, and a digit-led line with a spinner byte.
        {"12345678/90", true},
        {"1234567 89%", true},
        {"12345678-9%", false},
        {"5-", false},
        {"1|", false},
        {"1*%", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(is_progress_line(text), expected) << '"' << text << '"';
}

// The plain reading of the definition, for generated lines.
bool plain_progress(std::string_view text) {
    std::u32string chars;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto c = platform::decode_char(text, pos);
        chars.push_back(c.code_point);
        pos += c.length;
    }
    std::size_t begin = 0;
    std::size_t end = chars.size();
    while (begin < end && platform::is_white_space(chars[begin])) ++begin;
    while (end > begin && platform::is_white_space(chars[end - 1])) --end;
    const std::u32string trimmed = chars.substr(begin, end - begin);
    if (trimmed.empty()) return true;
    const auto digit = [](char32_t c) { return c >= '0' && c <= '9'; };
    if (std::all_of(
            trimmed.begin(), trimmed.end(),
            [&](char32_t c) { return digit(c) || c == '.' || c == '%' || platform::is_white_space(c); }) &&
        trimmed.find(U'%') != std::u32string::npos)
        return true;
    if (trimmed.size() == 1 && std::u32string_view(U"*-/\\|").find(trimmed[0]) != std::u32string_view::npos)
        return true;
    const auto slash = trimmed.find(U'/');
    if (slash == std::u32string::npos) return false;
    const auto before = trimmed.substr(0, slash);
    const auto after = trimmed.substr(slash + 1);
    return !before.empty() && !after.empty() && std::all_of(before.begin(), before.end(), digit) &&
           std::all_of(after.begin(), after.end(), digit);
}

TEST(ProgressLine, AgreesWithThePlainDefinitionOnGeneratedLines) {
    const std::string_view pieces[] = {"0",        "7",    "12",  ".", "%",        "/",
                                       " ",        "\t",   "\v",  "-", "*",        "|",
                                       "\\",       ":",    "T",   "x", "\xc2\xa0", "\xe3\x80\x80",
                                       "\xc2\x85", "\x85", "\xff"};
    std::mt19937 random(2'024);
    int progress = 0;
    for (int round = 0; round < 200'000; ++round) {
        std::string line;
        const int length = static_cast<int>(random() % 12);
        for (int i = 0; i < length; ++i) line += pieces[random() % std::size(pieces)];
        const bool expected = plain_progress(line);
        progress += expected ? 1 : 0;
        ASSERT_EQ(is_progress_line(line), expected) << '"' << line << '"';
    }
    EXPECT_GT(progress, 2'000);
}

}  // namespace
}  // namespace cw::sifters
