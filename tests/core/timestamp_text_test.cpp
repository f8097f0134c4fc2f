/*
 * Tests Timestamp::to_rfc3339. Years are written as four zero-padded digits, and trailing zeros
 * are trimmed from the fraction, which is left out entirely when zero. Times before 1970 are
 * written correctly, and years outside 0 to 9999 give an error. A sweep across the whole range
 * then checks that parse_rfc3339 reads each written text back as the same instant.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace cw::core {
namespace {

TEST(TimestampWrite, DigitsPaddingAndFraction) {
    // (-1 s, 500'000'000 ns) is written as 23:59:59.5, so the nanoseconds count forward from the
    // whole second below the instant.
    const std::pair<Timestamp, std::string_view> cases[] = {
        {Timestamp::from_unix(0), "1970-01-01T00:00:00Z"},
        {Timestamp::from_unix(-1, 500'000'000), "1969-12-31T23:59:59.5Z"},
        {Timestamp::from_civil(2026, 3, 1, 9, 5, 7, 1), "2026-03-01T09:05:07.000000001Z"},
        {Timestamp::from_civil(2026, 12, 31, 23, 59, 59, 120'000'000), "2026-12-31T23:59:59.12Z"},
        {Timestamp::from_civil(2024, 2, 29, 12, 0, 0, 123'456'780), "2024-02-29T12:00:00.12345678Z"},
        {Timestamp::from_civil(7, 10, 2), "0007-10-02T00:00:00Z"},
        {Timestamp::from_civil(0, 1, 1), "0000-01-01T00:00:00Z"},
        {Timestamp::from_civil(9999, 12, 31, 23, 59, 59, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
    };
    for (const auto& [time, text] : cases) EXPECT_EQ(time.to_rfc3339().value(), text);

    // Every field's digits, across the range: what is written reads back as the same instant.
    const std::int64_t first = Timestamp::from_civil(0, 1, 1).unix_seconds();
    const std::int64_t last = Timestamp::from_civil(9999, 12, 31, 23, 59, 59).unix_seconds();
    // About 9973 evenly spaced samples cover years 0 to 9999. Each step also advances nanos by a
    // fixed recurrence, so fractions of many digit lengths get written and read back.
    const std::int64_t step = (last - first) / 9973;
    std::uint32_t nanos = 0;
    for (std::int64_t s = first; s <= last; s += step, nanos = (nanos * 7 + 123'457) % 1'000'000'000u) {
        const Timestamp time = Timestamp::from_unix(s, nanos);
        const auto text = time.to_rfc3339();
        ASSERT_TRUE(text) << s;
        EXPECT_EQ(Timestamp::parse_rfc3339(*text).value(), time) << *text;
    }

    EXPECT_EQ(Timestamp::from_civil(10'000, 1, 1).to_rfc3339().error(),
              "timestamp year 10000 cannot be written as RFC 3339 (years 0 to 9999)");
}

}  // namespace
}  // namespace cw::core
