/*
 * Tests the process probe end to end with real children, mostly started through sh -c on the
 * fixture's Runtime thread. Each test then checks what reached the RecordingSink, the context
 * ring, the counters and the outcome of wait or async_wait. Lines are numbered per stream from 1,
 * so ordering checks follow stdout and stderr with separate counters. Other cases cover cancel,
 * dropping the handle, spawn errors, a throwing sink, a reactor that cannot register descriptors
 * and rule rebinds. Several of them read /proc, so they expect Linux.
 */
#include "probes/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <stdexcept>

#include "platform/os_error.h"
#include "platform/unique_fd.h"
#include "probe_fixtures.h"

namespace cw::probes::process {
namespace {

using testing::eventually;
using testing::RecordingSink;

// runtime is declared first, so it is destroyed last and its thread outlives the ring, slot and
// sink that the probes were given.
struct ProcessProbeTest : ::testing::Test {
    std::expected<ProcessProbeHandle, ProbeError> start(
        std::vector<std::string> argv, std::optional<core::ProbeId> probe_id = std::nullopt) {
        ProcessProbeOptions options;
        options.bucket_id = bucket;
        options.probe_id = probe_id;
        // Each probe of a test shares the fixture's rings, slot and sink. probe_id lets a test
        // choose the ring's key instead of leaving it unset.
        return spawn(runtime.io(), std::move(argv), options, rings, slot, sink);
    }
    std::expected<ProcessProbeHandle, ProbeError> shell(const std::string& script) {
        return start({"sh", "-c", script});
    }

    testing::Runtime runtime;
    core::BucketId bucket = core::BucketId::generate();
    std::shared_ptr<core::ContextRings> rings = std::make_shared<core::ContextRings>();
    std::shared_ptr<sifters::SifterSlot> slot = testing::slot_of({testing::every_line_rule()});
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

// (text, stream, line) of every event, in order.
std::vector<std::tuple<std::string, core::Stream, std::uint64_t>> frames_of(const RecordingSink& sink) {
    std::vector<std::tuple<std::string, core::Stream, std::uint64_t>> out;
    for (const auto& event : sink.events()) {
        // The line number in each event's pointer is dereferenced, so every recorded event must
        // carry one.
        out.emplace_back(*event.captures->find("line"), event.source.stream, *event.pointer->line);
    }
    return out;
}

TEST_F(ProcessProbeTest, DeliversAPartialLastLine) {
    auto probe = shell("printf 'a\\nb'");
    ASSERT_TRUE(probe.has_value()) << probe.error().display();
    EXPECT_EQ(probe->wait(), 0u);
    EXPECT_EQ(frames_of(*sink), (std::vector<std::tuple<std::string, core::Stream, std::uint64_t>>{
                                    {"a", core::Stream::Stdout, 1}, {"b", core::Stream::Stdout, 2}}));
    EXPECT_EQ(rings->frame_count(probe->probe_id()), 2u);
}

TEST_F(ProcessProbeTest, CountsBothStreamsAndReportsTheExitCode) {
    auto probe = shell("echo out; echo err >&2; exit 3");
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->wait(), 3u);
    auto frames = frames_of(*sink);
    // The two streams are read independently, so their order in the sink is not fixed; sorting
    // makes the comparison order-free.
    std::sort(frames.begin(), frames.end());
    EXPECT_EQ(frames, (std::vector<std::tuple<std::string, core::Stream, std::uint64_t>>{
                          {"err", core::Stream::Stderr, 1}, {"out", core::Stream::Stdout, 1}}));
    const auto counters = probe->counters()->snapshot();
    EXPECT_EQ(counters.frames_total, 2u);
    EXPECT_EQ(counters.frames_stdout, 1u);
    EXPECT_EQ(counters.frames_stderr, 1u);
    // 6 is 'out' plus 'err': the two newlines are not counted.
    EXPECT_EQ(counters.bytes_total, 6u);
    EXPECT_EQ(counters.events_emitted, 2u);
    EXPECT_EQ(probe->wait(), std::unexpected(ProbeError::cancelled()));  // the outcome was taken
}

TEST_F(ProcessProbeTest, InterleavedStreamsKeepTheirOwnOrder) {
    // This writes 2000 lines on each stream. The loop below checks that each stream's lines come
    // numbered 1, 2, 3… in its own order, however the streams interleave.
    auto probe = shell("i=1; while [ $i -le 2000 ]; do echo o$i; echo e$i >&2; i=$((i+1)); done");
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->wait(), 0u);
    std::uint64_t next_out = 1;
    std::uint64_t next_err = 1;
    for (const auto& [text, stream, line] : frames_of(*sink)) {
        auto& expected = stream == core::Stream::Stdout ? next_out : next_err;
        ASSERT_EQ(line, expected);
        ASSERT_EQ(text, (stream == core::Stream::Stdout ? "o" : "e") + std::to_string(expected));
        ++expected;
    }
    // Each counter ends one past its stream's last line, so 2001 means all 2000 lines arrived.
    EXPECT_EQ(next_out, 2001u);
    EXPECT_EQ(next_err, 2001u);
    const auto counters = probe->counters()->snapshot();
    EXPECT_EQ(counters.frames_stdout, 2000u);
    EXPECT_EQ(counters.frames_stderr, 2000u);
}

// Each stream written in pieces of odd sizes that cut its lines anywhere, faster than the probe reads them
// (so reads find the pipes holding several pieces, and fill them): every line arrives whole, in order, on
// its own stream.
TEST_F(ProcessProbeTest, LinesCutAnywhereByTheWritesArriveWholeOnTheirOwnStream) {
    const std::string lines =
        "awk -v P=X 'BEGIN { for (i = 1; i <= 12000; i++) printf \"%s%d %.*s\\n\", P, i, i % 170, "
        "\"abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz"
        "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz\" }'";
    const auto writer = [&](char stream) {
        std::string awk = lines;
        // find gives the index of 'P', so +2 lands on the X, which becomes 'o' or 'e'.
        awk[awk.find("P=X") + 2] = stream;
        return awk;
    };
    // dd passes each stream on in writes of at most 777 and 1234 bytes. The stdout writer runs in
    // the background so both streams are written at once, and the final wait keeps sh alive until
    // both have finished.
    auto probe = shell("(" + writer('o') + " | dd bs=777 2>/dev/null) & { " + writer('e') +
                       " | dd bs=1234 2>/dev/null; } >&2; wait");
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->wait(), 0u);
    const std::string letters(
        "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz"
        "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz");
    std::uint64_t next_out = 1;
    std::uint64_t next_err = 1;
    for (const auto& [text, stream, line] : frames_of(*sink)) {
        auto& expected = stream == core::Stream::Stdout ? next_out : next_err;
        ASSERT_EQ(line, expected);
        ASSERT_EQ(text, (stream == core::Stream::Stdout ? "o" : "e") + std::to_string(expected) + " " +
                            letters.substr(0, expected % 170));
        ++expected;
    }
    // 12001 means all 12000 lines of the stream arrived, none split or lost.
    EXPECT_EQ(next_out, 12001u);
    EXPECT_EQ(next_err, 12001u);
}

// A line that matches reaches the sink while its job still runs and writes nothing more.
TEST_F(ProcessProbeTest, AMatchingLineArrivesWhileTheJobWaits) {
    // exec makes sleep take over the shell's pid, so the pid checked below belongs to the
    // still-running sleep, which writes nothing.
    auto probe = shell("echo ready; exec sleep 60");
    ASSERT_TRUE(probe.has_value());
    EXPECT_TRUE(eventually([&] { return sink->lines() == std::vector<std::string>{"ready"}; }));
    EXPECT_EQ(::kill(static_cast<pid_t>(probe->pid()), 0), 0) << "the job has ended";
    probe->cancel();
    EXPECT_EQ(probe->wait(), std::unexpected(ProbeError::cancelled()));
}

TEST_F(ProcessProbeTest, OverlongLineAndInvalidBytes) {
    // The first line is 100000 'a' bytes; the second holds two bytes that are not valid UTF-8.
    auto probe = shell("head -c 100000 /dev/zero | tr '\\0' a; echo; printf '\\377\\376\\n'");
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->wait(), 0u);
    const auto tail = rings->tail(probe->probe_id(), 10, 1 << 20);
    ASSERT_TRUE(tail.has_value());
    ASSERT_EQ(tail->lines.size(), 2u);
    // Only the first 8192 bytes of the long line are kept in the ring.
    EXPECT_EQ(tail->lines[0], std::string(8192, 'a'));
    // Each of the two invalid bytes comes back as the same three-byte sequence.
    EXPECT_EQ(tail->lines[1], "\xef\xbf\xbd\xef\xbf\xbd");
    auto ring = rings->with_ring(probe->probe_id());
    const auto window =
        (*ring)->window({probe->probe_id(), sink->events().at(0).pointer->frame_id, 0, 0, {}});
    // 91,808 is 100,000 − 8,192, the bytes dropped from the first frame.
    EXPECT_EQ(window.frames.at(0).clipped_bytes, 91'808u);
    // The expected total is 65,536 plus the second line's two bytes, not the long line's full
    // 100,000.
    EXPECT_EQ(probe->counters()->snapshot().bytes_total, 65'536u + 2u);
}

TEST_F(ProcessProbeTest, ReadsUntilEveryHolderOfThePipeHasClosedIt) {
    // The background subshell keeps the probe's stdout open for a second after sh has exited.
    // Expecting 'late' after wait means wait returns only once every writer has closed the pipe.
    auto probe = shell("(sleep 1; echo late) & echo early");
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->wait(), 0u);
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"early", "late"}));
}

TEST_F(ProcessProbeTest, PipesThatAReadFindsFullGrowUpToAMebibyte) {
    std::size_t system_limit = 0;
    std::ifstream("/proc/sys/fs/pipe-max-size") >> system_limit;
    // A pipe cannot be grown past /proc/sys/fs/pipe-max-size, so the test is skipped where that is
    // below 1 MiB.
    if (system_limit < (1u << 20)) GTEST_SKIP() << "pipes may not grow to 1 MiB here";
    // Assigned before shell() so the probe gets an empty rule set and the 32 MiB of zeros produce
    // no events.
    slot = testing::slot_of({});
    // Writes of 1 MiB fill the pipe before the probe is woken, so each read takes a whole pipe's worth.
    auto probe = shell(
        "dd if=/dev/zero bs=1048576 count=16 2>/dev/null; dd if=/dev/zero bs=1048576 count=16 >&2 "
        "2>/dev/null; exec sleep 30");
    ASSERT_TRUE(probe.has_value());
    const std::string proc = "/proc/" + std::to_string(probe->pid());
    // comm reads 'sleep' only after the exec, which follows both dd commands having written their
    // 16 MiB.
    ASSERT_TRUE(eventually([&] {
        std::string comm;
        std::ifstream(proc + "/comm") >> comm;
        return comm == "sleep";
    }));
    for (const char* fd : {"/fd/1", "/fd/2"}) {
        SCOPED_TRACE(fd);
        // Opening /proc/<pid>/fd/N reaches the very pipe the child writes to, so F_GETPIPE_SZ
        // reports the size the probe gave it.
        const platform::UniqueFd pipe(::open((proc + fd).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(pipe) << platform::OsError::last().display();
        EXPECT_EQ(::fcntl(pipe.get(), F_GETPIPE_SZ), 1 << 20);
    }
    probe->cancel();
    EXPECT_EQ(probe->wait(), std::unexpected(ProbeError::cancelled()));
}

TEST_F(ProcessProbeTest, StandardInputIsEmpty) {
    // cat exits only on end of file, so 'done' arriving and wait returning show that the child's
    // stdin gave end of file at once.
    auto probe = shell("cat; echo done");
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->wait(), 0u);
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"done"}));
}

TEST_F(ProcessProbeTest, CancelKillsTheChild) {
    auto probe = shell("echo started; exec sleep 30");
    ASSERT_TRUE(probe.has_value());
    // Waiting for the first line makes sure the child has started before it is cancelled.
    ASSERT_TRUE(eventually([&] { return sink->events().size() == 1; }));
    probe->cancel();
    const auto outcome = probe->wait();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().display(), "probe was cancelled before the child exited");
    // This is checked right after wait, with no polling, so by the time wait returns the child has
    // been killed and reaped.
    EXPECT_EQ(::kill(static_cast<pid_t>(probe->pid()), 0), -1);  // killed and reaped
}

TEST_F(ProcessProbeTest, DroppingTheHandleCancels) {
    pid_t pid = 0;
    {
        auto probe = shell("exec sleep 30");
        ASSERT_TRUE(probe.has_value());
        pid = static_cast<pid_t>(probe->pid());
    }
    // Polled, so the child is given time to go after the handle is dropped.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) == -1; }));
}

TEST_F(ProcessProbeTest, AsyncWaitGetsTheOutcomeOnce) {
    auto probe = shell("exit 7");
    ASSERT_TRUE(probe.has_value());
    std::promise<ProcessOutcome> first;
    // The promise carries the outcome back to the test thread, which blocks on get until the
    // handler has run.
    probe->async_wait([&](ProcessOutcome outcome) { first.set_value(outcome); });
    EXPECT_EQ(first.get_future().get(), 7u);
    std::optional<ProcessOutcome> second;
    probe->async_wait([&](ProcessOutcome outcome) { second = outcome; });
    // This is read straight after async_wait returns, so a second waiter is expected to be
    // answered with cancelled at once, the outcome having been taken.
    EXPECT_EQ(second, std::unexpected(ProbeError::cancelled()));
}

TEST_F(ProcessProbeTest, SpawnFailures) {
    const auto given = core::ProbeId::generate();
    // The same probe id is given to each start below, so every call sees what the previous one
    // left in rings.
    auto empty = start({}, given);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().display(), "io error: argv must not be empty");
    EXPECT_FALSE(rings->with_ring(given).has_value());  // no ring for an empty argument list

    auto missing = start({"cw-no-such-program-anywhere"}, given);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "io error: program not found");
    EXPECT_EQ(missing.error().io.kind, ProbeIoError::Kind::NotFound);
    EXPECT_TRUE(rings->with_ring(given).has_value());  // the empty ring stays

    // 'true' exists, but the ring left by the failed spawn above makes this call fail first.
    auto again = start({"true"}, given);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(),
              "io error: context ring for probe '" + given.to_string() + "' already exists");

    ProcessProbeOptions options;
    options.cwd = "/nonexistent/cw-dir";
    // These are fresh options, so besides cwd neither a bucket nor a probe id is set.
    auto no_dir = spawn(runtime.io(), {"true"}, options, rings, slot, sink);
    ASSERT_FALSE(no_dir.has_value());
    EXPECT_EQ(no_dir.error().display(),
              "io error: working directory '/nonexistent/cw-dir' is not usable: No such file or directory "
              "(os error 2)");
}

/// A sink whose append fails as a broken downstream would.
struct ThrowingSink : ProbeSink {
    std::optional<std::uint64_t> append(core::PendingEvent) override {
        // Throws on the first event, so the probe task fails once the child has printed 'hello'.
        throw std::runtime_error("sink broke");
    }
    PatchOutcome patch(const core::BucketId&, const sifters::NoisePatch&) override {
        return PatchOutcome::Applied;
    }
};

TEST_F(ProcessProbeTest, AFailedProbeReapsItsChild) {
    ProcessProbeOptions options;
    options.bucket_id = bucket;
    auto probe = spawn(runtime.io(), {"sh", "-c", "echo hello; exec sleep 30"}, options, rings, slot,
                       std::make_shared<ThrowingSink>());
    ASSERT_TRUE(probe.has_value());
    const auto outcome = probe->wait();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().display(), "io error: probe task failed: sink broke");
    // Neither running nor a zombie: the child is gone once the outcome is there.
    siginfo_t info{};
    // WNOWAIT leaves any zombie in place and WNOHANG keeps the call from blocking. ECHILD then
    // means the pid is no longer a child of this process, running or not.
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(probe->pid()), &info, WEXITED | WNOHANG | WNOWAIT), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Our children (running or zombie) whose command name is `name`.
std::size_t children_named(const std::string& name) {
    std::size_t count = 0;
    DIR* proc = ::opendir("/proc");
    // Entries that are not processes have no stat file, so the stream read fails and they are not
    // counted.
    while (const dirent* entry = proc ? ::readdir(proc) : nullptr) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string pid, comm, state;
        pid_t parent = 0;
        // The fields read are pid, the parenthesised command name, state and parent pid; the name
        // is compared with its parentheses.
        if (stat >> pid >> comm >> state >> parent && parent == ::getpid() && comm == "(" + name + ")")
            ++count;
    }
    if (proc) ::closedir(proc);
    return count;
}

// Our descriptors that are epoll instances.
std::set<int> epoll_descriptors() {
    std::set<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // The error_code form keeps a descriptor that cannot be read from throwing; it yields an
        // empty path and is skipped.
        if (std::filesystem::read_symlink(entry.path(), error) == "anon_inode:[eventpoll]")
            found.insert(std::stoi(entry.path().filename().string()));
    }
    return found;
}

// The reactor of `io` made unable to register descriptors, by putting the null device in its epoll
// instance's place. Starving the process of descriptors instead would also starve the sanitizer's
// own checks, which need a pipe.
void break_reactor(boost::asio::io_context& io) {
    const std::set<int> before = epoll_descriptors();
    { boost::asio::posix::stream_descriptor creates_the_reactor(io); }
    std::vector<int> created;
    std::ranges::set_difference(epoll_descriptors(), before, std::back_inserter(created));
    ASSERT_EQ(created.size(), 1u);
    platform::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(null);
    // dup3 puts /dev/null at the epoll descriptor's number, which stays after null is closed.
    // Later registrations by the reactor then fail, with EINVAL as the test below expects.
    ASSERT_EQ(::dup3(null.get(), created[0], O_CLOEXEC), created[0]);
}

TEST_F(ProcessProbeTest, AChildStartedForATaskThatCannotBeBuiltIsKilledAndReaped) {
    const std::size_t before = children_named("sleep");
    // This io_context is separate and never run, so breaking its reactor leaves the fixture's
    // runtime untouched.
    boost::asio::io_context io;
    ASSERT_NO_FATAL_FAILURE(break_reactor(io));
    ProcessProbeOptions options;
    options.bucket_id = bucket;
    // The child starts; taking over its pipes and pidfd then fails.
    auto probe = spawn(io, {"sleep", "30"}, options, rings, slot, sink);
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error().io.kind, ProbeIoError::Kind::Other);
    EXPECT_EQ(probe.error().display(), "io error: " + platform::OsError{EINVAL}.display());
    // The count is taken with no waiting, so spawn has killed and reaped the child before it
    // returned.
    EXPECT_EQ(children_named("sleep"), before);
}

TEST_F(ProcessProbeTest, RebindTakesEffectBetweenLines) {
    // The read from /dev/null ends at once; sleep 1 leaves time to rebind before 'two' is written.
    auto probe = shell("echo one; read x < /dev/null; sleep 1; echo two");
    ASSERT_TRUE(probe.has_value());
    ASSERT_TRUE(eventually([&] { return sink->events().size() == 1; }));
    // With no rules, 'two' is still framed but matches nothing, so frames_total is 2 while the
    // sink holds only 'one'.
    ASSERT_TRUE(slot->rebind(std::vector<core::RuleDefinition>{}).has_value());
    EXPECT_EQ(probe->wait(), 0u);
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"one"}));
    EXPECT_EQ(probe->counters()->snapshot().frames_total, 2u);
}

// A finished command keeps its frames and counters, not the means of reading more: the probe lets go of
// its rule set and the ring of its room beyond the frames it holds.
TEST_F(ProcessProbeTest, AnEndedProbeGivesBackWhatItNoLongerNeeds) {
    // Held weakly so the test can tell whether anyone still owns this rule set once the probe has
    // ended.
    const std::weak_ptr<const sifters::CompiledRuleSet> set = slot->current();
    auto probe = shell("echo one; echo two");
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->wait(), 0u);
    EXPECT_EQ(slot.use_count(), 1) << "the probe still holds the rule slot";
    // Nor does the slot, which whoever started the probe keeps: a rebind only reports the counts now.
    EXPECT_TRUE(set.expired()) << "the rule set is still held";
    EXPECT_EQ(slot->replace(set.lock()), (std::pair<std::size_t, std::size_t>{1, 0}));
    const auto ring = *rings->with_ring(probe->probe_id());
    EXPECT_EQ(ring->frame_count(), 2u);
    // Two short frames: two slots and eight bytes of text, rounded up to powers of two.
    EXPECT_LE(ring->reserved_bytes(), 2 * 128 + 8u);
    // The frames themselves stay readable after the probe has ended.
    EXPECT_EQ(ring->tail(5, 100).lines, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace cw::probes::process
