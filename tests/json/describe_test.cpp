/*
 * Checks the text pieces that error messages are built from: how a double is printed, how each
 * kind of value is named, how a string is quoted with escapes, how word lists and element counts
 * read, and how a DecodeError shows its place. Each test compares a produced string with an exact
 * literal, so any change to message wording must be matched in these tables.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/decode_error.h"
#include "json/describe.h"

namespace cw::json {
namespace {

// Plain decimal is kept from 0.00001 up to 1e15, and whole numbers get a forced ".0". At 1e-6 and
// at 1e16 the text switches to exponent form, with "+" written only for positive exponents, as in
// 1e+16 against 1e-7; digits are the shortest that read back, so 2^64 prints as
// 1.8446744073709552e+19.
TEST(FloatText, IsShortestAndSwitchesToExponentOutsideMinus5To15) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {1.0, "1.0"},
        {1000.0, "1000.0"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {0.00001, "0.00001"},
        {0.000012, "0.000012"},
        {1e-6, "1e-6"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {123456.789, "123456.789"},
        {18446744073709551616.0, "1.8446744073709552e+19"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {-2.5, "-2.5"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

TEST(Describe, NamesEveryKind) {
    EXPECT_EQ(describe(Value(true)), "boolean `true`");
    EXPECT_EQ(describe(Value(false)), "boolean `false`");
    EXPECT_EQ(describe(Value(5)), "integer `5`");
    EXPECT_EQ(describe(Value(-1)), "integer `-1`");
    EXPECT_EQ(describe(Value(1.0)), "floating point `1.0`");
    EXPECT_EQ(describe(Value("7")), "string \"7\"");
    EXPECT_EQ(describe(Value()), "null");
    EXPECT_EQ(describe(Value(Array{})), "sequence");
    EXPECT_EQ(describe(Value(Object{})), "map");
}

TEST(Describe, QuotesStringsLikeADebugView) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\t\r\n", "\"\\t\\r\\n\""},
        {std::string("\0", 1), "\"\\0\""},
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
        {"\b\f", "\"\\u{8}\\u{c}\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"\xc2\x85", "\"\\u{85}\""},
        {"it's /", "\"it's /\""},
        {"\xe2\n\xff", "\"\xe2\\n\xff\""},  // a broken sequence does not swallow the line feed
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted);
}

TEST(Describe, WordListsFollowTheirCount) {
    EXPECT_EQ(word_list({"a"}), "`a`");
    EXPECT_EQ(word_list({"a", "b"}), "`a` or `b`");
    EXPECT_EQ(word_list({"a", "b", "c"}), "one of `a`, `b`, `c`");
    EXPECT_EQ(message::unknown_variant("HIGH", word_list({"low", "high", "x"})),
              "unknown variant `HIGH`, expected one of `low`, `high`, `x`");
    EXPECT_EQ(message::count_in_sequence(1), "1 element in sequence");
    EXPECT_EQ(message::count_in_sequence(0), "0 elements in sequence");
}

// With line and column both 0 only the message is shown, and fmt formatting gives the same text as
// display().
TEST(DecodeErrorText, ShowsThePositionOnlyWhenThereIsOne) {
    EXPECT_EQ((DecodeError{"trailing characters", 2, 7}).display(), "trailing characters at line 2 column 7");
    EXPECT_EQ(fmt::format("{}", DecodeError{"missing field `a`", 0, 0}), "missing field `a`");
}

}  // namespace
}  // namespace cw::json
