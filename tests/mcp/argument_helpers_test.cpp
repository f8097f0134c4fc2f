// The argument helpers: typed ids from text under a parameter name, the scope writer, the `argv` and
// `env` shape readers, and the canonical view of an arguments object.

#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"
#include "json/writer.h"
#include "mcp/tools/arguments.h"
#include "mcp/tools/command_args.h"
#include "mcp/tools/id_args.h"

namespace cw::mcp::tools {
namespace {

// Text forms of a job id and a bucket id: a prefix, an underscore and 32 hex digits.
constexpr const char* kJob = "job_0123456789abcdef0123456789abcdef";
constexpr const char* kBucket = "bkt_0123456789abcdef0123456789abcdef";

TEST(ArgumentHelpers, TypedIdsParseOrNameTheParameter) {
    struct Case {
        const char* param;
        const char* value;
        const char* result;  // the id's text form, or the refusal
    };
    // An uppercase hex body is accepted and written back in lowercase, but the prefix must match
    // exactly, so a leading space or an uppercase prefix fails. Each refusal starts with the
    // parameter name that was passed in.
    const Case jobs[] = {
        {"job_id", kJob, kJob},
        {"job_id", "job_0123456789ABCDEF0123456789ABCDEF", kJob},
        {"job_id", "123", "job_id: could not parse identifier '123': missing '_' separator"},
        {"watch_id", kBucket,
         "watch_id: could not parse identifier 'bkt_0123456789abcdef0123456789abcdef': expected prefix 'job' "
         "got 'bkt'"},
        {"scope.job_id", " job_0123456789abcdef0123456789abcdef",
         "scope.job_id: could not parse identifier ' job_0123456789abcdef0123456789abcdef': expected prefix "
         "'job' "
         "got ' job'"},
        {"sources.jobs", "JOB_0123456789abcdef0123456789abcdef",
         "sources.jobs: could not parse identifier 'JOB_0123456789abcdef0123456789abcdef': expected prefix "
         "'job' "
         "got 'JOB'"},
    };
    // Each case compares either the id's text form or the error string with result.
    for (const Case& c : jobs) {
        auto id = parse_job_id(c.param, c.value);
        EXPECT_EQ(id ? id->to_string() : id.error(), c.result) << c.value;
    }
    auto bucket = parse_bucket_id("bucket_id", kBucket);
    ASSERT_TRUE(bucket);
    EXPECT_EQ(bucket->to_string(), kBucket);
    // Only the start of the probe error is checked, so the test does not depend on how the reason
    // for a bad body is worded.
    auto body = parse_probe_id("probe_id", "prb_xyz");
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().starts_with("probe_id: could not parse identifier 'prb_xyz': ")) << body.error();
}

// The kind is written first, then the id field named for that kind; Global has no id field.
TEST(ArgumentHelpers, ScopeValueWritesKindFirst) {
    auto job = *core::JobId::parse(kJob);
    auto bucket = *core::BucketId::parse(kBucket);
    auto probe = *core::ProbeId::parse("prb_0123456789abcdef0123456789abcdef");
    using S = core::ActivationScope;
    const std::pair<S, const char*> cases[] = {
        {S{S::Global{}}, R"({"kind":"global"})"},
        {S{S::Bucket{bucket}}, R"({"kind":"bucket","bucket_id":"bkt_0123456789abcdef0123456789abcdef"})"},
        {S{S::Job{job}}, R"({"kind":"job","job_id":"job_0123456789abcdef0123456789abcdef"})"},
        {S{S::Probe{probe}}, R"({"kind":"probe","probe_id":"prb_0123456789abcdef0123456789abcdef"})"},
    };
    for (const auto& [scope, text] : cases) {
        json::Writer writer;
        activation_scope_value(writer, scope);
        EXPECT_EQ(writer.text(), text);
    }
}

TEST(ArgumentHelpers, ArgvAndEnvTeachTheirShape) {
    const std::string argv_shape = R"(argv must be an array of strings, e.g. ["node","-e","..."])";
    const std::string env_shape = R"(env must be an ARRAY of {"key":"NAME","value":"VAL"} objects)";
    const std::string env_example = R"(e.g. [{"key":"FOO","value":"bar"}])";
    // A valid argv is shown as each element followed by "|", so an empty array yields "". A wrong
    // top-level type names the type found, and a wrong element names that element's type.
    const std::pair<const char*, std::string> argv_cases[] = {
        {R"(["node","-e","1"])", "node|-e|1|"},
        {"[]", ""},
        {"null", argv_shape + "; got null"},
        {"false", argv_shape + "; got a boolean"},
        {"-1.5", argv_shape + "; got a number"},
        {R"("ls -la")", argv_shape + "; got a string"},
        {"{}", argv_shape + "; got a map"},
        {R"(["a",null])", argv_shape + "; invalid type: null, expected a string"},
        {R"(["a",["b"]])", argv_shape + "; invalid type: sequence, expected a string"},
    };
    // json::parse is dereferenced without a check because every case text is valid JSON.
    for (const auto& [text, result] : argv_cases) {
        auto argv = parse_argv(*json::parse(text));
        std::string got;
        if (argv)
            for (const std::string& a : *argv) got += a + "|";
        EXPECT_EQ(argv ? got : argv.error(), result) << text;
    }
    // env accepts object entries, two-element arrays and an empty key and value. A top-level map
    // gets its own wording, and errors inside entries carry no shape hint.
    const std::pair<const char*, std::string> env_cases[] = {
        {R"([{"key":"FOO","value":"bar"},["FOO","baz"],{"key":"","value":""}])", "FOO=bar|FOO=baz|=|"},
        {"[]", ""},
        {R"({"FOO":"bar"})", env_shape + ", not a map; " + env_example},
        {"null", env_shape + "; got null; " + env_example},
        {"1", env_shape + "; got a number; " + env_example},
        {"true", env_shape + "; got a boolean; " + env_example},
        {R"("FOO=bar")", env_shape + "; got a string; " + env_example},
        {R"([{"value":"bar"}])", "missing field `key`"},
        {R"([{"key":1,"value":"bar"}])", "invalid type: integer `1`, expected a string"},
        {R"([[]])", "invalid length 0, expected struct EnvEntry with 2 elements"},
        {R"([["A","1","2"]])", "invalid length 3, expected fewer elements in array"},
        {"[null]", "invalid type: null, expected struct EnvEntry"},
    };
    for (const auto& [text, result] : env_cases) {
        // parse_env reads the canonical view, so entry objects reach it with sorted keys and one
        // value per key.
        auto env = parse_env(canonical(*json::parse(text)));
        std::string got;
        if (env)
            for (const EnvEntry& e : *env) got += e.key + "=" + e.value + "|";
        EXPECT_EQ(env ? got : env.error(), result) << text;
    }
}

TEST(ArgumentHelpers, CanonicalSortsEveryLevelAndKeepsTheLastOfARepeatedKey) {
    // The repeated "b" keeps only its last value, so the first b and its nested array vanish
    // entirely; "A" sorts before "a" by byte.
    auto value = json::parse(R"({"b":{"z":1,"a":[{"y":1,"x":2,"y":3}]},"a":1,"b":{"z":2,"c":0},"A":null})");
    ASSERT_TRUE(value);
    EXPECT_EQ(json::to_text(canonical(std::move(*value))), R"({"A":null,"a":1,"b":{"c":0,"z":2}})");
    // Sorting and removal of repeated keys also apply to objects inside arrays.
    auto nested = json::parse(R"([{"y":1,"x":2,"y":3}])");
    EXPECT_EQ(json::to_text(canonical(std::move(*nested))), R"([{"x":2,"y":3}])");
}

TEST(ArgumentHelpers, ArgumentsAbsentOrNullReadAsTheEmptyObject) {
    const json::Value null_arguments;
    // A null pointer and a JSON null both read as {}, so the refusal names the first missing
    // required field, job_id.
    for (const json::Value* arguments : {static_cast<const json::Value*>(nullptr), &null_arguments}) {
        auto record = read_arguments<McpCommandStatusParams>(arguments);
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().message, "failed to deserialize parameters: missing field `job_id`");
    }
}

}  // namespace
}  // namespace cw::mcp::tools
