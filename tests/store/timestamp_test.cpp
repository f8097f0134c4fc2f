/*
 * Checks that StoreStamper, a reusable formatter that writes into a caller's buffer of kMaxBytes,
 * produces the same text as format_store_time for every time tried. The helper stamped turns one
 * format call into a string and records a failure when the format fails. One test crosses fixed
 * edge seconds with fractions of every length, then runs a long seeded walk of nearby times. The
 * other shows that out-of-range years fail with the reference's error and leave the stamper
 * usable.
 */
#include "store/timestamp.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace cw::store {
namespace {

// Returns an empty string on failure, after a non-fatal failure naming the time, so the caller's
// comparison also fails and shows which time broke.
std::string stamped(StoreStamper& stamper, core::Timestamp time) {
    char text[StoreStamper::kMaxBytes];
    auto size = stamper.format(time, text);
    EXPECT_TRUE(size.has_value()) << time.unix_seconds() << "." << time.subsec_nanos();
    return size ? std::string(text, *size) : std::string();
}

TEST(StoreStamper, WritesWhatTheStoreTimestampIsForEveryTimeOfASequenceOrNot) {
    // ASSERT_TRUE inside the lambda returns only from the lambda, so a time the reference cannot
    // format skips its comparison but the loops go on.
    const auto check = [](StoreStamper& stamper, core::Timestamp time) {
        const auto expected = format_store_time(time);
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(stamped(stamper, time), *expected) << time.unix_seconds() << "." << time.subsec_nanos();
    };
    // One stamper serves the whole test, so each format follows the one before it, as it does in
    // the store.
    StoreStamper stamper;
    // Fractions of every length, none, and the edges of a second, a day, a year and the range.
    const std::uint32_t nanos[] = {0, 1, 10, 100000000, 123456789, 999999999, 500000000, 120, 7};
    const std::int64_t seconds[] = {0,
                                    59,
                                    60,
                                    86399,
                                    86400,
                                    951782399 /* 2000-02-28T23:59:59 */,
                                    951868800 /* 2000-03-01 */,
                                    1798761599 /* 2026-12-31T23:59:59 */,
                                    -62167219200 /* 0000-01-01 */,
                                    253402300799 /* 9999-12-31T23:59:59 */};
    // Every second is paired with every fraction: 10 seconds times 9 fractions gives 90 checks.
    for (const std::int64_t second : seconds) {
        for (const std::uint32_t nano : nanos) check(stamper, core::Timestamp::from_unix(second, nano));
    }
    // Rows stamped one after another, as the store stamps them: mostly the same second, now and then the
    // next one, and a clock that steps back.
    std::mt19937_64 random(20261217);
    std::int64_t second = 1797000000;
    // Each step draws 0..99. Steps 0 to 2 (3%) advance one second, step 3 (1%) steps back 1 to 3
    // seconds, and all others keep the second.
    for (int i = 0; i < 20000; ++i) {
        const auto step = random() % 100;
        if (step < 3) ++second;
        if (step == 3) second -= 1 + static_cast<std::int64_t>(random() % 3);
        // Steps below 10 take whole tenths, for example step 5 might give 300000000, so short
        // fractions mix with full nine-digit ones.
        const auto nano =
            static_cast<std::uint32_t>(step < 10 ? (random() % 10) * 100000000 : random() % 1000000000);
        check(stamper, core::Timestamp::from_unix(second, nano));
    }
}

TEST(StoreStamper, AYearOutsideTheRangeFailsAsTheStoreTimestampDoesAndTheNextTimeIsWritten) {
    StoreStamper stamper;
    // One second before the first second of year 0 and one second after the last second of year
    // 9999.
    for (const std::int64_t second : {-62167219201 /* year -1 */, 253402300800 /* year 10000 */}) {
        char text[StoreStamper::kMaxBytes];
        auto size = stamper.format(core::Timestamp::from_unix(second, 5), text);
        ASSERT_FALSE(size.has_value());
        EXPECT_EQ(size.error().kind, StoreError::Kind::TimeFormat);
        // The error text must match what format_store_time reports for the same second with no
        // fraction.
        EXPECT_EQ(size.error().display(),
                  format_store_time(core::Timestamp::from_unix(second)).error().display());
        // A failed format must not disturb the stamper: the next valid time still formats like the
        // reference.
        const auto after = core::Timestamp::from_unix(1797000000, 250000000);
        EXPECT_EQ(stamped(stamper, after), format_store_time(after).value());
    }
}

}  // namespace
}  // namespace cw::store
