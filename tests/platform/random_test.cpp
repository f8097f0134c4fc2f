#include "platform/random.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include <gtest/gtest.h>

namespace cw::platform {
namespace {

// Every size fills to its last byte: a fill that stopped early (a short read taken as the end) leaves
// the tail as it was. Sixteen zero bytes from the source would be a one in 2^128 event.
TEST(RandomTest, FillReachesTheLastByte) {
    for (const std::size_t size : {std::size_t{16}, std::size_t{257}, std::size_t{1} << 20}) {
        std::vector<std::byte> first(size);
        std::vector<std::byte> second(size);
        fill_random(first);
        fill_random(second);
        const auto tail = std::span(first).last(16);
        EXPECT_TRUE(std::any_of(tail.begin(), tail.end(), [](std::byte b) { return b != std::byte{0}; }))
            << size;
        EXPECT_NE(first, second) << size;
    }
    fill_random({});  // nothing asked, nothing read
}

}  // namespace
}  // namespace cw::platform
