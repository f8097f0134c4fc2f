// run_and_watch against a scripted daemon: the bounds, the cycle of status and wait requests, which
// events become signals, when the loop stops, and that a later failure drops what was collected.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/tool_fake_daemon.h"
#include "mcp/tools/run_and_watch.h"

namespace cw::mcp {
namespace {

using test::FakeAdapter;
using tools::RunWatchBounds;

// Scripted reply to `command_start_combed`. Its job, bucket and probe ids recur in every status
// and event below, and its cursor 0 is where the first wait must read from.
constexpr std::string_view kStart =
    R"({"method":"command_start_combed","job_id":"job_0190a1b2c3d4e5f60718293a4b5c6d7e",)"
    R"("bucket_id":"bkt_0190a1b2c3d4e5f60718293a4b5c6d7f","probe_id":"prb_0190a1b2c3d4e5f60718293a4b5c6d80",)"
    R"("cursor":0})";

// Builds a `command_status` reply. `state` is put inside quotes, while `exit_code` and `receipt`
// are inserted as raw JSON and default to `null`.
std::string status(std::string_view state, std::string_view exit_code = "null",
                   std::string_view receipt = "null") {
    return std::string(R"({"method":"command_status","job_id":"job_0190a1b2c3d4e5f60718293a4b5c6d7e",)"
                       R"("bucket_id":"bkt_0190a1b2c3d4e5f60718293a4b5c6d7f",)"
                       R"("probe_id":"prb_0190a1b2c3d4e5f60718293a4b5c6d80","state":")") +
           std::string(state) +
           R"(","frames_total":1,"frames_stdout":1,"frames_stderr":0,"bytes_total":5,"events_emitted":0,)"
           R"("frames_suppressed":0,"frames_suppressed_progress":0,"frames_suppressed_dedupe":0,"exit_code":)" +
           std::string(exit_code) + R"(,"signal":null,"duration_ms":null,"receipt":)" + std::string(receipt) +
           "}";
}

// Builds one event whose id ends in two hex digits of `seq` and whose summary is `s` followed by
// the seq. Only events built with `with_rule` carry a `rule` member, and the tests expect only
// those to become signals.
std::string event(std::uint64_t seq, bool with_rule) {
    std::string e = R"({"event_id":"evt_0190a1b2c3d4e5f60718293a4b5c6d)" + fmt::format("{:02x}", seq) +
                    R"(","bucket_id":"bkt_0190a1b2c3d4e5f60718293a4b5c6d7f","seq":)" + std::to_string(seq) +
                    R"(,"timestamp":"2026-01-01T00:00:00Z","severity":"high","kind":"compile_error",)"
                    R"("summary":"s)" +
                    std::to_string(seq) + R"(",)";
    if (with_rule) e += R"("rule":{"id":"rul_0190a1b2c3d4e5f60718293a4b5c6d7e","version":1},)";
    e += R"("source":{"probe_id":"prb_0190a1b2c3d4e5f60718293a4b5c6d80","source_type":"process",)"
         R"("stream":"stderr"},"captures":{"file":"a.c","line":"3"}})";
    return e;
}

// Builds a `bucket_wait` reply holding `next_cursor` and the events joined by commas; `cursor_in`
// is always 0 here.
std::string wait(std::uint64_t next_cursor, std::vector<std::string> events) {
    std::string joined;
    for (const auto& e : events) joined += (joined.empty() ? "" : ",") + e;
    return R"({"method":"bucket_wait","bucket_id":"bkt_0190a1b2c3d4e5f60718293a4b5c6d7f","cursor_in":0,)"
           R"("next_cursor":)" +
           std::to_string(next_cursor) + R"(,"heartbeat":false,"dropped_count":0,"events":[)" + joined + "]}";
}

// Parses the tool's success text into JSON. A failed call is recorded as a non-fatal failure.
json::Value result_of(const Answer& outcome) {
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().message);
    return outcome ? json::parse(*outcome).value() : json::Value();
}

// Reads the `bucket_wait` parameters from a request the tool sent.
const ipc::BucketWaitParams& wait_params(const ipc::IpcRequest& request) {
    return request.params<ipc::Method::bucket_wait>();
}

// The defaults are 5000 ms, 50 signals and 5 cycles. 120000 and 9999 clamp to 60000 and 500. Zero
// values are kept but still give one cycle. Every row fits cycles = budget / 1000 rounded up, with
// a minimum of 1, so 1001 gives 2.
TEST(RunAndWatch, BoundsClampWithoutRaising) {
    struct Case {
        std::optional<std::uint64_t> wait_ms, max_signals;
        std::uint64_t budget, cap, cycles;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt, 5000, 50, 5},
                                           {120000, 9999, 60000, 500, 60},
                                           {0, 0, 0, 0, 1},
                                           {1500, 3, 1500, 3, 2},
                                           {1001, 1, 1001, 1, 2}}) {
        auto b = RunWatchBounds::from(c.wait_ms, c.max_signals);
        EXPECT_EQ(b.wait_budget_ms, c.budget);
        EXPECT_EQ(b.signal_cap, c.cap);
        EXPECT_EQ(b.cycles_allowed, c.cycles);
    }
}

// Each cycle sends a status, then a wait, so the request count is 1 + 2 × cycles and the waits sit
// at even indices from 2. A budget of 0 or 999 still sends a 1000 ms wait; with 400 ms per
// exchange, 1500 allows two cycles.
TEST(RunAndWatch, EachWaitOfARunningJobIsAWholeSecondWhateverTheBudget) {
    struct Case {
        std::string wait_ms;
        std::size_t cycles;
    };
    for (const Case& c : std::vector<Case>{{"0", 1}, {"1", 1}, {"999", 1}, {"1500", 2}}) {
        SCOPED_TRACE("wait_ms " + c.wait_ms);
        FakeAdapter adapter;
        adapter.ms_per_exchange = 400;  // the clock moves on, as a real exchange would
        adapter.script_reply(kStart);
        for (std::size_t i = 0; i < c.cycles; ++i) {
            adapter.script_reply(status("running"));
            adapter.script_reply(wait(0, {}));
        }
        auto result =
            result_of(adapter.call("run_and_watch", R"({"argv":["x"],"wait_ms":)" + c.wait_ms + "}"));
        EXPECT_TRUE(result.find("wait_exhausted")->as_bool());
        const auto& sent = adapter.sent();
        ASSERT_EQ(sent.size(), 1 + 2 * c.cycles);
        for (std::size_t i = 2; i < sent.size(); i += 2) EXPECT_EQ(wait_params(sent[i]).timeout_ms, 1000u);
    }
}

// Trace: the first wait reads at cursor 0 with limit 50 and returns events 1 to 3, of which two
// carry rules. The job has then exited, so the drain asks at cursor 3 with limit 48 (50 minus the
// 2 signals kept). Event 4 becomes the third signal, and the empty page at cursor 4 marks the call
// complete.
TEST(RunAndWatch, CollectsRuleSignalsUntilTheJobExits) {
    FakeAdapter adapter;
    adapter.script_reply(kStart);
    adapter.script_reply(status("running"));
    adapter.script_reply(wait(3, {event(1, true), event(2, false), event(3, true)}));
    adapter.script_reply(status(
        "exited", "1", R"({"exit_code":1,"lines_suppressed":0,"tail":["x"],"tail_incomplete":false})"));
    adapter.script_reply(wait(4, {event(4, true)}));
    adapter.script_reply(wait(4, {}));
    auto result = result_of(adapter.call("run_and_watch", R"({"argv":["cc","a.c"],"wait_ms":10000})"));

    EXPECT_TRUE(result.find("complete")->as_bool());
    EXPECT_FALSE(result.find("wait_exhausted")->as_bool());
    EXPECT_EQ(result.find("state")->as_string(), "exited");
    EXPECT_EQ(result.find("exit_code")->as_unsigned(), 1u);
    EXPECT_TRUE(result.find("receipt")->is_null()) << "signals were collected";
    EXPECT_EQ(result.find("signal_count")->as_unsigned(), 3u);
    const auto& signals = result.find("signals")->as_array();
    ASSERT_EQ(signals.size(), 3u);
    EXPECT_EQ(signals[0].find("summary")->as_string(), "s1");
    EXPECT_EQ(signals[2].find("summary")->as_string(), "s4");
    EXPECT_EQ(json::to_text(*signals[0].find("captures")), R"({"file":"a.c","line":"3"})");

    const auto& sent = adapter.sent();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0].method(), ipc::Method::command_start_combed);
    // No tag was given in the arguments, so none is sent with the start.
    EXPECT_FALSE(sent[0].params<ipc::Method::command_start_combed>().tag.has_value());
    EXPECT_EQ(wait_params(sent[2]).cursor, 0u);
    EXPECT_EQ(wait_params(sent[2]).limit, 50u);
    EXPECT_EQ(wait_params(sent[2]).timeout_ms, 1000u);
    EXPECT_EQ(wait_params(sent[4]).cursor, 3u);
    EXPECT_EQ(wait_params(sent[4]).limit, 48u);
    EXPECT_EQ(wait_params(sent[4]).timeout_ms, 0u) << "a finished job gets a final drain";
    EXPECT_EQ(wait_params(sent[5]).cursor, 4u);
    EXPECT_EQ(wait_params(sent[5]).timeout_ms, 0u) << "to its first empty page";
}

TEST(RunAndWatch, AFinishedJobIsDrainedPageAfterPageAndCompleteOnlyWhenNothingIsLeft) {
    const std::string exited = status("exited", "1");
    struct Case {
        std::string name;
        std::string max_signals;
        std::vector<std::string> pages;  // the waits' replies after the exited status
        std::uint64_t signals;
        bool complete;
        std::size_t waits;  // the waits sent
    };
    // Row one keeps events 1 to 4 and skips 5, which has no rule, then reads to the empty page.
    // Row two finds four signals but keeps three, so it stops uncomplete without another wait. In
    // rows three and four the cap of 2 is met at the end of a page, so one more page decides the
    // outcome: a ruleless event and then an empty page give complete, while a rule event gives
    // incomplete.
    const std::vector<Case> cases = {
        {"pages cut to fit the frame, read to the empty one",
         "50",
         {wait(2, {event(1, true), event(2, true)}), wait(4, {event(3, true), event(4, true)}),
          wait(5, {event(5, false)}), wait(5, {})},
         4,
         true,
         4},
        {"a signal the cap leaves behind",
         "3",
         {wait(2, {event(1, true), event(2, true)}), wait(4, {event(3, true), event(4, true)})},
         3,
         false,
         2},
        {"the cap reached at a page's end: one more page tells whether anything is left",
         "2",
         {wait(2, {event(1, true), event(2, true)}), wait(3, {event(3, false)}), wait(3, {})},
         2,
         true,
         3},
        {"the cap reached at a page's end with a signal behind it",
         "2",
         {wait(2, {event(1, true), event(2, true)}), wait(3, {event(3, true)})},
         2,
         false,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAdapter adapter;
        adapter.script_reply(kStart);
        adapter.script_reply(exited);
        for (const auto& page : c.pages) adapter.script_reply(page);
        auto result = result_of(adapter.call(
            "run_and_watch", R"({"argv":["x"],"wait_ms":10000,"max_signals":)" + c.max_signals + "}"));
        EXPECT_EQ(result.find("signal_count")->as_unsigned(), c.signals);
        EXPECT_EQ(result.find("complete")->as_bool(), c.complete);
        EXPECT_EQ(result.find("wait_exhausted")->as_bool(), !c.complete);
        EXPECT_EQ(result.find("state")->as_string(), "exited");
        const auto& sent = adapter.sent();
        ASSERT_EQ(sent.size(), 2 + c.waits);
        // The first wait starts at the start's cursor 0. Each later wait must resume at the
        // `next_cursor` of the page before it.
        std::uint64_t cursor = 0;
        for (std::size_t i = 2; i < sent.size(); ++i) {
            ASSERT_EQ(sent[i].method(), ipc::Method::bucket_wait);
            EXPECT_EQ(wait_params(sent[i]).timeout_ms, 0u);
            EXPECT_EQ(wait_params(sent[i]).cursor, cursor);
            cursor = json::parse(c.pages[i - 2]).value().find("next_cursor")->as_unsigned();
        }
    }
}

// No event carries a rule, so no signal is collected and the receipt is passed through. The
// expected text has its keys in alphabetical order. Without `wait_ms`, the finished job is still
// drained to its empty page: start, status and two waits make 4 requests.
TEST(RunAndWatch, QuietExitCarriesTheReceiptAndKeysInOrder) {
    FakeAdapter adapter;
    adapter.script_reply(kStart);
    adapter.script_reply(
        status("exited", "0", R"({"exit_code":0,"lines_suppressed":2,"tail":[],"tail_incomplete":false})"));
    adapter.script_reply(wait(1, {event(1, false)}));
    adapter.script_reply(wait(1, {}));
    auto outcome = adapter.call("run_and_watch", R"({"argv":["true"]})");
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(
        *outcome,
        R"({"bucket_id":"bkt_0190a1b2c3d4e5f60718293a4b5c6d7f","complete":true,"exit_code":0,)"
        R"("job_id":"job_0190a1b2c3d4e5f60718293a4b5c6d7e","receipt":{"exit_code":0,"lines_suppressed":2,)"
        R"("tail":[],"tail_incomplete":false},"signal_count":0,"signals":[],"state":"exited",)"
        R"("wait_exhausted":false})");
    EXPECT_EQ(adapter.sent().size(), 4u);
}

TEST(RunAndWatch, StopsAtTheCapTheCyclesOrTheWallBudget) {
    {
        // Three rule events against a cap of 2 end the call after the first wait, with only two
        // signals kept.
        SCOPED_TRACE("cap reached while running");
        FakeAdapter adapter;
        adapter.script_reply(kStart);
        adapter.script_reply(status("running"));
        adapter.script_reply(wait(3, {event(1, true), event(2, true), event(3, true)}));
        auto result = result_of(adapter.call("run_and_watch", R"({"argv":["x"],"max_signals":2})"));
        EXPECT_EQ(result.find("signal_count")->as_unsigned(), 2u);
        EXPECT_TRUE(result.find("wait_exhausted")->as_bool());
        EXPECT_EQ(adapter.sent().size(), 3u);
    }
    {
        // A cap of 0 still runs one cycle, but the wait asks for a limit of 1.
        SCOPED_TRACE("max_signals 0: one cycle asking for one event, nothing kept");
        FakeAdapter adapter;
        adapter.script_reply(kStart);
        adapter.script_reply(status("running"));
        adapter.script_reply(wait(1, {event(1, true)}));
        auto result = result_of(adapter.call("run_and_watch", R"({"argv":["x"],"max_signals":0})"));
        EXPECT_EQ(result.find("signal_count")->as_unsigned(), 0u);
        EXPECT_EQ(wait_params(adapter.sent()[2]).limit, 1u);
        EXPECT_EQ(adapter.sent().size(), 3u);
    }
    {
        SCOPED_TRACE("cycles run out: wait_ms 1500 gives two");
        FakeAdapter adapter;
        adapter.script_reply(kStart);
        for (int i = 0; i < 2; ++i) {
            adapter.script_reply(status("running"));
            adapter.script_reply(wait(0, {}));
        }
        auto result = result_of(adapter.call("run_and_watch", R"({"argv":["sleep","120"],"wait_ms":1500})"));
        EXPECT_EQ(result.find("state")->as_string(), "running");
        EXPECT_FALSE(result.find("complete")->as_bool());
        EXPECT_TRUE(result.find("wait_exhausted")->as_bool());
        EXPECT_EQ(adapter.sent().size(), 5u);
    }
    {
        // At 700 ms for each status and each wait, the 60 s budget runs out in fewer than 60
        // rounds, and no wait asks for more than 1000 ms.
        SCOPED_TRACE("a 60 s wait ends by 54 s of wall time: no cycle starts that could wait past it");
        FakeAdapter adapter;
        adapter.ms_per_exchange = 700;  // each status and each wait takes 0.7 s
        adapter.script_reply(kStart);
        for (int i = 0; i < 60; ++i) {
            adapter.script_reply(status("running"));
            adapter.script_reply(wait(0, {}));
        }
        auto result = result_of(adapter.call("run_and_watch", R"({"argv":["sleep","120"],"wait_ms":60000})"));
        EXPECT_TRUE(result.find("wait_exhausted")->as_bool());
        const std::uint64_t rounds = (adapter.sent().size() - 1) / 2;
        EXPECT_LT(rounds, 60u);
        EXPECT_LE(adapter.clock_ms - 1000 - 700, 54000u + 700u);
        for (std::size_t i = 2; i < adapter.sent().size(); i += 2) {
            EXPECT_LE(*wait_params(adapter.sent()[i]).timeout_ms, 1000u);
        }
    }
}

// A failure after signals were gathered returns only the error. A refused start is reported as
// -32602 and nothing more is sent. A status reply where a wait was expected gives
// `kMismatchMessage`. Passing both rule forms is refused before any request.
TEST(RunAndWatch, FailuresEndTheCallAndDropWhatWasCollected) {
    {
        SCOPED_TRACE("status fails in the third cycle");
        FakeAdapter adapter;
        adapter.script_reply(kStart);
        adapter.script_reply(status("running"));
        adapter.script_reply(wait(1, {event(1, true)}));
        adapter.script_reply(status("running"));
        adapter.script_reply(wait(2, {event(2, true)}));
        // The sixth scripted reply answers the third status request, after two cycles that each
        // found a rule event.
        adapter.script_result(test::refusal(ipc::IpcErrorCode::UnknownJob, "unknown job"));
        auto outcome = adapter.call("run_and_watch", R"({"argv":["x"]})");
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().message, "daemon ipc error [UnknownJob]: unknown job");
    }
    {
        SCOPED_TRACE("start refused: no cycle");
        FakeAdapter adapter;
        adapter.script_result(test::refusal(ipc::IpcErrorCode::PolicyDenied, "denied"));
        auto outcome = adapter.call("run_and_watch", R"({"argv":["x"]})");
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().code, -32602);
        EXPECT_EQ(adapter.sent().size(), 1u);
    }
    {
        SCOPED_TRACE("a wait answered by another method");
        FakeAdapter adapter;
        adapter.script_reply(kStart);
        adapter.script_reply(status("running"));
        adapter.script_reply(status("running"));
        auto outcome = adapter.call("run_and_watch", R"({"argv":["x"]})");
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().message, tools::kMismatchMessage);
    }
    {
        SCOPED_TRACE("rules and rules_json together: refused before anything is sent");
        FakeAdapter adapter;
        auto outcome = adapter.call(
            "run_and_watch",
            R"({"argv":["x"],"rules":[{"id":"a","kind":"keyword","keywords":["e"]}],"rules_json":"[]"})");
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().code, -32602);
        EXPECT_TRUE(adapter.sent().empty());
    }
}

// The default adapter never notifies. `loud` gets one notification, for the first pull, which has
// two events. The empty pull and the refused pull add none.
TEST(SubscriptionPull, AnnouncesNewEventsBeforeItsResultOnlyWhenAsked) {
    const std::string pull =
        R"({"method":"subscription_pull","events":[)" +
        fmt::format(R"({{"bucket_id":"bkt_0190a1b2c3d4e5f60718293a4b5c6d7f","seq":1,"event":{}}})",
                    event(1, true)) +
        "," +
        fmt::format(R"({{"bucket_id":"bkt_0190a1b2c3d4e5f60718293a4b5c6d7f","seq":2,"event":{}}})",
                    event(2, true)) +
        R"(],"liveness":[{"bucket_id":"bkt_0190a1b2c3d4e5f60718293a4b5c6d7f","liveness":{"state":"running"}}],)"
        R"("lagged":false,"truncated":false})";
    std::string critical = pull;
    // `find` returns the first match only, so event 1 becomes critical while event 2 stays high,
    // and the notification reports `critical` as the maximum. 6 is the length of `"high"` with its
    // quotes.
    critical.replace(critical.find("\"high\""), 6, "\"critical\"");

    FakeAdapter quiet;
    quiet.script_reply(pull);
    ASSERT_TRUE(quiet.call("subscription_pull", R"({"sub_id":"s"})").has_value());
    EXPECT_TRUE(quiet.notifications.empty());

    FakeAdapter loud{
        supervisor::AlreadyRunning{supervisor::EndpointKind::windows_pipe("cw-test"), std::nullopt}, true};
    loud.script_reply(critical);
    loud.script_reply(
        R"({"method":"subscription_pull","events":[],"liveness":[],"lagged":false,"truncated":false})");
    loud.script_result(test::refusal(ipc::IpcErrorCode::UnknownSubscription, "unknown subscription"));
    auto first = loud.call("subscription_pull", R"({"sub_id":"s","max":0,"timeout_ms":100000})");
    ASSERT_TRUE(first.has_value());
    // The requested 100000 ms timeout is forwarded unchanged, even though the exchange deadline is
    // 12 seconds.
    EXPECT_EQ(loud.sent()[0].params<ipc::Method::subscription_pull>().timeout_ms, 100000u);
    EXPECT_EQ(loud.script->deadlines[0], std::chrono::seconds(12)) << "a pull gets the 12-second deadline";
    auto text = *first;
    EXPECT_TRUE(text.starts_with(R"({"events":[{"bucket_id":)")) << text;
    EXPECT_EQ(text.find("job_id\":\"job"), std::string::npos) << "absent job ids are left out";
    EXPECT_TRUE(loud.call("subscription_pull", R"({"sub_id":"s"})").has_value());
    EXPECT_FALSE(loud.call("subscription_pull", R"({"sub_id":"s"})").has_value());
    ASSERT_EQ(loud.notifications.size(), 1u);
    EXPECT_EQ(json::to_text(loud.notifications[0], {.sort_keys = true}),
              R"({"data":{"count":2,"lagged":false,"max_severity":"critical","subscription":"new_events"},)"
              R"("level":"info","logger":"cinderwick"})");
}

}  // namespace
}  // namespace cw::mcp
