/*
 * Runs the daemon's file-watch handlers through a fixture that serves IPC on a local socket. Each
 * test starts watches on files in a fresh directory, then appends to, truncates, rotates or
 * refuses those files, and checks three things: the events that reach the watch's bucket, the
 * list, stop and probe replies, and the audit rows written. The Watches fixture registers watch,
 * probe and registry handlers on one shared state. It opens a single client connection in SetUp
 * and closes it in TearDown. The watch runtime reads files on its own schedule, so every
 * asynchronous effect is polled for with eventually.
 */
#include "daemon/handlers/watch_handlers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "daemon/handlers/probe_handlers.h"
#include "daemon/handlers/registry_handlers.h"
#include "daemon/services/watch_runtime.h"
#include "daemon_fixture.h"

namespace cw::daemon {
namespace {

namespace fs = std::filesystem;
using cw::ipc::IpcErrorCode;
using cw::ipc::IpcRequest;
using cw::ipc::Method;

// Builds an active keyword rule at version 1 whose summary template puts the matched line after
// "hit: ". A matching line "ERROR one" therefore yields the summary "hit: ERROR one", which is the
// form the tests compare.
core::RuleDefinition keyword_rule(std::string id, std::string keyword) {
    core::RuleDefinition rule;
    rule.id = std::move(id);
    rule.version = 1;
    rule.kind = core::RuleKind::Keyword;
    rule.status = core::RuleStatus::Active;
    rule.severity = core::Severity::High;
    rule.event_kind = "hit";
    rule.keywords = std::vector<std::string>{std::move(keyword)};
    rule.summary_template = "hit: ${line}";
    return rule;
}

/// Polls `done` until it holds; the deadline only guards against a hang.
bool eventually(const std::function<bool()>& done) {
    // Checks done before the deadline on every pass, so a condition that already holds returns
    // true without sleeping. After 60 s it returns false and the caller's ASSERT fails instead of
    // blocking the suite.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Gives each test a fresh files directory and one open client connection. Its helpers read daemon
// state both over IPC and straight from the state's bucket and audit stores.
class Watches : public testing::DaemonFixture {
  protected:
    fs::path dir;
    platform::UniqueFd fd;

    // Adds the watch, probe and registry handlers on top of the base table, all bound to the same
    // state. Because of this, a registry activation sent over this table can rebind watches
    // started through it.
    void register_methods(MethodTable& table) override {
        testing::DaemonFixture::register_methods(table);
        register_watch_handlers(table, state);
        register_probe_handlers(table, state);
        register_registry_handlers(table, state);
    }
    void SetUp() override {
        testing::DaemonFixture::SetUp();
        // Uses the canonical form of root so the paths built here match, in exact string
        // comparisons, the paths that list replies and audit rows carry.
        dir = fs::canonical(root) / "files";
        fs::create_directories(dir);
        fd = connect();
    }
    void TearDown() override {
        // Closes the client connection before the base teardown, so no client is still attached
        // while the daemon is taken down.
        fd.reset();
        testing::DaemonFixture::TearDown();
    }

    static void append_text(const fs::path& path, std::string_view text) {
        // Opens in append mode on each call, so every write lands at the current end of the file.
        // The temporary stream is flushed and closed at the end of the statement, so the bytes are
        // in the file before the next line runs.
        std::ofstream(path, std::ios::binary | std::ios::app) << text;
    }
    // Sends file_watch_start over the fixture connection and fails the test unless the reply is
    // ok.
    cw::ipc::FileWatchStartResponse start(cw::ipc::FileWatchStartParams params) {
        return expect_ok<Method::file_watch_start, cw::ipc::FileWatchStartResponse>(
            call(fd.get(), IpcRequest::make<Method::file_watch_start>(std::move(params))));
    }
    // Returns the error of a reply that is expected to fail. If the call succeeds instead, it
    // records a failure and returns a default IpcError, so the caller's checks still run.
    cw::ipc::IpcError refusal(const IpcRequest& request) {
        auto reply = call(fd.get(), request);
        EXPECT_FALSE(reply.result.has_value());
        return reply.result ? cw::ipc::IpcError{} : reply.result.error();
    }
    std::vector<std::string> summaries(const core::BucketId& bucket) {
        std::vector<std::string> out;
        // Reads the bucket's events straight from the state's bucket store rather than over IPC. A
        // failed read gives an empty list, so events_reach simply keeps polling.
        auto page = state->buckets->events_since(bucket, {0, {}, {}, 1000});
        if (page) {
            for (const auto& event : page->events) out.push_back(event.summary);
        }
        return out;
    }
    bool events_reach(const core::BucketId& bucket, std::size_t count) {
        return eventually([&] { return summaries(bucket).size() >= count; });
    }
    // Looks the watch up in a fresh file_watch_list reply. It returns nullopt once the watch has
    // been stopped, which is how the tests check removal.
    std::optional<cw::ipc::FileWatchListEntry> listed(const core::JobId& watch_id) {
        auto list = expect_ok<Method::file_watch_list, cw::ipc::FileWatchListResponse>(
            call(fd.get(), IpcRequest::make<Method::file_watch_list>({})));
        for (auto& entry : list.entries) {
            if (entry.watch_id == watch_id) return entry;
        }
        return std::nullopt;
    }
    std::vector<store::AuditRow> rows(const std::string& action) {
        // Reads the audit rows for one action straight from the audit store. A failed query is
        // reported as a failure and yields an empty vector.
        auto found = audit->since(store::AuditQuery{0, action, {}, 1000});
        EXPECT_TRUE(found);
        return found ? *found : std::vector<store::AuditRow>{};
    }
};

// Starts with the follow flag false, so the ERROR line written before start is never reported.
// Appended lines, a truncation and a rotation then add one, one and one events, for four in total.
// Stop reports those totals and writes one audit row.
TEST_F(Watches, AppendedTruncatedAndRotatedLinesBecomeEventsAndStopReportsTheCounts) {
    const auto path = dir / "app.log";
    append_text(path, "ERROR before start\n");
    const auto started = start({path, {}, {keyword_rule("e", "ERROR")}, false, {}});
    ASSERT_TRUE(listed(started.watch_id));

    // Following from the end: an unmatched line shows when the probe has taken its start position.
    ASSERT_TRUE(eventually([&] {
        // Each retry appends another tick, so more than one tick may be counted as a frame. That
        // is why the later frames_total check uses >= rather than an exact count.
        append_text(path, "tick\n");
        return listed(started.watch_id)->frames_total > 0;
    }));
    // Two of these three lines contain ERROR, so the bucket reaches 2 events; "plain" is counted
    // as a frame only.
    append_text(path, "ERROR one\nplain\nERROR two\n");
    ASSERT_TRUE(events_reach(started.bucket_id, 2));

    // Truncated and rewritten shorter: read again from the start.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "ERROR 3\n";
    // The rewritten file is shorter than what was already read, so its single line becomes the
    // third event.
    ASSERT_TRUE(events_reach(started.bucket_id, 3));

    // Rotated: the old file keeps a name of its own, a new file takes the path in one step.
    ASSERT_EQ(::link(path.c_str(), (dir / "app.log.1").c_str()), 0);
    std::ofstream(dir / "next", std::ios::binary) << "ERROR 4\n";
    // rename replaces the path in one step, so app.log never disappears between the two files.
    fs::rename(dir / "next", path);
    ASSERT_TRUE(events_reach(started.bucket_id, 4));
    EXPECT_EQ(summaries(started.bucket_id),
              (std::vector<std::string>{"hit: ERROR one", "hit: ERROR two", "hit: ERROR 3", "hit: ERROR 4"}));

    const auto entry = listed(started.watch_id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->path, path);
    // Four events: two from the appended lines, one after the truncation and one after the
    // rotation. The pre-start line and the ticks add none.
    EXPECT_EQ(entry->events_emitted, 4u);

    // Stop returns the watch and bucket ids together with the final counters, read as the watch
    // ends.
    const auto stopped = expect_ok<Method::file_watch_stop, cw::ipc::FileWatchStopResponse>(
        call(fd.get(), IpcRequest::make<Method::file_watch_stop>({started.watch_id})));
    EXPECT_EQ(stopped.watch_id, started.watch_id);
    EXPECT_EQ(stopped.bucket_id, started.bucket_id);
    EXPECT_EQ(stopped.events_emitted, 4u);
    EXPECT_GE(stopped.frames_total, 6u);  // the ticks, three appended lines and two rewritten ones
    EXPECT_GT(stopped.bytes_total, 0u);
    EXPECT_FALSE(listed(started.watch_id));
    EXPECT_EQ(summaries(started.bucket_id).size(), 4u);  // the bucket outlives its watch

    // Expects exactly one stop row, attributed to watch_runtime, whose metadata repeats the counts
    // from the stop reply. In the fmt pattern, doubled braces produce literal braces.
    const auto stop_rows = rows("file_watch_stop");
    ASSERT_EQ(stop_rows.size(), 1u);
    EXPECT_EQ(stop_rows[0].subject, started.watch_id.to_string());
    EXPECT_EQ(stop_rows[0].actor, "watch_runtime");
    EXPECT_EQ(stop_rows[0].metadata_json, fmt::format(R"({{"frames":{},"events":4,"bytes":{}}})",
                                                      stopped.frames_total, stopped.bytes_total));
    // The start row records allow and the resolved path together with the new bucket id.
    const auto start_rows = rows("file_watch_start");
    ASSERT_EQ(start_rows.size(), 1u);
    EXPECT_EQ(start_rows[0].decision, "allow");
    EXPECT_EQ(start_rows[0].metadata_json, fmt::format(R"({{"path":"{}","bucket_id":"{}"}})", path.string(),
                                                       started.bucket_id.to_string()));

    // A second stop on the same id is refused as UnknownWatch and writes no second stop row.
    const auto again = refusal(IpcRequest::make<Method::file_watch_stop>({started.watch_id}));
    EXPECT_EQ(again.code, IpcErrorCode::UnknownWatch);
    EXPECT_EQ(again.message, "watch id '" + started.watch_id.to_string() + "' is not live");
    EXPECT_EQ(rows("file_watch_stop").size(), 1u);
}

// A writer keeps its descriptor open while the log is renamed into another directory. Lines
// written to the old descriptor before and after the rename, and lines written to the reopened
// path, must all become events.
TEST_F(Watches, ALogRotatedIntoAnotherDirectoryLosesNoLine) {
    const auto path = dir / "rotating.log";
    // Writes each line with a single write and asserts it was written whole, so no line reaches
    // the file in pieces.
    const auto write_to = [](int fd, std::string_view line) {
        const std::string bytes = std::string(line) + "\n";
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    };
    const auto open_path = [&] {
        // O_APPEND with O_CREAT: the first call creates the file. After the rename, the second
        // call creates a new file at the same path while the old descriptor still points to the
        // moved file.
        return platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    };
    auto old_file = open_path();
    write_to(old_file.get(), "ERROR old 1");
    // With the follow flag true, the line written before start is read, so the first event is
    // "ERROR old 1".
    const auto started = start({path, {}, {keyword_rule("e", "ERROR")}, true, {}});
    ASSERT_TRUE(events_reach(started.bucket_id, 1));

    // The writer's last line goes in just before the move, and one more after it, before it reopens.
    write_to(old_file.get(), "ERROR old 2");
    fs::create_directories(dir / "archive");
    fs::rename(path, dir / "archive" / "rotating.log.1");
    // This line goes into the moved file, which the watch must still read to its end after the
    // path has changed.
    write_to(old_file.get(), "ERROR old 3");
    auto new_file = open_path();
    // The old descriptor is closed only after the new file is open, so one writer holds both files
    // for a moment.
    old_file.reset();
    write_to(new_file.get(), "ERROR new 1");
    write_to(new_file.get(), "ERROR new 2");
    // Expects five events: three from the old file and two from the new one. Their order across
    // the two files is not fixed, so they are split by prefix below.
    ASSERT_TRUE(events_reach(started.bucket_id, 5)) << ::testing::PrintToString(summaries(started.bucket_id));

    std::vector<std::string> old_lines, new_lines;
    for (const auto& summary : summaries(started.bucket_id))
        (summary.starts_with("hit: ERROR old") ? old_lines : new_lines).push_back(summary);
    EXPECT_EQ(old_lines,
              (std::vector<std::string>{"hit: ERROR old 1", "hit: ERROR old 2", "hit: ERROR old 3"}));
    EXPECT_EQ(new_lines, (std::vector<std::string>{"hit: ERROR new 1", "hit: ERROR new 2"}));
}

// Refuses the following start requests and checks that none of them leaves a watch behind. A
// directory and a FIFO get FileNotFound and one error audit row each. A link whose target's name
// is not UTF-8 gets PathDenied and no audit row. More than 64 rules get OversizedRequest.
TEST_F(Watches, WhatIsNotARegularUtf8FileIsRefused) {
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The \xff byte makes this file name invalid UTF-8, while link.log, the name used in the
    // request, is valid.
    const auto odd = dir / "odd\xff.log";
    append_text(odd, "x\n");
    fs::create_symlink(odd, dir / "link.log");

    // Both the directory itself and the FIFO fail the regular-file check with the same message.
    for (const auto& path : {dir, fifo}) {
        SCOPED_TRACE(path.string());
        const auto refused = refusal(IpcRequest::make<Method::file_watch_start>({path, {}, {}, {}, {}}));
        EXPECT_EQ(refused.code, IpcErrorCode::FileNotFound);
        EXPECT_EQ(refused.message, "'" + path.string() + "' is not a regular file");
    }
    auto start_rows = rows("file_watch_start");
    ASSERT_EQ(start_rows.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // Rows come back in request order: the directory's first, then the FIFO's.
        EXPECT_EQ(start_rows[i].subject, (i == 0 ? dir : fifo).string());
        EXPECT_EQ(start_rows[i].decision, "error");
        EXPECT_EQ(start_rows[i].reason, "path is not a regular file");
    }

    // The request names a UTF-8 link; what it resolves to is not.
    const auto refused =
        refusal(IpcRequest::make<Method::file_watch_start>({dir / "link.log", {}, {}, {}, {}}));
    EXPECT_EQ(refused.code, IpcErrorCode::PathDenied);
    EXPECT_NE(refused.message.find("is not valid UTF-8"), std::string::npos) << refused.message;
    // Still two rows: the UTF-8 refusal writes no audit row.
    EXPECT_EQ(rows("file_watch_start").size(), 2u);

    const auto too_many = refusal(IpcRequest::make<Method::file_watch_start>(
        {dir / "absent", {}, std::vector<core::RuleDefinition>(65, keyword_rule("k", "x")), {}, {}}));
    EXPECT_EQ(too_many.code, IpcErrorCode::OversizedRequest);
    EXPECT_EQ(too_many.message, "rules has 65 items; cap is 64");
    const auto list = expect_ok<Method::file_watch_list, cw::ipc::FileWatchListResponse>(
        call(fd.get(), IpcRequest::make<Method::file_watch_list>({})));
    // None of the refused starts left a watch in the list.
    EXPECT_TRUE(list.entries.empty());
}

// A watch with no rules counts lines as frames and emits no events. Activating a rule globally
// rebinds the running watch, so later lines match. Deactivating rebinds it back to no rules. Each
// rebind writes an audit row with the old and new rule counts.
TEST_F(Watches, AnActivationRebindsARunningWatch) {
    const auto path = dir / "rebind.log";
    append_text(path, "denied early\n");
    const auto started = start({path, {}, {}, true, {}});
    // frames_total == 1 shows that the pre-start line was read from the beginning and matched
    // nothing.
    ASSERT_TRUE(eventually([&] { return listed(started.watch_id)->frames_total == 1; }));
    EXPECT_TRUE(summaries(started.bucket_id).empty());

    // Upserting only stores rule d; the watch is unaffected until the activation below.
    ASSERT_TRUE(
        call(fd.get(), IpcRequest::make<Method::registry_upsert>({keyword_rule("d", "denied")})).result);
    const core::ActivationScope global{core::ActivationScope::Global{}};
    const auto activated = expect_ok<Method::registry_activate, cw::ipc::RegistryActivateResponse>(
        call(fd.get(), IpcRequest::make<Method::registry_activate>({"d", {}, global})));
    // One job rebound, the single running watch.
    EXPECT_EQ(activated.jobs_rebound, 1u);
    append_text(path, "denied late\n");
    ASSERT_TRUE(events_reach(started.bucket_id, 1));
    EXPECT_EQ(summaries(started.bucket_id), std::vector<std::string>{"hit: denied late"});

    // A bucket scope naming no watch's bucket touches nothing.
    EXPECT_EQ(state->watches->sifter_rebind(
                  core::ActivationScope{core::ActivationScope::Bucket{core::BucketId::generate()}}),
              (RebindReport{0, 0, 0}));

    // Deactivates version 1 of d globally, and the watch rebinds to zero rules.
    const auto deactivated = expect_ok<Method::registry_deactivate, cw::ipc::RegistryDeactivateResponse>(
        call(fd.get(), IpcRequest::make<Method::registry_deactivate>({"d", 1, global})));
    EXPECT_EQ(deactivated.jobs_rebound, 1u);
    append_text(path, "denied after\nmarker\n");
    // Waits for four frames: the two earlier denied lines plus these two. Both new lines have then
    // been read, yet the event count stays 1 because no rule is bound.
    ASSERT_TRUE(eventually([&] { return listed(started.watch_id)->frames_total == 4; }));
    EXPECT_EQ(summaries(started.bucket_id).size(), 1u);

    // Two rebind rows, one per activation change, with the rule count rising 0 to 1 and then
    // falling 1 to 0.
    const auto rebinds = rows("file_watch_sifter_rebind");
    ASSERT_EQ(rebinds.size(), 2u);
    EXPECT_EQ(rebinds[0].subject, started.watch_id.to_string());
    EXPECT_EQ(rebinds[0].decision, "info");
    EXPECT_EQ(rebinds[0].metadata_json, R"({"old_rule_count":0,"new_rule_count":1,"scope":"global"})");
    EXPECT_EQ(rebinds[1].metadata_json, R"({"old_rule_count":1,"new_rule_count":0,"scope":"global"})");
}

// Checks probe_list limits against three watches, probe_status for a live watch and for a stopped
// one, and the counts runtime_state returns when asked for no detail.
TEST_F(Watches, ProbeListingsStatusAndRuntimeState) {
    const auto empty = expect_ok<Method::probe_list, cw::ipc::ProbeListResponse>(
        call(fd.get(), IpcRequest::make<Method::probe_list>({})));
    EXPECT_TRUE(empty.probes.empty());
    EXPECT_FALSE(empty.truncated);

    std::vector<cw::ipc::FileWatchStartResponse> started;
    for (int i = 0; i < 3; ++i) {
        const auto path = dir / fmt::format("p{}.log", i);
        // Appending nothing still creates an empty regular file for the start to accept.
        append_text(path, "");
        started.push_back(start({path, {}, {}, {}, {}}));
    }
    struct Case {
        std::optional<std::uint64_t> limit;
        std::size_t listed;
        bool truncated;
    };
    // With three watches, limit 2 returns two probes and sets truncated. Limit 3, no limit and
    // 10000 return all three without truncation. Limit 0 returns none but sets truncated because
    // probes exist.
    for (const Case& c : {Case{2, 2, true}, Case{3, 3, false}, Case{{}, 3, false}, Case{10'000, 3, false},
                          Case{0, 0, true}}) {
        // value_or(999) only labels the no-limit case in the failure trace.
        SCOPED_TRACE(c.limit.value_or(999));
        const auto reply = expect_ok<Method::probe_list, cw::ipc::ProbeListResponse>(
            call(fd.get(), IpcRequest::make<Method::probe_list>({c.limit})));
        EXPECT_EQ(reply.probes.size(), c.listed);
        EXPECT_EQ(reply.truncated, c.truncated);
    }

    const auto status = expect_ok<Method::probe_status, cw::ipc::ProbeStatusResponse>(
        call(fd.get(), IpcRequest::make<Method::probe_status>({started[1].probe_id})));
    EXPECT_EQ(status.probe.kind, cw::ipc::ProbeKind::FileWatch);
    EXPECT_EQ(status.probe.job_id, started[1].watch_id);
    EXPECT_EQ(status.probe.bucket_id, started[1].bucket_id);
    EXPECT_EQ(status.probe.path, dir / "p1.log");
    EXPECT_EQ(status.probe.liveness, core::Liveness{core::Liveness::Running{}});

    // Stopping the middle watch makes its probe unknown to every runtime.
    ASSERT_TRUE(call(fd.get(), IpcRequest::make<Method::file_watch_stop>({started[1].watch_id})).result);
    const auto gone = refusal(IpcRequest::make<Method::probe_status>({started[1].probe_id}));
    EXPECT_EQ(gone.code, IpcErrorCode::UnknownProbe);
    EXPECT_EQ(gone.message, "probe '" + started[1].probe_id.to_string() + "' is not live in any runtime");

    const auto runtime = expect_ok<Method::runtime_state, cw::ipc::RuntimeStateResponse>(
        call(fd.get(), IpcRequest::make<Method::runtime_state>({0})));
    EXPECT_EQ(runtime.file_watches, 2u);
    EXPECT_EQ(runtime.command_jobs, 0u);
    EXPECT_EQ(runtime.pty_jobs, 0u);
    EXPECT_EQ(runtime.bucket_count, 3u);  // the stopped watch's bucket stays
    EXPECT_TRUE(runtime.probes.empty() && runtime.buckets.empty() && runtime.active_rules.empty());
    EXPECT_TRUE(runtime.probes_truncated);
    EXPECT_TRUE(runtime.buckets_truncated);
    EXPECT_FALSE(runtime.active_rules_truncated);
}

// Runs a command job beside a file watch. probe_list puts the command first even though it started
// second, and each runtime's busy flag follows its live work.
TEST_F(Watches, ProbesOfBothRuntimesListCommandsFirstAndCountAsWork) {
    const auto path = dir / "w.log";
    append_text(path, "");
    const auto watch = start({path, {}, {}, {}, {}});
    CommandStartRequest request;
    request.argv = {"sleep", "60"};
    // Starts the command through the state's command runtime directly, not over IPC.
    const auto job = state->commands->start(std::move(request));
    ASSERT_TRUE(job) << job.error().to_string();

    // Collects busy() of each runtime in probe_runtimes() order. The expectations below take the
    // command runtime to be the first entry.
    const auto busy = [&] {
        std::vector<bool> each;
        for (const ProbeRuntime* runtime : state->probe_runtimes()) each.push_back(runtime->busy());
        return each;
    };
    // The command started after the watch is still listed first.
    const auto listed = expect_ok<Method::probe_list, cw::ipc::ProbeListResponse>(
        call(fd.get(), IpcRequest::make<Method::probe_list>({})));
    ASSERT_EQ(listed.probes.size(), 2u);
    EXPECT_EQ(listed.probes[0].kind, cw::ipc::ProbeKind::Command);
    EXPECT_EQ(listed.probes[0].job_id, job->job_id);
    EXPECT_EQ(listed.probes[1].kind, cw::ipc::ProbeKind::FileWatch);
    EXPECT_EQ(listed.probes[1].job_id, watch.watch_id);
    const auto runtime = expect_ok<Method::runtime_state, cw::ipc::RuntimeStateResponse>(
        call(fd.get(), IpcRequest::make<Method::runtime_state>({})));
    EXPECT_EQ(runtime.command_jobs, 1u);
    EXPECT_EQ(runtime.file_watches, 1u);
    EXPECT_EQ(busy(), (std::vector<bool>{true, true}));

    // A reaped command is no more work but stays listed; a stopped watch is neither.
    EXPECT_EQ(state->commands->terminate_running(), 1u);
    ASSERT_TRUE(eventually([&] { return state->commands->watching() == 0; }));
    EXPECT_EQ(busy(), (std::vector<bool>{false, true}));
    ASSERT_TRUE(call(fd.get(), IpcRequest::make<Method::file_watch_stop>({watch.watch_id})).result);
    EXPECT_EQ(busy(), (std::vector<bool>{false, false}));
    const auto after = expect_ok<Method::probe_list, cw::ipc::ProbeListResponse>(
        call(fd.get(), IpcRequest::make<Method::probe_list>({})));
    // The reaped command is still listed and the stopped watch is gone.
    ASSERT_EQ(after.probes.size(), 1u);
    EXPECT_EQ(after.probes[0].job_id, job->job_id);
}

}  // namespace
}  // namespace cw::daemon
