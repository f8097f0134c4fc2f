/*
 * Tests replace::replace and replace::replace_wedged against a fixture daemon started per test.
 * record writes its pid file, and a FakeSystem is passed in place of the real system where the
 * outcome depends on the process table. The outcome turns on several checks: whether the endpoint
 * answers, how the recorded version compares with kOwnVersion, and the force flag. It also depends
 * on whether the recorded or found pid is still a daemon of this user bound to this state
 * directory. Each refusal shown comes back as Skipped with its reason text.
 */
#include "supervisor/replace.h"

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "fake_system.h"
#include "supervisor/pidfile.h"
#include "supervisor/process.h"
#include "supervisor/silent_daemon.h"
#include "support/stopped_process.h"

namespace cw::supervisor {
namespace {

using namespace testing;

}  // namespace

// Lets gtest print debug_text for a mismatched ReplaceOutcome. It sits in cw::supervisor, outside
// the anonymous namespace, so argument-dependent lookup finds it.
void PrintTo(const ReplaceOutcome& outcome, std::ostream* out) {
    *out << outcome.debug_text();
}

namespace {

constexpr const char* kOwnVersion = "0.1.46";

class ReplaceTest : public DaemonFixture {
  protected:
    // The endpoint defaults to the fixture's own target, so only the mismatch tests pass one.
    void record(std::uint32_t pid, const std::string& version,
                std::optional<std::string> endpoint = std::nullopt) {
        ASSERT_TRUE(write_pidfile(state_, RunningDaemon{pid, version, endpoint.value_or(target())}));
    }
    std::string target() const { return options_.endpoint.display_text(); }
    bool pidfile_exists() const { return std::filesystem::exists(state_ / "cinderwickd.pid"); }
    // Runs the replace coroutine to completion, on the real system unless a FakeSystem is given.
    ReplaceOutcome replace(bool force = false, platform::System* system = &platform::real_system()) {
        return run(replace::replace(options_.clone(), kOwnVersion, force, system));
    }
    // Uses eventually because a killed process can take a moment to disappear.
    static bool dies(std::uint32_t pid) {
        return eventually([&] { return !pid_alive(pid); });
    }
};

TEST_F(ReplaceTest, NothingAnsweringIsNoDaemonRunning) {
    // The pid file names a live process, this test, but no daemon answers the endpoint. The
    // outcome is NoDaemonRunning even with force, and the file is kept.
    record(static_cast<std::uint32_t>(::getpid()), "0.0.1");
    EXPECT_EQ(replace(true), ReplaceOutcome(NoDaemonRunning{}));
    EXPECT_TRUE(pidfile_exists());
}

// An older recorded version, or the non-numeric "release", is replaced. An equal or newer one is
// UpToDate unless force is set.
TEST_F(ReplaceTest, VersionDecides) {
    const struct {
        const char* recorded;
        bool force;
        bool replaced;
    } cases[] = {
        {"0.1.45", false, true}, {"release", false, true}, {"0.1.46", false, false},
        {"0.2.0", false, false}, {"0.1.46", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recorded);
        const std::uint32_t pid = start_daemon();
        ASSERT_NE(pid, 0u);
        record(pid, c.recorded);
        if (c.replaced) {
            EXPECT_EQ(replace(c.force), ReplaceOutcome(Replaced{c.recorded, kOwnVersion}));
            EXPECT_TRUE(dies(pid));
            EXPECT_FALSE(pidfile_exists());
        } else {
            EXPECT_EQ(replace(c.force), ReplaceOutcome(UpToDate{c.recorded}));
            EXPECT_TRUE(pid_alive(pid));
            // UpToDate leaves the daemon running, so it is killed here before the next case starts
            // another.
            kill_pid(pid);
            ASSERT_TRUE(dies(pid));
        }
    }
}

TEST_F(ReplaceTest, ADaemonWithoutPidFileIsFoundByItsDataDirectory) {
    const std::uint32_t pid = start_daemon();
    ASSERT_NE(pid, 0u);
    // With no pid file the old version reads as pre-pidfile.
    EXPECT_EQ(replace(), ReplaceOutcome(Replaced{"pre-pidfile", kOwnVersion}));
    EXPECT_TRUE(dies(pid));
}

TEST_F(ReplaceTest, RefusalsKillNothing) {
    const std::uint32_t pid = start_daemon();
    ASSERT_NE(pid, 0u);

    // Another endpoint in the pid file, even by letter case only.
    std::string other = target();
    // Upper-casing the last character gives an endpoint that differs only by letter case, which is
    // refused as well.
    other.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(other.back())));
    record(pid, "0.0.1", R"(\\.\pipe\X")");
    // The reason quotes the recorded endpoint with its backslashes and quote escaped, then the
    // target.
    EXPECT_EQ(replace(), ReplaceOutcome(Skipped{R"(pidfile endpoint "\\\\.\\pipe\\X\"" != target ")" +
                                                target() + R"("; refusing to kill)"}));
    record(pid, "0.0.1", other);
    EXPECT_EQ(std::get<Skipped>(replace()).reason.starts_with("pidfile endpoint"), true);

    // A recycled pid: the pid file names a live process that is not a daemon.
    auto stranger = start({sleep_binary().string(), "30"});
    const auto stranger_pid = static_cast<std::uint32_t>(stranger.pid());
    ASSERT_TRUE(
        eventually([&] { return pid_alive(stranger_pid) && !replace::is_daemon_process(stranger_pid); }));
    // The pid file now names a live sleep process that is not a daemon.
    record(stranger_pid, "0.0.1");
    EXPECT_EQ(replace(), ReplaceOutcome(Skipped{"pid " + std::to_string(stranger_pid) +
                                                " no longer a cinderwickd bound to \"" + state_.string() +
                                                "\"; refusing to kill (pid may have been recycled)"}));
    // try_wait giving nullopt shows the stranger was not signalled.
    auto running = stranger.try_wait();
    ASSERT_TRUE(running);
    EXPECT_EQ(*running, std::nullopt);
    (void)stranger.kill();
    (void)stranger.wait();
    // Neither refusal touched the daemon or removed the pid file.
    EXPECT_TRUE(pid_alive(pid));
    EXPECT_TRUE(pidfile_exists());
}

TEST_F(ReplaceTest, AnotherUsersOrAnotherSessionsDaemonIsNeverSignalled) {
    const std::uint32_t pid = start_daemon();
    ASSERT_NE(pid, 0u);
    record(pid, "0.0.1");
    FakeSystem system;
    // The fake shows the daemon's pid under another owner, so it no longer counts as ours although
    // it is alive.
    system.add(pid, binary_.string(), {binary_.string(), "--data-dir", state_.string()},
               /*owner=*/system.uid + 1);
    const std::string refused = "pid " + std::to_string(pid) + " no longer a cinderwickd bound to \"" +
                                state_.string() + "\"; refusing to kill (pid may have been recycled)";
    EXPECT_EQ(replace(false, &system), ReplaceOutcome(Skipped{refused}));

    // The same pid, now under this user, but bound to another data directory, gets the same
    // refusal.
    system.add(pid, binary_.string(), {binary_.string(), "--data-dir", (temp_.path() / "other").string()});
    EXPECT_EQ(replace(false, &system), ReplaceOutcome(Skipped{refused}));

    // Without a pid file only a daemon of ours bound to this state directory is a candidate.
    remove_pidfile(state_);
    // The endpoint still answers, but the search through the fake finds no candidate.
    EXPECT_EQ(replace(false, &system),
              ReplaceOutcome(Skipped{"reachable daemon, no pidfile, no killable pid found"}));
    EXPECT_TRUE(system.killed.empty());
    EXPECT_TRUE(pid_alive(pid));
}

TEST_F(ReplaceTest, APidFileRemovedMeanwhileIsNoFault) {
    const std::uint32_t pid = start_daemon();
    ASSERT_NE(pid, 0u);
    record(pid, "0.0.1");
    FakeSystem system;
    system.add(pid, binary_.string(), {binary_.string(), "--data-dir", state_.string()});
    // The kill hook removes the pid file before the real kill, so replace finds it gone and still
    // reports Replaced.
    system.on_kill = [&](std::uint32_t killed) {
        remove_pidfile(state_);  // as a daemon's clean exit would
        kill_pid(killed);
    };
    EXPECT_EQ(replace(false, &system), ReplaceOutcome(Replaced{"0.0.1", kOwnVersion}));
    EXPECT_EQ(system.killed, std::vector<std::uint32_t>{pid});
    EXPECT_FALSE(pidfile_exists());
}

TEST_F(ReplaceTest, AnEndpointStillAnsweringAfterTheKillKeepsThePidFile) {
    const std::uint32_t pid = start_daemon();
    ASSERT_NE(pid, 0u);
    record(pid, "0.0.1");
    FakeSystem system;  // takes the kill, but the daemon behind it goes on answering
    system.add(pid, binary_.string(), {binary_.string(), "--data-dir", state_.string()});
    // The fake records the kill without signalling, so the real daemon goes on answering. replace
    // gives up after 3 seconds and leaves the pid file.
    EXPECT_EQ(replace(false, &system), ReplaceOutcome(Skipped{"killed pid " + std::to_string(pid) +
                                                              " but endpoint still reachable after 3s"}));
    EXPECT_TRUE(pidfile_exists());
}

// A killed daemon's threads can still be ending, its descriptors and so the endpoint's lock still held,
// when its main thread already reads as gone: a successor could not bind yet. Replaced is said only once
// the lock has been let go.
TEST_F(ReplaceTest, AWedgedDaemonIsReplacedOnlyOnceItHasLetGoOfTheEndpoint) {
    const std::uint32_t pid = start_daemon();
    ASSERT_NE(pid, 0u);
    record(pid, "0.1.40");
    const auto lock = endpoint_lock_path(options_);
    ASSERT_TRUE(lock.has_value());
    // The daemon holds the endpoint's lock before it is stopped.
    ASSERT_EQ(lock_holder(*lock), pid);
    // wedged: it cannot act on the SIGTERM
    ASSERT_TRUE(test_support::stop_process(static_cast<pid_t>(pid)));
    FakeSystem system;  // the kill leaves the process looking gone while it still holds the lock
    system.add(pid, binary_.string(), {binary_.string(), "--data-dir", state_.string()});
    std::thread last_threads;
    // The hook erases the pid so it looks gone at once. The stopped real process keeps the lock
    // for 400 ms, until this thread kills it.
    system.on_kill = [&](std::uint32_t killed) {
        system.processes.erase(killed);
        last_threads = std::thread([killed] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            kill_pid(killed);
        });
    };
    // holder_then is read as soon as replace_wedged returns, before the killing thread is joined.
    const auto outcome = run(replace::replace_wedged(options_.clone(), pid, kOwnVersion, &system));
    const auto holder_then = lock_holder(*lock);
    last_threads.join();
    EXPECT_EQ(outcome, ReplaceOutcome(Replaced{"0.1.40", kOwnVersion}));
    // Had replace_wedged returned before the lock was freed, the holder would still be pid.
    EXPECT_NE(holder_then, pid) << "said replaced while the killed daemon still held the endpoint";
    EXPECT_TRUE(dies(pid));
}

// debug_text quotes each string, escaping backslashes and double quotes.
TEST(ReplaceOutcomeText, DebugForms) {
    EXPECT_EQ(ReplaceOutcome(NoDaemonRunning{}).debug_text(), "NoDaemonRunning");
    EXPECT_EQ(ReplaceOutcome(UpToDate{"0.1.46"}).debug_text(), R"(UpToDate { version: "0.1.46" })");
    EXPECT_EQ(ReplaceOutcome(Replaced{"pre-pidfile", "0.1.46"}).debug_text(),
              R"(Replaced { old: "pre-pidfile", new: "0.1.46" })");
    EXPECT_EQ(ReplaceOutcome(Skipped{"a \"b\" \\c"}).debug_text(), R"(Skipped { reason: "a \"b\" \\c" })");
}

}  // namespace
}  // namespace cw::supervisor
