#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "ipc/wire_values.h"
#include "json/reader.h"

namespace cw::ipc {
namespace {

// Captures come from outside: a long object must read in linear time, and a repeated name keeps its
// later value at its first place, as the event reader does.
TEST(ResponseCaptures, LongObjectReadsInLinearTimeAndRepeatedNameKeepsFirstPlace) {
    std::string text = R"({"a":"1","b":"2","a":"3")";
    constexpr int kNames = 60000;
    for (int i = 0; i < kNames; ++i) text += ",\"k" + std::to_string(i) + "\":\"v\"";
    text += '}';
    auto value = json::parse(text);
    ASSERT_TRUE(value.has_value());

    const auto started = std::chrono::steady_clock::now();
    auto map = Wire<core::CaptureMap>::read(*value);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(map.has_value());
    EXPECT_LT(elapsed, std::chrono::seconds(10));  // quadratic insertion takes minutes under ASan

    ASSERT_EQ(map->size(), static_cast<std::size_t>(kNames + 2));
    auto first = map->begin();
    EXPECT_EQ(first->first, "a");
    EXPECT_EQ(first->second, "3");
    EXPECT_EQ(std::next(first)->first, "b");
}

}  // namespace
}  // namespace cw::ipc
