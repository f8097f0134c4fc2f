/*
 * Tables parse_unsigned inputs against either the value it must return or the reason text
 * unsigned_error_text must give for the failure. Accepted inputs are plain decimal with at most
 * one leading '+', leading zeros allowed, up to the largest 64-bit value. Empty input, minus
 * signs, spaces, separators and hex are refused.
 */
#include "args/unsigned.h"

#include <gtest/gtest.h>

namespace cw::args {
namespace {

struct UnsignedCase {
    std::string_view text;
    std::optional<std::uint64_t> value;
    // reason is only compared when value is absent; for accepted inputs it is left empty.
    std::string_view reason;
};

TEST(ParseUnsigned, AcceptsOnlyPlainDecimalWithinRange) {
    // A lone "+" is reported as an invalid digit, not as an empty string; only truly empty input
    // gets the empty-string reason.
    const UnsignedCase cases[] = {
        {"0", 0, ""},
        {"+90", 90, ""},
        {"007", 7, ""},
        {"18446744073709551615", 18446744073709551615ull, ""},
        {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
        {"99999999999999999999999", std::nullopt, "number too large to fit in target type"},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"+", std::nullopt, "invalid digit found in string"},
        {"-", std::nullopt, "invalid digit found in string"},
        {"-5", std::nullopt, "invalid digit found in string"},
        {"++5", std::nullopt, "invalid digit found in string"},
        {" 90", std::nullopt, "invalid digit found in string"},
        {"90 ", std::nullopt, "invalid digit found in string"},
        {"abc", std::nullopt, "invalid digit found in string"},
        {"1_000", std::nullopt, "invalid digit found in string"},
        {"0x10", std::nullopt, "invalid digit found in string"},
        // A stray character decides even when the digits before it already overflow.
        {"99999999999999999999x", std::nullopt, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_unsigned(c.text);
        if (c.value) {
            ASSERT_TRUE(parsed.has_value()) << c.text;
            EXPECT_EQ(*parsed, *c.value) << c.text;
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.text;
            // The reason is produced from the error value, so both the error kind and its wording
            // are pinned.
            EXPECT_EQ(unsigned_error_text(parsed.error()), c.reason) << c.text;
        }
    }
}

}  // namespace
}  // namespace cw::args
