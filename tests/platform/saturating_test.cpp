/*
 * Checks the saturating add, subtract, multiply and cast helpers at the edges of signed and
 * unsigned types, where each result is clamped to the nearest bound instead of wrapping. It also
 * checks that saturating_fetch_add on an atomic shared by several threads stops at the maximum.
 */
#include "platform/saturating.h"

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace cw::platform {
namespace {

constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
constexpr auto i64min = std::numeric_limits<std::int64_t>::min();

TEST(SaturatingTest, StopsAtTheBounds) {
    EXPECT_EQ(saturating_add<std::uint64_t>(u64max - 1, 5), u64max);
    EXPECT_EQ(saturating_add<std::uint64_t>(2, 3), 5u);
    EXPECT_EQ(saturating_sub<std::uint64_t>(2, 3), 0u);
    EXPECT_EQ(saturating_mul<std::uint64_t>(u64max / 2, 3), u64max);
    EXPECT_EQ(saturating_add<std::int64_t>(i64max, 1), i64max);
    EXPECT_EQ(saturating_add<std::int64_t>(i64min, -1), i64min);
    EXPECT_EQ(saturating_sub<std::int64_t>(i64min, 1), i64min);
    EXPECT_EQ(saturating_sub<std::int64_t>(i64max, -1), i64max);
    // The product of i64min and -1 is one past i64max, so it clamps up. The product of i64max and
    // -2 is below i64min, so it clamps down.
    EXPECT_EQ(saturating_mul<std::int64_t>(i64min, -1), i64max);
    EXPECT_EQ(saturating_mul<std::int64_t>(i64max, -2), i64min);
    EXPECT_EQ(saturating_cast<std::uint32_t>(std::uint64_t{1} << 40),
              std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(saturating_cast<std::uint32_t>(std::int64_t{-5}), 0u);
    // 200 is above int8's range, so it clamps to 127.
    EXPECT_EQ(saturating_cast<std::int8_t>(200), 127);
}

TEST(SaturatingTest, SharedCounterNeverWraps) {
    // Four threads each add 1000, starting 1000 below the maximum, which is 4000 increments in
    // all. A wrapping add would finish at 2999 past zero. The saturating add has to stop exactly
    // at the maximum.
    std::atomic<std::uint32_t> counter{std::numeric_limits<std::uint32_t>::max() - 1000};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) saturating_fetch_add<std::uint32_t>(counter, 1);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter.load(), std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace cw::platform
