// The published catalogue: the `tools/list` bytes against the golden file, and the rules every
// record and schema follows whatever its text.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "json/reader.h"
#include "json/writer.h"
#include "mcp/tools/catalogue.h"
#include "mcp/tools/list_limit.h"
#include "test_files.h"

namespace cw::mcp::tools {
namespace {

using testing::read_file;
using testing::source_path;

// The golden file is compared after every trailing newline is stripped, while `tools_list_result`
// is compared as returned, so an editor's final newline in the golden file cannot fail the test on
// its own.
TEST(Catalogue, ToolsListMatchesTheGoldenBytes) {
    std::string actual = tools_list_result();
    std::string golden = read_file("golden/tools_list.json");
    while (!golden.empty() && golden.back() == '\n') golden.pop_back();
    if (actual != golden) {
        // Writes the actual bytes beside the golden file with one newline appended, matching what
        // the stripping above tolerates, so the file can be diffed or copied over the golden one
        // as it stands; binary mode keeps the bytes unchanged.
        std::ofstream(source_path("golden/tools_list.json.actual"), std::ios::binary) << actual << '\n';
        FAIL() << "tools/list differs from golden/tools_list.json; the actual bytes are in "
                  "golden/tools_list.json.actual";
    }
}

// Pins the exact serialized text of the shared `limit` schema: key order, the `\n` escapes inside
// descriptions, the `null` default and the two-member type array. Any change to how
// `McpListLimitParams` renders fails here before it reaches the golden comparison.
TEST(Catalogue, ListLimitSchemaIsPublishedExactly) {
    EXPECT_EQ(
        json::to_text(*McpListLimitParams::schema()),
        R"({"$schema":"https://json-schema.org/draft/2020-12/schema","description":"Shared `limit` param )"
        R"(for the bounded list snapshots (`runtime_state`,\n`probe_list`, `registry_list_active`). )"
        R"(Clamped daemon-side to\n`MAX_LIST_LIMIT`.","properties":{"limit":{"default":null,"description":)"
        R"("Max rows per list (each of runtime_state's three vecs bounds\nindependently). Omit for the )"
        R"(daemon default/cap. Over-cap sets the\nresponse `truncated` flag.","format":"uint","minimum":0,)"
        R"("type":["integer","null"]}},"title":"McpListLimitParams","type":"object"})");
}

// The nested sample type stays a named `$defs` entry that `samples.items` reaches through
// `#/$defs/McpRegistryTestSample`; an inlined copy would produce different text and fail this
// comparison.
TEST(Catalogue, RegistryTestSchemaKeepsItsSampleUnderDefs) {
    EXPECT_EQ(
        json::to_text(*tool_record(Tool::registry_test).input_schema),
        R"({"$defs":{"McpRegistryTestSample":{"description":"MCP-facing single sample for `registry_test`.",)"
        R"("properties":{"stream":{"default":null,"description":"Optional stream tag for `rule.stream` )"
        R"(filtering. One of\n`stdout`, `stderr`, `meta`. Defaults to `stdout` when omitted.","type":)"
        R"(["string","null"]},"text":{"type":"string"}},"required":["text"],"type":"object"}},"$schema":)"
        R"("https://json-schema.org/draft/2020-12/schema","properties":{"rule_id":{"type":"string"},)"
        R"("samples":{"items":{"$ref":"#/$defs/McpRegistryTestSample"},"type":"array"},"version":)"
        R"({"default":null,"format":"uint32","minimum":0,"type":["integer","null"]}},"required":)"
        R"(["rule_id","samples"],"title":"McpRegistryTestParams","type":"object"})");
}

TEST(Catalogue, ToolsWithoutArgumentsPublishTheEmptySchemaAfresh) {
    // These six tools take no arguments, so their schema is the bare object schema with no
    // `$schema`, `title` or `required`.
    for (Tool tool : {Tool::system_discover, Tool::health, Tool::policy_status, Tool::self_check,
                      Tool::file_watch_list, Tool::pty_command_list}) {
        ToolRecord a = tool_record(tool);
        ToolRecord b = tool_record(tool);
        EXPECT_EQ(json::to_text(*a.input_schema), R"({"properties":{},"type":"object"})") << a.name;
        // Two calls for the same tool must hand back different schema objects, so these records
        // are built anew on each call rather than cached, unlike the list tools checked next.
        EXPECT_NE(a.input_schema.get(), b.input_schema.get()) << a.name;
    }
}

// The three list tools, the ones the limit schema's description names, must return the very same
// schema object, compared by pointer rather than by text.
TEST(Catalogue, ListToolsShareOneSchemaObject) {
    auto shared = tool_record(Tool::registry_list_active).input_schema;
    EXPECT_EQ(tool_record(Tool::runtime_state).input_schema.get(), shared.get());
    EXPECT_EQ(tool_record(Tool::probe_list).input_schema.get(), shared.get());
}

// Walks a published schema: every object's keys ascend, every $ref names a definition that exists.
void check_schema(const json::Value& v, const json::Value& root, const std::string& where) {
    // Arrays pass the same path label to their elements, so a failure inside `required` or `items`
    // reports the path of the array's owner.
    if (v.is_array()) {
        for (const json::Value& e : v.as_array()) check_schema(e, root, where);
        return;
    }
    if (!v.is_object()) return;
    const json::Object& members = v.as_object();
    // Each key must be strictly greater than the one before it, so duplicate keys fail too;
    // objects with zero or one member pass trivially.
    for (std::size_t i = 1; i < members.size(); ++i) EXPECT_LT(members[i - 1].key, members[i].key) << where;
    if (const json::Value* ref = v.find("$ref")) {
        const std::string prefix = "#/$defs/";
        // An ASSERT inside a void helper returns from this call only: a bad `$ref` skips the
        // lookup and the recursion below for this object, while the calling test keeps running and
        // still counts the failure.
        ASSERT_TRUE(ref->is_string() && ref->as_string().starts_with(prefix)) << where;
        // References are resolved against the root's `$defs` only, so a definition nested anywhere
        // else does not satisfy a `$ref`.
        const json::Value* defs = root.find("$defs");
        // The prefix is stripped before the lookup, e.g. `#/$defs/McpRegistryTestSample` becomes
        // `McpRegistryTestSample`, which must be a member of the root `$defs`.
        EXPECT_TRUE(defs && defs->find(ref->as_string().substr(prefix.size())))
            << where << " " << ref->as_string();
    }
    // The path grows by one key per level, e.g. `registry_test/properties/samples/items`, so each
    // failure names where it occurred.
    for (const json::Member& m : members) check_schema(m.value, root, where + "/" + m.key);
}

TEST(Catalogue, RecordsFollowTheRenderingRules) {
    auto records = tool_records();
    ASSERT_EQ(records.size(), kToolCount);
    // Names are collected in a set; comparing its size with `kToolCount` at the end catches any
    // two records that share a name.
    std::set<std::string_view> names;
    for (const ToolRecord& record : records) {
        names.insert(record.name);
        EXPECT_FALSE(record.description.empty()) << record.name;
        const json::Value& schema = *record.input_schema;
        check_schema(schema, schema, std::string(record.name));
        EXPECT_EQ(schema.find("type")->as_string(), "object");
        // Only schemas that carry `$schema` must name the shared dialect and an `Mcp` title; the
        // bare argument-less schemas have neither and skip both checks.
        if (schema.find("$schema")) {
            EXPECT_EQ(schema.find("$schema")->as_string(), kSchemaDialect);
            EXPECT_TRUE(schema.find("title")->as_string().starts_with("Mcp")) << record.name;
        }
        json::Writer writer;
        // Each record is written and parsed back, and the parsed object must hold exactly three
        // keys in the order name, description, inputSchema, the order the writer emits them.
        write_tool_record(writer, record);
        auto written = json::parse(writer.text());
        ASSERT_TRUE(written);
        ASSERT_EQ(written->as_object().size(), 3u) << record.name;
        EXPECT_EQ(written->as_object()[0].key, "name");
        EXPECT_EQ(written->as_object()[1].key, "description");
        EXPECT_EQ(written->as_object()[2].key, "inputSchema");
    }
    EXPECT_EQ(names.size(), kToolCount);
}

TEST(Catalogue, RowsFollowRouterOrderAndAreAllImplemented) {
    auto rows = tool_catalog();
    ASSERT_EQ(rows.size(), kToolCount);
    EXPECT_EQ(rows.front().name, "system_discover");
    EXPECT_EQ(rows[4].name, "command_start_combed");
    EXPECT_EQ(rows[19].name, "registry_list_active");
    EXPECT_EQ(rows.back().name, "subscription_seek");
    // Row `i` must be the tool whose enum value is `i`, so the enumerators run from zero in
    // catalogue order, and `tool_name` and `tool_by_name` must invert each other for every row.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_FALSE(rows[i].not_implemented) << rows[i].name;
        EXPECT_EQ(rows[i].name, tool_name(static_cast<Tool>(i)));
        EXPECT_EQ(tool_by_name(rows[i].name), static_cast<Tool>(i));
    }
    // A name absent from the catalogue must yield `nullopt` rather than some default tool.
    EXPECT_EQ(tool_by_name("audit_since"), std::nullopt);
    // Three tools carry their record's description as their summary.
    for (Tool tool : {Tool::command_output_tail, Tool::file_watch_list, Tool::pty_command_stop})
        EXPECT_EQ(rows[static_cast<std::size_t>(tool)].summary, tool_record(tool).description);
}

TEST(Catalogue, OnlyRequestsThatDoNoHarmTwiceMayBeResent) {
    // A written request goes again after a transport failure only when running it twice is harmless:
    // never a start, stop, change, cursor commit or shutdown.
    const std::set<std::string_view> resendable = {"system_discover",      "health",
                                                   "policy_status",        "command_status",
                                                   "command_output_tail",  "bucket_events_since",
                                                   "bucket_wait",          "bucket_summary",
                                                   "event_context",        "registry_search",
                                                   "registry_get",         "registry_test",
                                                   "registry_list_active", "file_read_window",
                                                   "file_search",          "file_watch_list",
                                                   "pty_command_list",     "runtime_state",
                                                   "probe_list",           "probe_status",
                                                   "subscription_list"};
    // The flag must match membership in both directions: each listed tool must be marked
    // resend-safe, and each tool not listed, such as any start, stop or commit, must not be.
    for (const ToolRow& row : tool_catalog()) {
        EXPECT_EQ(row.resend_safe, resendable.contains(row.name)) << row.name;
    }
}

}  // namespace
}  // namespace cw::mcp::tools
