// What the method rows decide beyond the records: which requests a client may send again, and the
// names the decoders put in their messages.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ipc/request_envelope.h"
#include "ipc/result.h"
#include "json/reader.h"

namespace cw::ipc {
namespace {

TEST(MethodRows, OnlyRequestsThatActOnceAreNeverResent) {
    // Each of these starts, stops, changes, moves a cursor or shuts down: sent twice, it acts twice.
    const std::set<Method> once = {
        Method::self_check,        Method::command_start_combed,    Method::registry_upsert,
        Method::registry_activate, Method::registry_import_pack,    Method::registry_deactivate,
        Method::file_watch_start,  Method::file_watch_stop,         Method::pty_command_start,
        Method::pty_command_stop,  Method::pty_command_write_stdin, Method::subscription_open,
        Method::subscription_pull, Method::subscription_close,      Method::subscription_seek,
        Method::shutdown,
    };
    for (std::size_t i = 0; i < kMethodCount; ++i) {
        const auto method = static_cast<Method>(i);
        EXPECT_EQ(is_resend_safe(method), !once.contains(method)) << method_name(method);
    }
}

TEST(MethodRows, MessagesNameMethodsAndRepliesInCamelCase) {
    struct Case {
        std::string_view method;
        std::string_view name;
    };
    // A method without a record refuses one, naming itself.
    for (const Case c : std::initializer_list<Case>{{"system_discover", "SystemDiscover"},
                                                    {"policy_status", "PolicyStatus"},
                                                    {"self_check", "SelfCheck"},
                                                    {"file_watch_list", "FileWatchList"},
                                                    {"pty_command_list", "PtyCommandList"}}) {
        const std::string payload =
            R"({"correlation_id":1,"request":{"method":")" + std::string(c.method) + R"(","params":[]}})";
        auto read = RequestEnvelope::decode(payload);
        ASSERT_FALSE(read) << c.method;
        EXPECT_NE(read.error().message.find("expected unit variant IpcRequest::" + std::string(c.name)),
                  std::string::npos)
            << read.error().message;
    }
    // A reply in the array form that lacks its fields names its variant.
    for (const Case c : std::initializer_list<Case>{{"probe_status", "ProbeStatus"},
                                                    {"pty_command_write_stdin", "PtyCommandWriteStdin"},
                                                    {"shutdown_ack", "ShutdownAck"}}) {
        auto value = json::parse(R"([")" + std::string(c.method) + R"("])");
        ASSERT_TRUE(value);
        auto read = read_response(*value);
        ASSERT_FALSE(read) << c.method;
        EXPECT_NE(read.error().message.find("IpcResponse::" + std::string(c.name)), std::string::npos)
            << read.error().message;
    }
}

}  // namespace
}  // namespace cw::ipc
