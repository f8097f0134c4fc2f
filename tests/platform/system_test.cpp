/*
 * Runs the real System implementation against the live kernel. It reads process facts and the pid
 * list for this process, and runs kill_process with a check callback on a spawned `sleep` child.
 * It then runs the file calls inside a temporary directory: directory creation, no-clobber writes,
 * reads, path kinds, renames, listing and removal. Before any kill, sleeper and await_exec make
 * sure the child's facts show its own image and not the parent's.
 */
#include "platform/system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace cw::platform {
namespace {

using test_support::TempDir;

// Sends the child's output to null so it writes nothing to the test log. If the spawn fails, it
// aborts the whole test binary rather than return a moved-from child.
ChildProcess sleeper() {
    SpawnOptions options;
    options.argv = {"sleep", "30"};
    options.stdout_target = StdioTarget::null();
    options.stderr_target = StdioTarget::null();
    auto child = spawn_process(options);
    if (!child) std::abort();
    return std::move(*child);
}

/// Waits until the child runs its own image (right after the spawn it may still be our copy).
void await_exec(System& system, const ChildProcess& child) {
    // Polls up to 1000 times at 5 ms intervals, roughly five seconds, before failing the test.
    for (int i = 0; i < 1000; ++i) {
        auto facts = system.process_facts(static_cast<std::uint32_t>(child.pid()));
        if (facts && facts->image.ends_with("/sleep")) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the child never ran sleep";
}

TEST(RealSystem, TellsOfOurOwnProcess) {
    System& system = real_system();
    const auto own = static_cast<std::uint32_t>(::getpid());
    EXPECT_EQ(system.own_pid(), own);
    auto pids = system.list_pids();
    ASSERT_TRUE(pids);
    EXPECT_NE(std::find(pids->begin(), pids->end(), own), pids->end());
    auto facts = system.process_facts(own);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->uid, ::geteuid());
    EXPECT_EQ(facts->image, std::filesystem::read_symlink("/proc/self/exe").string());
    ASSERT_FALSE(facts->command_line.empty());
    // Pid 0 gives no facts.
    EXPECT_EQ(system.process_facts(0), std::nullopt);
}

TEST(RealSystem, KillsOnlyWhatTheCheckAccepts) {
    System& system = real_system();
    ChildProcess child = sleeper();
    await_exec(system, child);
    const auto pid = static_cast<std::uint32_t>(child.pid());

    std::optional<ProcessFacts> seen;
    // The check receives the live process's facts and returns false. The result must be Refused,
    // and try_wait showing nullopt confirms the child is still running.
    auto refused = system.kill_process(pid, [&](const ProcessFacts& facts) {
        seen = facts;
        return false;
    });
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, KillResult::Refused);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->pid, pid);
    EXPECT_EQ(seen->command_line, (std::vector<std::string>{"sleep", "30"}));
    auto running = child.try_wait();
    ASSERT_TRUE(running);
    EXPECT_EQ(*running, std::nullopt);

    // An accepting check with a ten-second wait must report Exited, and the reaped status must
    // show SIGKILL.
    auto killed = system.kill_process(
        pid, [](const ProcessFacts&) { return true; }, std::chrono::seconds(10));
    ASSERT_TRUE(killed);
    EXPECT_EQ(*killed, KillResult::Exited);
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);

    // Reaped: nothing is there to hold, whatever the check says.
    EXPECT_EQ(system.kill_process(pid, [](const ProcessFacts&) { return true; }), KillResult::Refused);
    // Once the child is reaped, the pid no longer counts as alive.
    EXPECT_FALSE(system.pid_alive(pid));
}

TEST(RealSystem, FileCalls) {
    System& system = real_system();
    TempDir temp;
    const std::filesystem::path nested = temp.path() / "a" / "b";
    ASSERT_TRUE(system.create_directories(nested));
    // Directories made along the way carry only the owner's permissions.
    EXPECT_EQ(std::filesystem::status(temp.path() / "a").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    ::chmod(nested.c_str(), 0755);
    ASSERT_TRUE(system.create_directories(nested));  // present: left as it is
    // The 0755 set by hand survives the second create_directories call.
    EXPECT_EQ(std::filesystem::status(nested).permissions() & std::filesystem::perms::all,
              static_cast<std::filesystem::perms>(0755));

    ASSERT_TRUE(system.write_file(nested / "f", "bytes"));
    // New files are created readable and writable by the owner only.
    EXPECT_EQ(std::filesystem::status(nested / "f").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(system.read_file(nested / "f"), "bytes");
    // Creating a directory under a regular file fails.
    EXPECT_FALSE(system.create_directories(nested / "f" / "g"));

    std::filesystem::create_symlink(nested / "f", nested / "link");
    EXPECT_EQ(system.write_file(nested / "link", "x").error().code, EEXIST);   // never through a link
    EXPECT_EQ(system.write_file(nested / "f", "again").error().code, EEXIST);  // nor over a file
    EXPECT_EQ(system.read_file(nested / "f"), "bytes");
    // path_kind follows the link and reports what it points to.
    EXPECT_EQ(system.path_kind(nested / "link"), PathKind::Regular);
    EXPECT_EQ(system.path_kind(temp.path() / "a"), PathKind::Directory);
    EXPECT_EQ(system.path_kind(temp.path() / "missing"), PathKind::Missing);

    ASSERT_TRUE(system.rename_file(nested / "f", nested / "g"));
    auto names = system.list_directory(nested);
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"g", "link"}));
    ASSERT_TRUE(system.remove_file(nested / "g"));
    // Removing a file that is already gone fails with ENOENT.
    EXPECT_EQ(system.remove_file(nested / "g").error().code, ENOENT);
    EXPECT_EQ(system.list_directory(temp.path() / "missing").error().code, ENOENT);
}

}  // namespace
}  // namespace cw::platform
