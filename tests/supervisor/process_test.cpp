/*
 * Tests process liveness and daemon identification, both on the real process table and through
 * FakeSystem. pid_alive must reject reaped children, zombies, thread ids and ids too large for a
 * pid. is_daemon_process decides by the image's file name, whatever its letter case, but the whole
 * name must match. find_daemon_pids matches the data directory argument of this user's processes,
 * and hard_kill signals a pid only when a second look still shows a daemon.
 */
#include "supervisor/process.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "fake_system.h"
#include "support.h"

namespace cw::supervisor {
namespace {

using namespace testing;

// ChildProcess gives a signed pid, while the functions under test take uint32.
std::uint32_t pid_of(const platform::ChildProcess& child) {
    return static_cast<std::uint32_t>(child.pid());
}

// Empty when the process facts cannot be read, for instance once the process is gone.
std::string image_of(std::uint32_t pid) {
    auto facts = platform::real_system().process_facts(pid);
    return facts ? facts->image : std::string();
}

// Results are ignored so cleanup also works on a child that has already exited.
void stop(platform::ChildProcess& child) {
    (void)child.kill();
    (void)child.wait();
}

TEST(Liveness, OfProcessesThreadsZombiesAndIdsOutOfRange) {
    EXPECT_TRUE(pid_alive(static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(pid_alive(0));
    // These ids do not fit a positive pid_t, so they must read as not alive rather than wrapping
    // to a negative value, which kill would treat as a process group.
    EXPECT_FALSE(pid_alive(1u << 31));
    EXPECT_FALSE(pid_alive(0xFFFFFFFFu));

    auto reaped = start({"true"});
    ASSERT_TRUE(reaped.wait());
    EXPECT_FALSE(pid_alive(pid_of(reaped)));

    // Not reaped: the child stays in the table as a zombie, which is no live process.
    auto zombie = start({"true"});
    // The child may still be running right after start. Once it exits it stays a zombie, with a
    // /proc entry, until the wait below reaps it.
    EXPECT_TRUE(eventually([&] { return !pid_alive(pid_of(zombie)); }));
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(zombie.pid())));
    ASSERT_TRUE(zombie.wait());

    // A thread's id has a /proc entry too, but names no process.
    std::uint32_t thread_id = 0;
    std::thread([&] { thread_id = static_cast<std::uint32_t>(::syscall(SYS_gettid)); }).join();
    std::atomic<bool> done{false};
    std::atomic<std::uint32_t> running_id{0};
    std::thread worker([&] {
        running_id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    // The worker is still running, so its thread id has a live /proc entry, yet pid_alive must say
    // false.
    ASSERT_TRUE(eventually([&] { return running_id != 0; }));
    EXPECT_FALSE(pid_alive(running_id));
    done = true;
    worker.join();
}

class DaemonImageTest : public ::testing::Test {
  protected:
    // Copies the sleep program to a name the test chooses, so only the image name differs between
    // children.
    platform::ChildProcess sleeper(const std::string& name) {
        auto binary = copy_program(sleep_binary(), temp_.path() / name);
        return start({binary.string(), "30"});
    }
    TempDir temp_;
};

TEST_F(DaemonImageTest, TheImageFileNameDecides) {
    auto daemon = sleeper("cinderwickd");
    auto other_case = sleeper("CinderWickD");
    auto renamed = sleeper("cinderwickd-old");
    // The running image is the copy: wait until each child has exec'd it.
    for (auto* child : {&daemon, &other_case, &renamed}) {
        const auto pid = pid_of(*child);
        EXPECT_TRUE(eventually([&] { return image_of(pid).find(temp_.path().string()) == 0; }));
    }
    EXPECT_TRUE(replace::is_daemon_process(pid_of(daemon)));
    EXPECT_TRUE(replace::is_daemon_process(pid_of(other_case)));
    // A suffix on the name disqualifies it, so matching is on the whole file name.
    EXPECT_FALSE(replace::is_daemon_process(pid_of(renamed)));
    // This test binary's own image is not a daemon.
    EXPECT_FALSE(replace::is_daemon_process(static_cast<std::uint32_t>(::getpid())));
    for (auto* child : {&daemon, &other_case, &renamed}) stop(*child);
}

TEST_F(DaemonImageTest, ADeletedBinaryStillShowsItsPath) {
    const auto binary = copy_program(sleep_binary(), temp_.path() / "cinderwickd");
    auto daemon = start({binary.string(), "30"});
    const auto pid = pid_of(daemon);
    ASSERT_TRUE(eventually([&] { return replace::is_daemon_process(pid); }));
    // After removal, image still equals the original path, and the name check still accepts the
    // process.
    std::filesystem::remove(binary);
    auto facts = platform::real_system().process_facts(pid);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->image, binary.string());
    EXPECT_TRUE(replace::is_daemon_process(pid));
    stop(daemon);
}

TEST_F(DaemonImageTest, HardKillStopsOnlyADaemon) {
    auto daemon = sleeper("cinderwickd");
    auto other = sleeper("not-the-daemon");
    ASSERT_TRUE(eventually([&] { return replace::is_daemon_process(pid_of(daemon)); }));
    ASSERT_TRUE(eventually([&] { return image_of(pid_of(other)).ends_with("not-the-daemon"); }));

    // NotDaemon leaves the other child alone. try_wait giving an empty optional shows it is still
    // running.
    EXPECT_EQ(replace::hard_kill(pid_of(other)), replace::KillOutcome::NotDaemon);
    auto still_running = other.try_wait();
    ASSERT_TRUE(still_running);
    EXPECT_EQ(*still_running, std::nullopt);

    EXPECT_EQ(replace::hard_kill(pid_of(daemon)), replace::KillOutcome::Killed);
    auto status = daemon.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    // Once reaped the pid names nothing, so a second kill is refused.
    EXPECT_EQ(replace::hard_kill(pid_of(daemon)), replace::KillOutcome::NotDaemon);  // reaped: gone
    stop(other);
}

TEST_F(DaemonImageTest, SearchFindsTheDaemonOfThisStateDirectoryOnly) {
    const auto binary = copy_program(CW_FAKE_DAEMON, temp_.path() / "cinderwickd");
    const std::string state = (temp_.path() / "state").string();
    std::filesystem::create_directories(state);
    auto daemon = start({binary.string(), "--data-dir", state, "start", "--mode", "ipc-server"},
                        {{"FAKE_DAEMON_MODE", "never-bind"}});
    const auto pid = pid_of(daemon);
    // eventually waits until the started process's image and arguments are visible in the process
    // table.
    ASSERT_TRUE(eventually([&] { return replace::find_daemon_pids(state).has_value(); }));
    EXPECT_EQ(replace::find_daemon_pids(state), pid);
    EXPECT_EQ(replace::find_daemon_pids(state + "/"), pid);  // the same directory, spelled differently
    // A different directory finds no pid.
    EXPECT_EQ(replace::find_daemon_pids(temp_.path() / "other"), std::nullopt);
    stop(daemon);
}

// own is this process. Pid 20 belongs to owner 0, 30 names a subdirectory, 40 has another image
// and 50 has no data directory, so none match. Pid 60 matches through the --data-dir=/s form and
// an upper-case name, and 70 matches too, yet the result is the single pid 60.
TEST(ProcessTable, SearchSkipsOurselvesOtherUsersAndOtherSessions) {
    FakeSystem system;
    system.add(system.own, "/opt/cw/cinderwickd", {"cinderwickd", "--data-dir", "/s"});
    system.add(20, "/opt/cw/cinderwickd", {"cinderwickd", "--data-dir", "/s"}, /*owner=*/0);
    system.add(30, "/opt/cw/cinderwickd", {"cinderwickd", "--data-dir", "/s/other"});
    system.add(40, "/opt/cw/cinderwick-mcp", {"cinderwick-mcp", "--data-dir", "/s"});
    system.add(50, "/opt/cw/cinderwickd", {"cinderwickd", "start"});
    EXPECT_EQ(replace::find_daemon_pids("/s", system), std::nullopt);

    system.add(60, "/opt/cw/CINDERWICKD", {"CINDERWICKD", "--data-dir=/s", "start"});
    system.add(70, "/opt/cw/cinderwickd", {"cinderwickd", "--data-dir", "/s"});
    EXPECT_EQ(replace::find_daemon_pids("/s", system), 60u);
    // Searching sends no signals.
    EXPECT_TRUE(system.killed.empty());
}

TEST(ProcessTable, HardKillNeverSignalsAnotherUsersOrARecycledProcess) {
    FakeSystem system;
    system.add(20, "/opt/cw/cinderwickd", {}, /*owner=*/0);
    // Owner 0 differs from the fake's uid, so hard_kill returns an error carrying the permission
    // message instead of a KillOutcome.
    auto other_user = replace::hard_kill(20, system);
    ASSERT_FALSE(other_user);
    EXPECT_EQ(other_user.error().display(), "Operation not permitted (os error 1)");

    // The pid is a daemon at the first look and another program once held: nothing is signalled.
    system.add(30, "/opt/cw/cinderwickd");
    // held gives the facts seen on the second look, and they name another image, so the kill is
    // refused.
    system.held[30] = platform::ProcessFacts{30, system.uid, "/usr/bin/vim", {}, {}};
    EXPECT_EQ(replace::hard_kill(30, system), replace::KillOutcome::NotDaemon);
    EXPECT_TRUE(system.killed.empty());

    system.held.clear();
    // With both looks agreeing, the fake records exactly this one kill.
    EXPECT_EQ(replace::hard_kill(30, system), replace::KillOutcome::Killed);
    EXPECT_EQ(system.killed, std::vector<std::uint32_t>{30});
    // An unknown pid is NotDaemon, not an error.
    EXPECT_EQ(replace::hard_kill(99, system), replace::KillOutcome::NotDaemon);
}

}  // namespace
}  // namespace cw::supervisor
