// The field writers of tool results: key order, replacement, the composite objects and the two
// writers that can fail.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "mcp/result_writers.h"

namespace cw::mcp::result_json {
namespace {

core::FrameId frame_id() {
    return *core::FrameId::parse("frm_0123456789abcdef0123456789abcdef");
}

TEST(ResultWriters, MembersComeOutInKeyOrderAndARepeatedKeyReplaces) {
    ResultObject object;
    insert_rule_status(object, core::RuleStatus::Active);
    insert_severity(object, core::Severity::High);
    insert_bucket_id(object, *core::BucketId::parse("bkt_0123456789abcdef0123456789abcdef"));
    insert_str(object, "ab", "first");
    insert_str(object, "a", "prefix");
    insert_str(object, "ab", "second");
    EXPECT_EQ(
        object.text(),
        R"({"a":"prefix","ab":"second","bucket_id":"bkt_0123456789abcdef0123456789abcdef","severity":"high",)"
        R"("status":"active"})");
}

TEST(ResultWriters, CompositeValues) {
    struct Case {
        const char* name;
        json::Value value;
        std::string text;
    };
    core::SourcePointer bare{frame_id(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, false};
    core::SourcePointer full{frame_id(), 12, 3, 9, core::Stream::Stderr, true};
    const std::vector<Case> cases = {
        {"exited", liveness_value({core::Liveness::Exited{-1}}), R"({"code":-1,"state":"exited"})"},
        {"failed bare", liveness_value({core::Liveness::Failed{}}),
         R"({"code":null,"signal":null,"state":"failed"})"},
        {"failed", liveness_value({core::Liveness::Failed{137, "SIGKILL"}}),
         R"({"code":137,"signal":"SIGKILL","state":"failed"})"},
        {"dropped", liveness_value({core::Liveness::Dropped{4}}), R"({"count":4,"state":"dropped"})"},
        {"running", liveness_value({core::Liveness::Running{}}), R"({"state":"running"})"},
        {"pipe", endpoint_value(supervisor::EndpointKind::windows_pipe(R"(\\.\pipe\cinderwick-u)")),
         R"({"kind":"windows_pipe","name":"\\\\.\\pipe\\cinderwick-u"})"},
        {"socket", endpoint_value(supervisor::EndpointKind::unix_socket("/run/d.sock")),
         R"({"kind":"unix_socket","path":"/run/d.sock"})"},
        {"bare pointer", pointer_value(bare),
         R"({"context_available":false,"frame_id":"frm_0123456789abcdef0123456789abcdef"})"},
        {"full pointer", pointer_value(full),
         R"({"byte_end":9,"byte_start":3,"context_available":true,"frame_id":"frm_0123456789abcdef0123456789abcdef",)"
         R"("line":12,"stream":"stderr"})"},
        {"captures", string_map_value(core::CaptureMap{{"zeta", "1"}, {"alpha", "2"}}),
         R"({"alpha":"2","zeta":"1"})"},
        {"no captures", string_map_value(core::CaptureMap{}), "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::to_text(c.value), c.text);
    }
}

TEST(ResultWriters, AbsentOptionalsAreNull) {
    ResultObject object;
    insert_captures(object, std::nullopt);
    insert_pointer(object, std::nullopt);
    insert_opt_job_id(object, std::nullopt);
    insert_opt_string_list(object, "tags", std::nullopt);
    insert_opt_u32(object, "n", std::nullopt);
    ASSERT_TRUE(insert_first_seen(object, std::nullopt).has_value());
    ASSERT_TRUE(insert_last_seen(object, core::Timestamp::from_unix(0)).has_value());
    ASSERT_TRUE(insert_opt_path(object, "cwd", std::nullopt).has_value());
    EXPECT_EQ(
        object.text(),
        R"({"captures":null,"cwd":null,"first_seen":null,"job_id":null,"last_seen":"1970-01-01T00:00:00Z",)"
        R"("n":null,"pointer":null,"tags":null})");
}

TEST(ResultWriters, FailingWritersPutNothing) {
    ResultObject object;
    auto path = insert_path(object, "path", std::filesystem::path(std::string("/tmp/\xff")));
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error(), kInvalidPathText);
    auto late = insert_first_seen(object, core::Timestamp::from_civil(10000, 1, 1));
    EXPECT_FALSE(late.has_value());
    EXPECT_EQ(object.size(), 0u);
    ASSERT_TRUE(insert_path(object, "path", "/tmp/ok").has_value());
    EXPECT_EQ(object.text(), R"({"path":"/tmp/ok"})");
}

}  // namespace
}  // namespace cw::mcp::result_json
