/*
 * Decodes a Sample with only its required fields and checks the encoding: unset optionals are left
 * out except port, written as null; defaulted fields appear, except count at 1.
 */
#include <gtest/gtest.h>

#include "json/sample_records.h"

namespace cw::json::sample {
namespace {

TEST(RecordSmoke, RoundTripsTheSample) {
    auto s = decode<Sample>(R"({"name":"a","version":1,"limit":2,"level":"high","enabled":true})");
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(
        encode(*s),
        R"({"name":"a","version":1,"limit":2,"level":"high","enabled":true,"port":null,"tags":[],"window":{"before":0,"after":0},"tokens":[],"path":""})");
}

}  // namespace
}  // namespace cw::json::sample
