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
    return R"({"id":"kw-)" + keyword +
           R"(","version":1,"kind":"keyword","status":"active","severity":"high",)"
           R"("event_kind":")" +
           keyword +
           R"(","stream":null,"description":null,"pattern":null,)"
           R"("keywords":[")" +
           keyword + R"("],"captures":[],"summary_template":"${line}","rate_limit_per_min":null})";
}

TEST(LiteralScan, KeywordsInTheLastBytesOfAReadAreFound) {
    Sandbox sandbox;
    Daemon daemon(sandbox, {"start"});
    const std::string socket = sandbox.socket();
    ASSERT_TRUE(wait_for_health(socket)) << sandbox.log_text();
    const std::string rules = "[" + keyword_rule("error") + "," + keyword_rule("warning") + "]";

    // Each command writes its output at once, so it arrives as one read. A line of build output holds
    // the error `before` bytes into the read and `after` bytes before its end; the compiler's three
    // lines put it last behind a warning.
    struct Layout {
        std::string output;
        std::string bucket;
    };
    const auto filled = [](std::size_t size) {
        std::string text;
        while (text.size() < size) text += "compiling module ";
        text.resize(size);
        return text;
    };
    std::vector<Layout> layouts;
    for (const std::size_t before : {0, 30, 62, 63, 64, 65, 90, 127, 128, 129, 200, 255, 256, 300}) {
        for (const std::size_t after : {0, 3, 9, 17, 27, 40})
            layouts.push_back({filled(before) + "error" + filled(after), {}});
    }
    for (std::size_t pad = 0; pad < 64; pad += 9) {
        layouts.push_back({"src/" + std::string(pad, 'm') + ".c: In function main:\n" +
                               "src/main.c:12:5: warning: unused variable x\n" +
                               "src/main.c:14:9: error: y undeclared",
                           {}});
    }
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        auto& layout = layouts[i];
        const auto text = sandbox.root() / ("output" + std::to_string(i));
        std::ofstream(text) << layout.output << "\n";
        const auto script = sandbox.root() / ("build" + std::to_string(i));
        std::ofstream(script) << "#!/bin/sh\nexec cat '" << text.string() << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        const std::string started = call(socket, "command_start_combed",
                                         R"({"argv":[")" + script.string() + R"("],"rules":)" + rules + "}");
        layout.bucket = capture(started, R"re("bucket_id":"(bkt_[0-9a-f]{32})")re");
        ASSERT_FALSE(layout.bucket.empty()) << started;
    }
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.output);
        // The exit event comes after every line's event (a guard against a hang, not a timing check).
        std::string events;
        for (int i = 0; i < 1200 && events.find(R"("kind":"command_exited")") == std::string::npos; ++i) {
            if (i > 0) std::this_thread::sleep_for(25ms);
            events =
                call(socket, "bucket_events_since", R"({"bucket_id":")" + layout.bucket + R"(","cursor":0})");
        }
        ASSERT_NE(events.find(R"("kind":"command_exited")"), std::string::npos) << events;
        const bool warned = layout.output.find("warning") != std::string::npos;
        EXPECT_EQ(count_of(events, R"("kind":"warning")"), warned ? 1u : 0u) << events;
        EXPECT_EQ(count_of(events, R"("kind":"error")"), 1u) << events;
    }
}

}  // namespace
}  // namespace cw::e2e
