/*
 * Tests the listing of daemon sessions under a data root and the guarded removal of a pid file,
 * using temporary directories and a fake process table. The listing test seeds the root's own pid
 * file and several sub-directories: dead, rejected, live, malformed, missing and symlinked
 * entries. It then checks which of these become sessions and which pids reach the session check
 * callback. The removal test checks that a pid file goes only when it parses and names the given
 * pid.
 */
#include "supervisor/sessions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fake_system.h"
#include "support.h"

namespace cw::supervisor {
namespace {

using testing::FakeSystem;
using testing::TempDir;

// Creating the directory first lets nested session paths be seeded; a failed ASSERT returns from
// this helper only, so the calling test carries on.
void write_pid(const std::filesystem::path& dir, std::uint32_t pid, const std::string& endpoint = "e") {
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(write_pidfile(dir, RunningDaemon{pid, "0.1.0", endpoint}));
}

TEST(Sessions, ListsTheDefaultFirstThenEverySubDirectoryWithAPidFile) {
    TempDir temp;
    const auto root = temp.path() / "data";
    FakeSystem system;
    system.add(10, "/opt/bin/cinderwickd");
    system.add(11, "/usr/bin/sleep");
    system.add(12, "/opt/bin/cinderwickd");
    write_pid(root, 10);
    write_pid(root / "a", 99);  // dead
    write_pid(root / "b", 11);  // live, not ours to judge here: the check says no
    write_pid(root / "c", 12);
    std::filesystem::create_directories(root / "logs");  // no pid file: no session
    std::filesystem::create_directories(root / "bad");
    // Malformed JSON in a pid file: the expected map has no "bad" entry, so such a directory is
    // skipped rather than listed.
    std::ofstream(root / "bad" / "cinderwickd.pid") << "{not json";
    std::ofstream(root / "file") << "x";
    // The directory link is followed and listed under its own name with c's pid, so the check is
    // asked about live pid 12 a second time.
    std::filesystem::create_directory_symlink(root / "c", root / "link-to-c");

    std::vector<std::uint32_t> asked;
    const SessionCheck check = [&](std::uint32_t pid, const std::filesystem::path&) {
        asked.push_back(pid);
        // Every live pid is accepted except 11, which makes b a session that is listed but not
        // alive.
        return pid != 11;
    };
    const auto sessions = list_sessions(root, check, system);

    ASSERT_FALSE(sessions.empty());
    // The root itself is the default session and must come first; the rest are gathered into a map
    // because their order is not pinned.
    EXPECT_EQ(sessions.front(), (SessionEntry{"default", root, RunningDaemon{10, "0.1.0", "e"}, true}));
    std::map<std::string, std::pair<std::uint32_t, bool>> seeded;
    for (std::size_t i = 1; i < sessions.size(); ++i) {
        EXPECT_EQ(sessions[i].state_dir, root / sessions[i].token);
        seeded[sessions[i].token] = {sessions[i].daemon.pid, sessions[i].alive};
    }
    const std::map<std::string, std::pair<std::uint32_t, bool>> expected{
        {"a", {99, false}}, {"b", {11, false}}, {"c", {12, true}}, {"link-to-c", {12, true}}};
    EXPECT_EQ(seeded, expected);
    // The check is never asked about a dead pid.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), 99u), 0);
    // Four asks: pid 10 for the default, 11, 12 and 12 again for the link; the malformed file
    // never reaches the check.
    EXPECT_EQ(asked.size(), 4u);
}

TEST(Sessions, AMissingDataRootHasNoSessions) {
    TempDir temp;
    FakeSystem system;
    EXPECT_TRUE(list_sessions(
                    temp.path() / "nothing", [](auto, auto&) { return true; }, system)
                    .empty());
}

TEST(Sessions, PidFileIsRemovedOnlyWhileItNamesThePid) {
    TempDir temp;
    FakeSystem system;
    const auto dir = temp.path() / "s";
    write_pid(dir, 7);
    EXPECT_FALSE(remove_pidfile_if_pid(dir, 8, system));
    EXPECT_TRUE(std::filesystem::exists(dir / "cinderwickd.pid"));
    EXPECT_TRUE(remove_pidfile_if_pid(dir, 7, system));
    EXPECT_FALSE(std::filesystem::exists(dir / "cinderwickd.pid"));
    // With the file already gone, a second removal reports false.
    EXPECT_FALSE(remove_pidfile_if_pid(dir, 7, system));
    // An unparsable file is not ours to delete.
    std::ofstream(dir / "cinderwickd.pid") << "7";
    EXPECT_FALSE(remove_pidfile_if_pid(dir, 7, system));
    EXPECT_TRUE(std::filesystem::exists(dir / "cinderwickd.pid"));
}

}  // namespace
}  // namespace cw::supervisor
