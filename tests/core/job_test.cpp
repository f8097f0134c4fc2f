/*
 * Tests a table of launched commands that moves each job from Starting through Running to an end
 * state and builds the lifecycle event for that end. The fixture gives the table a clock it reads
 * through a lambda, so a test moves `now` after inserting a job to set the end time, and so the
 * duration, without changing the start. Each table test inserts one launch, may advance the clock,
 * then finishes or cancels the job and checks both the stored record and the returned event. The
 * helpers that name the program in summaries and compute millisecond durations are also checked on
 * their own.
 */
#include "core/job.h"

#include <gtest/gtest.h>

namespace cw::core {
namespace {

class JobTableTest : public ::testing::Test {
  protected:
    // The lambda captures this and reads `now` on every call, so a later assignment to `now`
    // changes what the table sees as the current time.
    JobTableTest() : table([this] { return now; }) {}

    // Only argv changes between inserts; the ids and the 10 grace seconds stay those of `launch`,
    // so events can be compared against its fields.
    JobId insert(std::vector<std::string> argv) {
        launch.argv = std::move(argv);
        return table.insert(launch);
    }

    // Keys come out in the map's own order, and the expected lists are not sorted (exit_code
    // before duration_ms), so comparing vectors checks order as well as membership.
    std::vector<std::string> capture_keys(const PendingEvent& event) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : *event.captures) keys.push_back(key);
        return keys;
    }

    // The start carries 250 ms past the second, so durations must carry across the fraction:
    // adding 1532 ms gives 09:00:01.782.
    Timestamp start = Timestamp::from_civil(2026, 3, 1, 9, 0, 0, 250'000'000);
    Timestamp now = start;
    JobTable table;
    // Fields in order: argv (filled by insert), job id, bucket id, probe id and grace seconds; the
    // record reports the 10 back unchanged.
    JobLaunch launch{{}, JobId::generate(), BucketId::generate(), ProbeId::generate(), 10};
};

TEST_F(JobTableTest, InsertAndMarkRunning) {
    const JobId id = insert({"make"});
    auto record = table.get(id).value();
    EXPECT_EQ(record.state, JobState::Starting);
    EXPECT_EQ(record.events_emitted, 0u);
    EXPECT_FALSE(record.exit.has_value());
    EXPECT_FALSE(record.ended_at.has_value());
    EXPECT_EQ(record.started_at, start);
    EXPECT_EQ(record.grace_secs, 10u);
    table.mark_running(id);
    EXPECT_EQ(table.get(id)->state, JobState::Running);
    // Once a job has ended, mark_running leaves it in its end state instead of moving it back to
    // Running.
    table.finish(id, 0, std::nullopt);
    table.mark_running(id);
    EXPECT_EQ(table.get(id)->state, JobState::Exited);
}

TEST_F(JobTableTest, CleanAndFailedExitEvents) {
    const JobId id = insert({"C:\\tools\\backup.exe", "--all"});
    // 1532 ms after the start; the event reports dur_ms=1532 and last_seen at start plus 1532,
    // while first_seen stays at the job's start.
    now = *start.checked_add_millis(1532);
    auto clean = table.finish(id, 0, std::nullopt).value();
    EXPECT_EQ(table.get(id)->state, JobState::Exited);
    EXPECT_EQ(clean.kind, "command_exited");
    EXPECT_EQ(clean.severity, Severity::Low);
    // The program is the last path component of argv[0], and argc counts every argv entry, the
    // program included.
    EXPECT_EQ(clean.summary, "command exited cleanly: program=backup.exe argc=2 (dur_ms=1532)");
    EXPECT_EQ(*clean.captures, (CaptureMap{{"exit_code", "0"}, {"duration_ms", "1532"}}));
    EXPECT_FALSE(clean.pointer || clean.pointer_unavailable_reason || clean.rule || clean.tags);
    EXPECT_EQ(clean.source, (EventSource{launch.probe_id, SourceType::Process, Stream::Meta, launch.job_id}));
    EXPECT_EQ(clean.bucket_id, launch.bucket_id);
    EXPECT_EQ(clean.first_seen, start);
    EXPECT_EQ(clean.last_seen, start.checked_add_millis(1532));
    EXPECT_EQ(clean.timestamp, now);
    // A clean exit with neither pointer nor reason passes check_pointer, and so do the failures
    // below, which carry only a reason.
    EXPECT_TRUE(check_pointer(clean));

    struct Case {
        std::optional<std::int32_t> code;
        std::optional<std::string> signal;
        std::string summary_tail;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {2, std::nullopt, "(exit=Some(2), signal=None, dur_ms=1532)", {"exit_code", "duration_ms"}},
        {-1, std::nullopt, "(exit=Some(-1), signal=None, dur_ms=1532)", {"exit_code", "duration_ms"}},
        {std::nullopt, std::nullopt, "(exit=None, signal=None, dur_ms=1532)", {"duration_ms"}},
        {0,
         "SIGTERM",
         "(exit=Some(0), signal=Some(\"SIGTERM\"), dur_ms=1532)",
         {"exit_code", "signal", "duration_ms"}},
        {std::nullopt,
         "a\"b\\c\td\x01",
         "(exit=None, signal=Some(\"a\\\"b\\\\c\\td\\u{1}\"), dur_ms=1532)",
         {"signal", "duration_ms"}},
    };
    // The same job is finished again for every case: each call replaces the state and exit, and
    // the duration stays 1532 because the clock does not move.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary_tail);
        auto failed = table.finish(id, c.code, c.signal).value();
        EXPECT_EQ(table.get(id)->state, JobState::Failed);
        EXPECT_EQ(failed.kind, "command_failed");
        EXPECT_EQ(failed.severity, Severity::Critical);
        EXPECT_EQ(failed.summary, "command failed: program=backup.exe argc=2 " + c.summary_tail);
        EXPECT_EQ(failed.pointer_unavailable_reason, "synthetic command-exit lifecycle event");
        EXPECT_EQ(capture_keys(failed), c.keys);
        EXPECT_TRUE(check_pointer(failed));
        EXPECT_EQ(table.get(id)->exit, (JobExit{c.code, c.signal, 1532}));
    }
    // A negative code is captured in decimal with its sign.
    EXPECT_EQ(table.finish(id, -1, std::nullopt)->captures->find("exit_code")->c_str(), std::string("-1"));
}

// Cancelling records no exit code and the signal text CANCELLED. The state is Cancelled, yet the
// event kind is still command_failed.
TEST_F(JobTableTest, CancelledEnd) {
    const JobId id = insert({"sleep", "100"});
    now = *start.checked_add_millis(40);
    auto event = table.finish_without_code(id).value();
    auto record = table.get(id).value();
    EXPECT_EQ(record.state, JobState::Cancelled);
    EXPECT_EQ(record.exit, (JobExit{std::nullopt, "CANCELLED", 40}));
    EXPECT_EQ(record.ended_at, now);
    EXPECT_EQ(event.kind, "command_failed");
    EXPECT_EQ(*event.captures, (CaptureMap{{"signal", "CANCELLED"}, {"duration_ms", "40"}}));
    EXPECT_EQ(event.summary,
              "command failed: program=sleep argc=2 (exit=None, signal=Some(\"CANCELLED\"), dur_ms=40)");
}

// The name is the last component after splitting at both slash kinds. Trailing separators and "."
// are skipped, a ".." as the last part, a bare root, drive or empty string gives <unknown>, and a
// drive prefix or a text prefix ending in a colon is not part of the name.
TEST_F(JobTableTest, ProgramNames) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "<unknown>"},
        {{".."}, "<unknown>"},
        {{"C:\\"}, "<unknown>"},
        {{"C:"}, "<unknown>"},
        {{"/"}, "<unknown>"},
        {{""}, "<unknown>"},
        {{"./run/"}, "run"},
        {{"a//b\\\\c"}, "c"},
        {{"/usr/bin/make", "-j"}, "make"},
        {{"tools/x/.."}, "<unknown>"},
        {{"tools/x/."}, "x"},
        {{"file_watch:/var/log/syslog"}, "syslog"},
        {{"C:tool.exe"}, "tool.exe"},
        // A share, device or verbatim prefix is never the name.
        {{"\\\\server\\share"}, "<unknown>"},
        {{"//server/share/"}, "<unknown>"},
        {{"\\\\server\\share\\tools\\x.exe"}, "x.exe"},
        {{"\\\\server"}, "server"},
        {{"\\\\.\\COM1"}, "<unknown>"},
        {{"\\\\?\\C:\\tools\\x.exe"}, "x.exe"},
        {{"\\\\?\\UNC\\server\\share"}, "<unknown>"},
        // Verbatim paths split at backslashes only, and keep "." as a component.
        {{"\\\\?\\C:\\tools\\a/b"}, "a/b"},
        {{"\\\\?\\C:\\tools\\."}, "<unknown>"},
    };
    for (const auto& [argv, name] : cases)
        EXPECT_EQ(exit_event_program_name(argv), name) << ::testing::PrintToString(argv);
    // Empty argv still yields an event, with argc=0 and, since the clock has not moved, a duration
    // of 0.
    const JobId id = insert({});
    EXPECT_EQ(table.finish(id, 0, std::nullopt)->summary,
              "command exited cleanly: program=<unknown> argc=0 (dur_ms=0)");
}

// With the clock an hour before the start, the duration clamps to 0 and last_seen is set equal to
// first_seen rather than falling before it.
TEST_F(JobTableTest, ClockBackwardsAndCounters) {
    const JobId id = insert({"x"});
    now = Timestamp::from_civil(2026, 3, 1, 8, 0, 0);
    auto event = table.finish(id, 0, std::nullopt).value();
    EXPECT_EQ(table.get(id)->exit->duration_ms, 0u);
    EXPECT_EQ(event.last_seen, event.first_seen);

    table.increment_events(id);
    table.increment_events(id);
    EXPECT_EQ(table.get(id)->events_emitted, 2u);

    // For an id never inserted, the updates do nothing and create no record, and both finish calls
    // return an empty result.
    const JobId unknown = JobId::generate();
    table.increment_events(unknown);
    table.mark_running(unknown);
    EXPECT_FALSE(table.get(unknown));
    EXPECT_FALSE(table.finish(unknown, 0, std::nullopt));
    EXPECT_FALSE(table.finish_without_code(unknown));
    EXPECT_FALSE(table.get(unknown));
}

// Durations truncate to whole milliseconds: from 100.999999999 s to 101.999 s is 999.000001 ms,
// giving 999; to 102 s is 1000.000001 ms, giving 1000. An end before the start gives 0, and the
// whole int64 range of seconds saturates at the uint64 maximum instead of wrapping.
TEST(JobDuration, TruncatesAndClamps) {
    const Timestamp a = Timestamp::from_unix(100, 999'999'999);
    EXPECT_EQ(duration_ms_between(a, Timestamp::from_unix(101, 999'000'000)), 999u);
    EXPECT_EQ(duration_ms_between(a, Timestamp::from_unix(102, 0)), 1000u);
    EXPECT_EQ(duration_ms_between(Timestamp::from_unix(5), Timestamp::from_unix(4)), 0u);
    EXPECT_EQ(duration_ms_between(Timestamp::from_unix(std::numeric_limits<std::int64_t>::min()),
                                  Timestamp::from_unix(std::numeric_limits<std::int64_t>::max())),
              std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace cw::core
