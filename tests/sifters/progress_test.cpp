#include "sifters/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(is_progress_line(text), expected) << '"' << text << '"';
}

}  // namespace
}  // namespace cw::sifters
