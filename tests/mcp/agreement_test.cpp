// The agreement table (agreement.json) against the readers: every case's verdict and text, and for an
// accepted record the daemon request it becomes or the conversion's refusal. The schema half of the
// same table runs under Ajv in tests/e2e.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "ipc/request_envelope.h"
#include "json/reader.h"
#include "mcp/tools/catalogue.h"
#include "test_files.h"

namespace cw::mcp::tools {
namespace {

std::string text_of(const json::Value& c, std::string_view key) {
    const json::Value* v = c.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
}

/// A command the call gives no `cwd` runs in the adapter's own directory, which the adapter sends: the
/// table's requests leave it out, as the call does.
void fill_adapter_directory(ipc::IpcRequest& request) {
    auto fill = [](std::optional<std::filesystem::path>& cwd) {
        if (!cwd) cwd = std::filesystem::current_path();
    };
    if (request.method() == ipc::Method::command_start_combed) {
        fill(request.params<ipc::Method::command_start_combed>().cwd);
    } else if (request.method() == ipc::Method::pty_command_start) {
        fill(request.params<ipc::Method::pty_command_start>().cwd);
    }
}

TEST(Agreement, ReadersGiveTheTableVerdicts) {
    auto doc = json::parse(testing::read_file("agreement.json"));
    ASSERT_TRUE(doc) << doc.error().message;
    const json::Value* cases = doc->find("cases");
    ASSERT_TRUE(cases && cases->is_array());
    EXPECT_GT(cases->as_array().size(), 200u);

    for (const json::Value& c : cases->as_array()) {
        std::string label = text_of(c, "tool") + ": " + text_of(c, "case");
        SCOPED_TRACE(label);
        auto tool = tool_by_name(text_of(c, "tool"));
        ASSERT_TRUE(tool);

        std::optional<json::Value> arguments;
        if (c.find("arguments_text")) {
            auto parsed = json::parse(text_of(c, "arguments_text"));
            ASSERT_TRUE(parsed);
            arguments = std::move(*parsed);
        } else if (const json::Value* given = c.find("arguments")) {
            arguments = *given;
        }

        auto record = read_tool_arguments(*tool, arguments ? &*arguments : nullptr);
        std::string reader = text_of(c, "reader");
        if (!record) {
            EXPECT_EQ(record.error().message, reader);
            EXPECT_EQ(record.error().code, error_code::invalid_params);
            EXPECT_FALSE(record.error().data);
            continue;
        }
        ASSERT_EQ(reader, "ok");

        auto request = tool_request(*tool, std::move(*record));
        if (c.find("refusal")) {
            ASSERT_FALSE(request) << "a request was built";
            EXPECT_EQ(request.error().message, text_of(c, "refusal"));
            EXPECT_EQ(request.error().code, error_code::invalid_params);
            EXPECT_FALSE(request.error().data);
            continue;
        }
        ASSERT_TRUE(request) << request.error().message;
        if (c.find("request")) {
            // Compared as the daemon reads it, so the table does not depend on how the writer spells
            // an unset member.
            auto expected = ipc::RequestEnvelope::decode(R"({"correlation_id":0,"request":)" +
                                                         text_of(c, "request") + "}");
            ASSERT_TRUE(expected) << expected.error().message;
            fill_adapter_directory(expected->request);
            auto written = ipc::RequestEnvelope::encode(0, *request);
            ASSERT_TRUE(written);
            EXPECT_EQ(request->name(), expected->request.name());
            EXPECT_TRUE(expected->request == *request) << *written;
        }
    }
}

}  // namespace
}  // namespace cw::mcp::tools
