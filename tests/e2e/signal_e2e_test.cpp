// What a command's lines become in its bucket, through the real daemon: repeats of an event the bucket has
// evicted, rule classes over text beyond ASCII, and the lines the scan before matching must let through.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/daemon_process.h"

namespace cw::e2e {
namespace {

using namespace std::chrono_literals;

std::string rule(const std::string& matcher, const std::string& id = "inline-0") {
    return R"({"id":")" + id + R"(","version":1,"status":"active","severity":"medium","event_kind":"hit",)" +
           matcher +
           R"(,"summary_template":"${line}","tags":[],"redact":[],"context_hint":{"before_lines":0,"after_lines":0},)"
           R"("examples":[]})";
}

struct Job {
    std::string job;
    std::string bucket;
};

Job start(const std::string& socket, const std::string& argv, const std::string& rules,
          const std::string& config) {
    const std::string started =
        call(socket, "command_start_combed",
             R"({"argv":)" + argv + R"(,"rules":[)" + rules + R"(],"bucket_config":)" + config + "}");
    Job job{capture(started, R"re("job_id":"(job_[0-9a-f]{32})")re"),
            capture(started, R"re("bucket_id":"(bkt_[0-9a-f]{32})")re")};
    EXPECT_FALSE(job.job.empty()) << started;
    return job;
}

bool exited(const std::string& socket, const Job& job) {
    for (int i = 0; i < 600; ++i) {
        const std::string status = call(socket, "command_status", R"({"job_id":")" + job.job + R"("})");
        if (status.find(R"("exit_code":null)") == std::string::npos &&
            status.find("exit_code") != std::string::npos)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// "<summary>x<count>" of every event of kind "hit" the bucket holds, oldest first.
std::vector<std::string> hits(const std::string& socket, const Job& job) {
    const std::string page =
        call(socket, "bucket_events_since", R"({"bucket_id":")" + job.bucket + R"(","cursor":0})");
    std::vector<std::string> out;
    const std::string opener = R"({"event_id":)";
    for (std::size_t at = page.find(opener); at != std::string::npos;) {
        const std::size_t next = page.find(opener, at + 1);
        const std::string event = page.substr(at, next == std::string::npos ? std::string::npos : next - at);
        at = next;
        if (event.find(R"("kind":"hit")") == std::string::npos) continue;
        const std::string count = capture(event, R"re("count":(\d+))re");
        out.push_back(capture(event, R"re("summary":"([^"]*)")re") + "x" + (count.empty() ? "1" : count));
    }
    return out;
}

TEST(Signals, ARepeatOfAnEventEvictedByCountIsStoredAgain) {
    Sandbox sandbox;
    Daemon daemon(sandbox, {"start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    const Job job = start(sandbox.socket(),
                          script_argv(sandbox, "errs", "for l in errA errB errC errA errA; do echo $l; done"),
                          rule(R"("kind":"keyword","keywords":["err"])"), R"({"max_events":2,"ttl":3600})");
    ASSERT_TRUE(exited(sandbox.socket(), job));
    // errC's event evicts errA's first one; errA's repeats live on in a new event, which the exit event
    // (evicting errC's) leaves in place.
    EXPECT_EQ(hits(sandbox.socket(), job), std::vector<std::string>{"errAx2"});
}

TEST(Signals, ARepeatOfAnEventEvictedByAgeIsStoredAgain) {
    Sandbox sandbox;
    Daemon daemon(sandbox, {"start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    // Each line waits for the test's go-ahead, so the test can let the first event age out between lines.
    const auto go = sandbox.root() / "go";
    const Job job = start(sandbox.socket(),
                          script_argv(sandbox, "warns",
                                      "for i in 1 2 3; do echo 'WARN disk almost full'; "
                                      "while [ ! -e '" +
                                          go.string() + "'$i ]; do sleep 0.05; done; done"),
                          rule(R"("kind":"keyword","keywords":["WARN"])"), R"({"max_events":100,"ttl":1})");
    for (int round = 1; round <= 2; ++round) {
        // The line is in: a wait sees its event (or its patch) arrive.
        for (int i = 0; i < 200 && hits(sandbox.socket(), job).size() != 1; ++i)
            std::this_thread::sleep_for(25ms);
        ASSERT_EQ(hits(sandbox.socket(), job).size(), 1u) << "round " << round;
        std::this_thread::sleep_for(2100ms);
        // A read past the ttl evicts it.
        EXPECT_TRUE(hits(sandbox.socket(), job).empty()) << "round " << round;
        std::ofstream(go.string() + std::to_string(round)) << "";
    }
    std::ofstream(go.string() + "3") << "";
    ASSERT_TRUE(exited(sandbox.socket(), job));
}

TEST(Signals, RegexClassesTakeLettersDigitsAndSpacesBeyondAscii) {
    Sandbox sandbox;
    Daemon daemon(sandbox, {"start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    const Job job =
        start(sandbox.socket(), script_argv(sandbox, "words", "printf 'caf\\303\\251\\nna\\303\\257ve x\\n'"),
              rule(R"("kind":"regex","pattern":"^(?P<w>\\w+)$","captures":["w"])"), "null");
    ASSERT_TRUE(exited(sandbox.socket(), job));
    EXPECT_EQ(hits(sandbox.socket(), job), std::vector<std::string>{"caf\xc3\xa9x1"});
}

TEST(Signals, APatternWithManyClassesIsTakenWhereItEntersAndMatchesBeyondAscii) {
    Sandbox sandbox;
    Daemon daemon(sandbox, {"start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    // Eight \w and seven \s: the rule fits the per-rule limit as written.
    const std::string matcher =
        R"("kind":"regex","pattern":"^(\\w+)\\s(\\w+)\\s(\\w+)\\s(\\w+)\\s(\\w+)\\s(\\w+)\\s(\\w+)\\s(\\w+)$","captures":[])";
    const std::string upserted =
        call(sandbox.socket(), "registry_upsert", R"({"definition":)" + rule(matcher) + "}");
    EXPECT_NE(upserted.find(R"("version":1)"), std::string::npos) << upserted;
    // Words with letters beyond ASCII, the last two parted by a no-break space.
    const Job job = start(sandbox.socket(),
                          script_argv(sandbox, "words",
                                      "printf 'caf\\303\\251 na\\303\\257ve \\303\\274ber stra\\303\\237e "
                                      "fa\\303\\247ade \\331\\243\\331\\244 two\\302\\240three\\n"
                                      "a b c d e f g\\n'"),
                          rule(matcher), "null");
    ASSERT_TRUE(exited(sandbox.socket(), job));
    EXPECT_EQ(hits(sandbox.socket(), job), std::vector<std::string>{"caf\xc3\xa9 na\xc3\xafve \xc3\xbc"
                                                                    "ber stra\xc3\x9f"
                                                                    "e fa\xc3\xa7"
                                                                    "ade \xd9\xa3\xd9\xa4 "
                                                                    "two\xc2\xa0three"
                                                                    "x1"});
}

// Rules whose syntax or case folding a prefilter could misread, each with lines it matches: every line
// a rule matches on its decoded text becomes an event.
TEST(Signals, EveryLineARuleMatchesIsAnEventWhateverTheSyntax) {
    Sandbox sandbox;
    Daemon daemon(sandbox, {"start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    const std::string kelvin =
        "\xe2\x84\xaa"
        "elvin";  // with U+212A KELVIN SIGN
    struct Case {
        std::string matcher;               // the rule's kind and pattern or keywords, as JSON members
        std::string printf_format;         // the command's output
        std::vector<std::string> matched;  // the lines that become events
    };
    const Case cases[] = {
        // A quoted "(" or "[" opens nothing: the alternation is at the top.
        {R"("kind":"regex","pattern":"^\\Q(\\E|[0-9]")", R"( 5\nx5\n(\n5\n)", {" 5", "x5", "(", "5"}},
        {R"("kind":"regex","pattern":"^\\Q[\\E|\\d")", R"( 5\n5\n)", {" 5", "5"}},
        // A repeated "^" that may be left out anchors nothing.
        {R"("kind":"regex","pattern":"^?\\d")", R"( 5\n)", {" 5"}},
        {R"("kind":"regex","pattern":"^*\\d")", R"( 5\n)", {" 5"}},
        {R"("kind":"regex","pattern":"^{0}\\d")", R"( 5\n)", {" 5"}},
        // Empty matches at the start of a line.
        {R"("kind":"regex","pattern":"^\\bx?")", R"(stop\nmake: all\n)", {"stop", "make: all"}},
        {R"("kind":"regex","pattern":"^\\b(?P<level>ERROR|WARN)?","captures":["level"])",
         R"(stop\nmake: all\n)",
         {"stop", "make: all"}},
        // Quoted text is text, a group opener included.
        {R"("kind":"regex","pattern":"\\Q(?<n>x)\\E")", R"((?<n>x)\n(?P<n>x)\n)", {"(?<n>x)"}},
        // Case folding that reaches beyond ASCII: KELVIN SIGN (U+212A) is k, LONG S (U+017F) is s.
        {R"("kind":"regex","pattern":"(?i)kelvin")", R"(\342\204\252elvin\n)", {kelvin}},
        {R"("kind":"regex","pattern":"\\x{212A}elvin")", R"(\342\204\252elvin\n)", {kelvin}},
        {R"("kind":"regex","pattern":"(?i)stop")", R"(\305\277top\n)", {"\xc5\xbftop"}},
        // An invalid byte reads as U+FFFD.
        {R"("kind":"keyword","keywords":["\ufffd"])",
         R"(a\377b\nab\n)",
         {"a\xef\xbf\xbd"
          "b"}},
        {R"("kind":"regex","pattern":"\\x{FFFD}")",
         R"(a\377b\nab\n)",
         {"a\xef\xbf\xbd"
          "b"}},
        {R"("kind":"regex","pattern":"a\\x{FFFD}b")",
         R"(a\377b\nab\n)",
         {"a\xef\xbf\xbd"
          "b"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.matcher);
        const Job job =
            start(sandbox.socket(),
                  script_argv(sandbox, "lines" + std::to_string(n++), "printf '" + c.printf_format + "'"),
                  rule(c.matcher), "null");
        ASSERT_TRUE(exited(sandbox.socket(), job));
        std::vector<std::string> expected;
        for (const auto& line : c.matched) expected.push_back(line + "x1");
        EXPECT_EQ(hits(sandbox.socket(), job), expected);
    }
}

// A keyword rule of another stream never hides a keyword of this one, even where the two overlap.
TEST(Signals, AKeywordOfAnotherStreamHidesNoMatch) {
    Sandbox sandbox;
    Daemon daemon(sandbox, {"start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    const Job job = start(sandbox.socket(), script_argv(sandbox, "abc", "echo abc"),
                          rule(R"("kind":"keyword","keywords":["ab"],"stream":"stderr")", "on-stderr") + "," +
                              rule(R"("kind":"keyword","keywords":["bc"],"stream":"stdout")", "on-stdout"),
                          "null");
    ASSERT_TRUE(exited(sandbox.socket(), job));
    const std::string page =
        call(sandbox.socket(), "bucket_events_since", R"({"bucket_id":")" + job.bucket + R"(","cursor":0})");
    EXPECT_EQ(count_of(page, R"("keyword":"bc")"), 1u) << page;
    EXPECT_EQ(count_of(page, R"("keyword":"ab")"), 0u) << page;
}

}  // namespace
}  // namespace cw::e2e
