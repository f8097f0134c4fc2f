/*
 * Tests how the supervisor finds who holds a daemon's endpoint lock, decides whether that holder
 * is its own daemon, and judges a silent holder as wedged and replaces it. Lock ownership is
 * parsed from lines laid out as Linux's /proc/locks lists them, matched by device and inode, and
 * is also checked against a real flock. The fixture starts real daemons, freezes one with a stop
 * signal so it goes silent, then drives replace_wedged, which must end it, remove its pid file and
 * free the endpoint. The ownership cases use a fake process table so the command line and working
 * directory can vary per case.
 */
#include "supervisor/silent_daemon.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "fake_system.h"
#include "platform/file_lock.h"
#include "supervisor/pidfile.h"
#include "supervisor/process.h"
#include "supervisor/replace.h"
#include "support/stopped_process.h"

namespace cw::supervisor {
namespace {

using namespace testing;
using Verdict = SilentDaemon::Verdict;

TEST(LockHolder, GrantedFlocksOfTheFileOnly) {
    // Major 0xfe and minor 0x01 match the "fe:01" device field of the lines below; the number
    // after the device is the inode.
    const dev_t device = makedev(0xfe, 0x01);
    const std::string locks =
        "1: POSIX  ADVISORY  WRITE 41 fe:01:77 0 EOF\n"
        "2: FLOCK  ADVISORY  WRITE 42 fe:01:78 0 EOF\n"
        "2: -> FLOCK  ADVISORY  WRITE 43 fe:01:77 0 EOF\n"
        "3: FLOCK  ADVISORY  WRITE 44 fe:02:77 0 EOF\n"
        "4: FLOCK  ADVISORY  WRITE 45 fe:01:77 0 EOF\n";
    // For inode 77 on fe:01, pid 41 holds a POSIX lock, 43 is a waiter marked "->" and 44 is on
    // device fe:02, so only 45 counts.
    EXPECT_EQ(lock_holder_in(locks, device, 77), 45u);
    EXPECT_EQ(lock_holder_in(locks, device, 78), 42u);
    EXPECT_EQ(lock_holder_in(locks, device, 79), std::nullopt);
    EXPECT_EQ(lock_holder_in("", device, 77), std::nullopt);
    // A non-numeric pid field leaves the only matching line unusable, and the unparsable first
    // line is skipped without failing the parse.
    EXPECT_EQ(lock_holder_in("garbage\n4: FLOCK ADVISORY WRITE x fe:01:77 0 EOF", device, 77), std::nullopt);

    TempDir temp;
    const auto path = temp.path() / "held.lock";
    EXPECT_EQ(lock_holder(path), std::nullopt) << "no file";
    auto held = platform::try_lock_file(path.string());
    ASSERT_TRUE(held.acquired());
    // The flock is taken by this test process, so the holder found is our own pid.
    EXPECT_EQ(lock_holder(path), static_cast<std::uint32_t>(::getpid()));
    // Resetting the handle releases the flock; the file still exists but no holder is found.
    held.handle.reset();
    EXPECT_EQ(lock_holder(path), std::nullopt);
}

class SilentDaemonTest : public DaemonFixture {
  protected:
    SilentDaemon watch() {
        // Options are cloned so each watch gets its own copy and options_ stays usable for later
        // calls.
        return run(watch_silent_daemon(
            options_.clone(), SilenceWatch{std::chrono::milliseconds(600), std::chrono::milliseconds(50)}));
    }
};

TEST_F(SilentDaemonTest, OnlyADaemonOfOursThatHoldsTheEndpointAndStaysSilentIsWedged) {
    EXPECT_EQ(watch().verdict, Verdict::NotHeld) << "nothing holds the endpoint";

    const std::uint32_t pid = start_daemon();
    ASSERT_NE(pid, 0u);
    EXPECT_EQ(endpoint_holder(options_), pid);
    EXPECT_EQ(watch().verdict, Verdict::Answered);

    // A daemon of another data directory holds no endpoint of ours.
    EnsureOptions other = options_.clone();
    other.state_dir = temp_.path() / "other";
    EXPECT_EQ(endpoint_holder(other), std::nullopt);

    // Stopping rather than killing leaves the process alive and holding its lock while it can no
    // longer answer, which is the wedged case.
    ASSERT_TRUE(test_support::stop_process(static_cast<pid_t>(pid)));
    const SilentDaemon stopped = watch();
    EXPECT_EQ(stopped.verdict, Verdict::Wedged);
    EXPECT_EQ(stopped.pid, pid);

    // The pid file records an older version so the outcome can report what was replaced, 0.1.40 by
    // 0.1.46.
    ASSERT_TRUE(write_pidfile(state_, RunningDaemon{pid, "0.1.40", options_.endpoint.display_text()}));
    EXPECT_EQ(run(replace::replace_wedged(options_.clone(), pid, "0.1.46")),
              ReplaceOutcome(Replaced{"0.1.40", "0.1.46"}));
    // Death is polled rather than checked once, within eventually's default ten-second limit.
    EXPECT_TRUE(eventually([&] { return !pid_alive(pid); }));
    EXPECT_FALSE(std::filesystem::exists(state_ / "cinderwickd.pid"));
    EXPECT_EQ(endpoint_holder(options_), std::nullopt);
    EXPECT_EQ(watch().verdict, Verdict::NotHeld);
}

// Ours only on positive evidence: the holder of the endpoint's lock is our daemon when our pid file or
// its --data-dir names it (or it holds our state directory's lock); a command line without --data-dir
// proves nothing, and one naming another data directory rules it out. A --data-dir is the directory
// the process means: a relative one is taken from its working directory, and links are followed.
TEST_F(SilentDaemonTest, TheHolderOfTheEndpointIsOursOnlyOnPositiveEvidence) {
    const std::uint32_t pid = start_daemon();
    ASSERT_NE(pid, 0u);
    // The alias link lets a --data-dir reach the state directory through a symlinked path.
    std::filesystem::create_directory_symlink(temp_.path(), temp_.path() / "alias");
    FakeSystem system;  // the real daemon's locks, with the command line each case gives it
    struct Case {
        const char* what;
        std::vector<std::string> command_line;
        std::string cwd;
        bool recorded;
        bool ours;
    };
    const std::string binary = binary_.string();
    const std::string top = temp_.path().string();
    // Each case sets a command line, a working directory (empty for none), whether our pid file
    // names the pid, and the expected verdict. The last case resolves "state" under bin, which is
    // not our state directory.
    const Case cases[] = {
        {"--data-dir names ours", {binary, "--data-dir", state_.string(), "start"}, "", false, true},
        {"no --data-dir, no pid file", {binary, "start"}, "", false, false},
        {"no --data-dir, named by our pid file", {binary, "start"}, "", true, true},
        {"another --data-dir, named by our pid file",
         {binary, "--data-dir=/elsewhere", "start"},
         "",
         true,
         false},
        {"ours, relative to its working directory",
         {binary, "--data-dir", "state", "start"},
         top,
         false,
         true},
        {"ours, through a link", {binary, "--data-dir=" + top + "/alias/state", "start"}, "", false, true},
        {"another, relative to its working directory, named by our pid file",
         {binary, "--data-dir", "state", "start"},
         top + "/bin",
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same real pid is registered each round with that case's command line and working
        // directory, while the real daemon keeps holding the lock.
        system.add(pid, binary, c.command_line, std::nullopt, c.cwd);
        // The pid file is cleared every round so that only cases marked recorded see one.
        remove_pidfile(state_);
        if (c.recorded) {
            ASSERT_TRUE(
                write_pidfile(state_, RunningDaemon{pid, "0.1.46", options_.endpoint.display_text()}));
        }
        const auto holder = endpoint_lock_holder(options_, system);
        ASSERT_TRUE(holder.has_value());
        EXPECT_EQ(holder->pid, pid);
        // not_ours carries the reason a holder was rejected, so its absence means ours; the reason
        // is printed when the expectation fails.
        EXPECT_EQ(!holder->not_ours.has_value(), c.ours) << holder->not_ours.value_or("");
        // endpoint_holder must agree with the verdict, giving the pid only when the holder is
        // ours.
        EXPECT_EQ(endpoint_holder(options_, system), c.ours ? std::optional(pid) : std::nullopt);
    }
    remove_pidfile(state_);
}

TEST_F(SilentDaemonTest, AWedgedPidThatIsNoLongerOurDaemonIsNotKilled) {
    auto stranger = start({sleep_binary().string(), "30"});
    const auto pid = static_cast<std::uint32_t>(stranger.pid());
    // Waits until the sleep is alive and is_daemon_process rejects it, so replace_wedged is handed
    // a live pid that is not a daemon.
    ASSERT_TRUE(eventually([&] { return pid_alive(pid) && !replace::is_daemon_process(pid); }));
    // The Skipped text names the pid and the state directory and is compared in full.
    EXPECT_EQ(run(replace::replace_wedged(options_.clone(), pid, "0.1.46")),
              ReplaceOutcome(Skipped{"pid " + std::to_string(pid) + " no longer a cinderwickd bound to \"" +
                                     state_.string() + "\"; refusing to kill (pid may have been recycled)"}));
    auto running = stranger.try_wait();
    ASSERT_TRUE(running);
    // An empty status from try_wait means the stranger is still running.
    EXPECT_EQ(*running, std::nullopt);
    (void)stranger.kill();
    (void)stranger.wait();
}

}  // namespace
}  // namespace cw::supervisor
