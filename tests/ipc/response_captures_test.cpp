#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/event_json.h"
#include "json/linear_growth.h"
#include "json/reader.h"
#include "json/record.h"

namespace cw::ipc {
namespace {

// Captures come from outside: a long object must read in linear time, and a repeated name keeps its
// later value at its first place, as the event reader does.
TEST(ResponseCaptures, LongObjectReadsInLinearTimeAndRepeatedNameKeepsFirstPlace) {
    std::map<std::size_t, json::Value> value_of;
    for (std::size_t names : {15000, 60000}) {
        std::string text = R"({"a":"1","b":"2","a":"3")";
        for (std::size_t i = 0; i < names; ++i) text += ",\"k" + std::to_string(i) + "\":\"v\"";
        text += '}';
        auto value = json::parse(text);
        ASSERT_TRUE(value.has_value());
        value_of[names] = std::move(*value);
    }

    const double ratio = cw::testing::growth_ratio(15000, [&](std::size_t names) {
        auto map = json::decode_value<core::CaptureMap>(value_of.at(names));
        ASSERT_TRUE(map.has_value());
        ASSERT_EQ(map->size(), names + 2);
        auto first = map->begin();
        EXPECT_EQ(first->first, "a");
        EXPECT_EQ(first->second, "3");
        EXPECT_EQ(std::next(first)->first, "b");
    });
    EXPECT_LT(ratio, 9.0);  // quadratic insertion: about 16
}

}  // namespace
}  // namespace cw::ipc
