/*
 * Tests the update-lock preflight, which finds running copies of the program's binaries under a
 * package directory and stops them before an update. Paths are first turned into keys by
 * normalize_separators. Preflight then prints the scope and lists processes through a system
 * interface: a FakeSystem here, or the real system in the last test. It hands each matching pid to
 * a stopper together with a predicate the stopper applies to that process's facts, and writes
 * every result as a line on the given stream. The exit code is 1 when a stop or the process
 * snapshot fails, and 0 otherwise.
 */
#include "cli/update_locks.h"

#include <gtest/gtest.h>

#include <sstream>

#include "supervisor/fake_system.h"
#include "supervisor/support.h"

namespace cw::cli {
namespace {

using supervisor::testing::FakeSystem;
using supervisor::testing::TempDir;
using update_locks::UpdateLockOutcome;

// Keys collapse runs of slashes and drop trailing ones except for the root. They keep case and
// backslashes as written, leave relative paths relative, and replace a byte that is not valid
// UTF-8 with the encoded replacement character U+FFFD.
TEST(UpdateLocks, PathKeys) {
    const struct {
        std::string path;
        std::string key;
    } cases[] = {{"/a/b", "/a/b"},
                 {"/a/b/", "/a/b"},
                 {"/a//b///", "/a/b"},
                 {"/", "/"},
                 {"///", "/"},
                 {"rel/x/", "rel/x"},
                 {"/A/B", "/A/B"},
                 {R"(c:\pkg\)", R"(c:\pkg\)"},
                 {"/a/\xff", "/a/\xef\xbf\xbd"}};
    for (const auto& c : cases) EXPECT_EQ(normalize_separators(c.path), c.key) << c.path;
}

// Records what the stopper saw for one pid: whether its acceptance predicate takes the facts as
// read, and whether it still takes them with the uid bumped or the image swapped.
struct Recorded {
    std::uint32_t pid;
    bool accepts_same;
    bool accepts_other_uid;
    bool accepts_other_image;
};

// Skipped before the stopper runs: our own pid, an image outside the scope, a suffixed or
// differently cased name, another user's process, a sibling directory that only shares the scope's
// text prefix, and an unreadable image.
TEST(UpdateLocks, StopsOnlyOurOwnCopiesUnderTheScope) {
    TempDir temp;
    const auto scope = std::filesystem::canonical(temp.path()) / "pkg";
    std::filesystem::create_directories(scope);
    const std::string in = scope.string();
    FakeSystem system;
    system.add(system.own, in + "/bin/cinderwick");  // ourselves
    system.add(11, in + "/bin/cinderwickd");
    system.add(12, in + "/cinderwick-mcp");
    system.add(13, "/elsewhere/cinderwickd");
    system.add(14, in + "/bin/cinderwickd-old");
    system.add(15, in + "/bin/CinderwickD");
    system.add(16, in + "/bin/cinderwickd", {}, system.uid + 1);  // another user's: never touched
    system.add(17, in + "ab/cinderwick");                         // a sibling sharing the name prefix
    system.add(18, "");                                           // image unreadable
    system.add(19, in + "/deep/er/cinderwick");

    std::vector<Recorded> calls;
    // Held through a pointer so the same stopper lambda can later read facts from the second
    // FakeSystem once it is repointed.
    FakeSystem* table = &system;
    const update_locks::Stopper stopper =
        [&](std::uint32_t pid, const std::function<bool(const platform::ProcessFacts&)>& accept)
        -> std::expected<std::optional<UpdateLockOutcome>, std::string> {
        // The held facts are tested three ways: unchanged, with another uid, and with another
        // image path.
        auto held = *table->process_facts(pid);
        auto other_uid = held;
        other_uid.uid += 1;
        auto other_image = held;
        other_image.image = "/usr/bin/sleep";
        calls.push_back({pid, accept(held), accept(other_uid), accept(other_image)});
        // Outcomes vary per pid so each log form appears: pid 12 reports terminate_sent, pid 19
        // fails with an OS error text, and the rest report stopped.
        if (pid == 12) return UpdateLockOutcome::terminate_sent;
        if (pid == 19) return std::unexpected(std::string("Operation not permitted (os error 1)"));
        return UpdateLockOutcome::stopped;
    };

    std::ostringstream err;
    // The doubled trailing slash is dropped from the printed scope. The one failure, for pid 19,
    // makes the exit code 1 even though the other two stops succeeded.
    EXPECT_EQ(update_locks::preflight(in + "//", err, system, stopper), 1);
    EXPECT_EQ(err.str(), "cinderwick: update-lock preflight scope " + in + "\n" +
                             "cinderwick: stopped pid 11 (" + in + "/bin/cinderwickd)\n" +
                             "cinderwick: terminate_sent pid 12 (" + in + "/cinderwick-mcp)\n" +
                             "cinderwick: failed to stop pid 19 (" + in +
                             "/deep/er/cinderwick): Operation not permitted (os error 1)\n");
    // Exactly pids 11, 12 and 19 reached the stopper, and for each the predicate accepted only the
    // unchanged facts.
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& call : calls) {
        EXPECT_TRUE(call.accepts_same) << call.pid;
        EXPECT_FALSE(call.accepts_other_uid) << call.pid;
        EXPECT_FALSE(call.accepts_other_image) << call.pid;
    }

    // A scope that does not exist is taken as given: absolute, it still owns what lies below it.
    std::ostringstream missing;
    FakeSystem later;
    later.add(21, "/nowhere/pkg/cinderwickd");
    table = &later;
    // With no directory on disk, the absolute scope is used as written, so pid 21 below it is
    // stopped and the exit code is 0.
    EXPECT_EQ(update_locks::preflight("/nowhere/pkg", missing, later, stopper), 0);
    EXPECT_EQ(missing.str(),
              "cinderwick: update-lock preflight scope /nowhere/pkg\n"
              "cinderwick: stopped pid 21 (/nowhere/pkg/cinderwickd)\n");
    std::ostringstream relative;
    // A relative scope matches no absolute image path, so nothing is stopped, and finding nothing
    // still counts as success.
    EXPECT_EQ(update_locks::preflight("nowhere/pkg", relative, later, stopper), 0);
    EXPECT_EQ(relative.str(),
              "cinderwick: update-lock preflight scope nowhere/pkg\n"
              "cinderwick: no owned running binaries found for update.\n");
}

// A system whose pid listing always fails with EACCES, to drive the snapshot error path.
class NoSnapshot : public FakeSystem {
  public:
    std::expected<std::vector<std::uint32_t>, platform::OsError> list_pids() override {
        return std::unexpected(platform::OsError{EACCES});
    }
};

// The scope line is printed before the snapshot is taken, and a failed snapshot yields exit code 1
// with the OS error text.
TEST(UpdateLocks, AFailedSnapshotIsAFailure) {
    NoSnapshot system;
    std::ostringstream err;
    EXPECT_EQ(update_locks::preflight("/pkg", err, system), 1);
    EXPECT_EQ(err.str(),
              "cinderwick: update-lock preflight scope /pkg\n"
              "cinderwick: update-lock process snapshot failed: " +
                  platform::os_error_text(EACCES) + "\n");
}

TEST(UpdateLocks, RealCopiesInsideTheScopeEndAndOthersRun) {
    using namespace supervisor::testing;
    TempDir temp;
    const auto scope = temp.path() / "node_modules" / "pkg";
    std::filesystem::create_directories(scope / "bin");
    std::filesystem::create_directories(temp.path() / "outside");
    std::vector<platform::ChildProcess> inside;
    for (const char* name : {"cinderwick", "cinderwickd", "cinderwick-mcp"}) {
        // Copies of the sleep binary under the program's names, each running for 30 seconds inside
        // the scope's bin directory.
        inside.push_back(start({copy_program(sleep_binary(), scope / "bin" / name).string(), "30"}));
    }
    auto outside =
        start({copy_program(sleep_binary(), temp.path() / "outside" / "cinderwickd").string(), "30"});
    // Lies inside the scope, but its name does not match, so it must survive.
    auto renamed = start({copy_program(sleep_binary(), scope / "bin" / "cinderwick.old").string(), "30"});
    for (auto* child : {&inside[0], &inside[1], &inside[2], &outside, &renamed}) {
        const auto pid = static_cast<std::uint32_t>(child->pid());
        // Waits until each child's facts are readable and its image no longer ends in sleep, so
        // preflight sees the copied names.
        ASSERT_TRUE(eventually([&] {
            auto facts = platform::real_system().process_facts(pid);
            return facts && !facts->image.ends_with("sleep");
        }));
    }

    std::ostringstream err;
    // Uses the real system and the default stopper; err is printed if the check fails.
    EXPECT_EQ(update_locks::preflight(scope, err), 0) << err.str();
    for (auto& child : inside) {
        auto status = child.wait();
        ASSERT_TRUE(status);
        // Each matched copy ended by SIGTERM and was logged as stopped.
        EXPECT_EQ(status->signal, SIGTERM);
        EXPECT_NE(err.str().find("cinderwick: stopped pid " + std::to_string(child.pid()) + " ("),
                  std::string::npos)
            << err.str();
    }
    // The outside copy and the renamed copy are still running after preflight.
    EXPECT_TRUE(platform::real_system().pid_alive(static_cast<std::uint32_t>(outside.pid())));
    EXPECT_TRUE(platform::real_system().pid_alive(static_cast<std::uint32_t>(renamed.pid())));
    // Both survivors are killed and reaped so they do not outlive the test.
    for (auto* child : {&outside, &renamed}) {
        (void)child->kill();
        (void)child->wait();
    }
}

}  // namespace
}  // namespace cw::cli
