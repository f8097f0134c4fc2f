// Keywords found by the real daemon wherever they fall in a read of command output: the last bytes of a
// read past its first 64, where a SIMD engine's tail handling lives, included.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/daemon_process.h"

namespace cw::e2e {
namespace {

using namespace std::chrono_literals;

std::string keyword_rule(const std::string& keyword) {
    return R"({"id":"kw-)" + keyword + R"(","version":1,"kind":"keyword","status":"active","severity":"high",)"
           R"("event_kind":")" + keyword + R"(","stream":null,"description":null,"pattern":null,)"
           R"("keywords":[")" + keyword + R"("],"captures":[],"summary_template":"${line}","rate_limit_per_min":null})";
}

TEST(LiteralScan, KeywordsInTheLastBytesOfAReadAreFound) {
    Sandbox sandbox;
    Daemon daemon(sandbox, {"start"});
    const std::string socket = sandbox.socket();
    ASSERT_TRUE(wait_for_health(socket)) << sandbox.log_text();
    const std::string rules = "[" + keyword_rule("error") + "," + keyword_rule("warning") + "]";

    // Three lines of a compiler's output written at once, so they arrive as one read; the first line's
    // length moves the error further into the read, its end a few bytes before the read's end.
    struct Layout {
        std::size_t pad;
        std::string bucket;
    };
    std::vector<Layout> layouts;
    for (std::size_t pad = 0; pad < 64; pad += 3) layouts.push_back({pad, {}});
    for (auto& layout : layouts) {
        const auto script = sandbox.root() / ("compile" + std::to_string(layout.pad));
        std::ofstream(script) << "#!/bin/sh\nexec printf '%s\\n' "
                              << "'src/" << std::string(layout.pad, 'm') << ".c: In function main:' "
                              << "'src/main.c:12:5: warning: unused variable x' "
                              << "'src/main.c:14:9: error: y undeclared'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        const std::string started = call(socket, "command_start_combed",
                                         R"({"argv":[")" + script.string() + R"("],"rules":)" + rules + "}");
        layout.bucket = capture(started, R"re("bucket_id":"(bkt_[0-9a-f]{32})")re");
        ASSERT_FALSE(layout.bucket.empty()) << started;
    }
    for (const auto& layout : layouts) {
        SCOPED_TRACE("first line padded by " + std::to_string(layout.pad));
        // The exit event comes after every line's event (a guard against a hang, not a timing check).
        std::string events;
        for (int i = 0; i < 1200 && events.find(R"("kind":"command_exited")") == std::string::npos; ++i) {
            if (i > 0) std::this_thread::sleep_for(25ms);
            events = call(socket, "bucket_events_since", R"({"bucket_id":")" + layout.bucket + R"(","cursor":0})");
        }
        ASSERT_NE(events.find(R"("kind":"command_exited")"), std::string::npos) << events;
        EXPECT_EQ(count_of(events, R"("kind":"warning")"), 1u) << events;
        EXPECT_EQ(count_of(events, R"("kind":"error")"), 1u) << events;
    }
}

}  // namespace
}  // namespace cw::e2e
