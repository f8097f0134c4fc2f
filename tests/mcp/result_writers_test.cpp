// The sorted objects of the error data: key order, replacement, and the endpoint object.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "mcp/result_writers.h"

namespace cw::mcp::result_json {
namespace {

// The members are expected sorted by key byte by byte, so `a` precedes `ab`, which precedes
// `bucket_id`. The second insert of `ab` replaces `first` with `second` instead of adding another
// member.
TEST(ResultWriters, MembersComeOutInKeyOrderAndARepeatedKeyReplaces) {
    ResultObject object;
    insert_str(object, "status", "active");
    insert_str(object, "severity", "high");
    insert_str(object, "bucket_id", "bkt_0123456789abcdef0123456789abcdef");
    insert_str(object, "ab", "first");
    insert_str(object, "a", "prefix");
    insert_str(object, "ab", "second");
    EXPECT_EQ(
        object.text(),
        R"({"a":"prefix","ab":"second","bucket_id":"bkt_0123456789abcdef0123456789abcdef","severity":"high",)"
        R"("status":"active"})");
}

// A pipe endpoint carries `name` and a socket carries `path`. Each backslash of the pipe name is
// doubled in the JSON text.
TEST(ResultWriters, EndpointValues) {
    EXPECT_EQ(
        json::to_text(endpoint_value(supervisor::EndpointKind::windows_pipe(R"(\\.\pipe\cinderwick-u)"))),
        R"({"kind":"windows_pipe","name":"\\\\.\\pipe\\cinderwick-u"})");
    EXPECT_EQ(json::to_text(endpoint_value(supervisor::EndpointKind::unix_socket("/run/d.sock"))),
              R"({"kind":"unix_socket","path":"/run/d.sock"})");
}

}  // namespace
}  // namespace cw::mcp::result_json
