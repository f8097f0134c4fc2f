#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon_process.h"

namespace cw::e2e {
namespace {

mode_t mode_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    return names;
}

/// A directory that already exists when the daemon comes: made here, then given `mode` (and `owner`).
std::string existing_dir(const Sandbox& sandbox, const std::string& name, mode_t mode, uid_t owner) {
    const std::string dir = (sandbox.root() / name).string();
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(::chown(dir.c_str(), owner, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
    return dir;
}

TEST(DataDirectory, AnExistingOneIsUsedOrRefusedButNeverChanged) {
    Sandbox sandbox;
    const std::string ok = existing_dir(sandbox, "private", 0700, ::geteuid());
    const Finished used = run_daemon(sandbox, {"--data-dir", ok, "check"});
    EXPECT_EQ(used.status, 0) << used.err;
    EXPECT_EQ(mode_of(ok), 0700u);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(ok) / "cinderwick.db"));

    // Others may list it but not write to it (a home made with the usual umask): used as it is.
    const std::string listed = existing_dir(sandbox, "listed", 0755, ::geteuid());
    const Finished listed_run = run_daemon(sandbox, {"--data-dir", listed, "check"});
    EXPECT_EQ(listed_run.status, 0) << listed_run.err;
    EXPECT_EQ(mode_of(listed), 0755u);
    EXPECT_EQ(mode_of(listed + "/cinderwick.db"), 0600u);

    // Others may write into it (a /tmp of its own): refused as it is, nothing made inside.
    const std::string shared = existing_dir(sandbox, "shared", 01777, ::geteuid());
    const Finished refused = run_daemon(sandbox, {"--data-dir", shared, "check"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "cinderwickd: self-check failed: bootstrap error: failed to create data dir '" +
                               shared +
                               "': has mode 1777; an existing data dir is used only when nobody else "
                               "can write to it, and is never changed\n");
    EXPECT_EQ(mode_of(shared), 01777u);
    EXPECT_TRUE(names_in(shared).empty());

    // What the daemon makes itself is private, parents included.
    const std::string fresh = (sandbox.root() / "new" / "state").string();
    const Finished made = run_daemon(sandbox, {"--data-dir", fresh, "check"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(mode_of((sandbox.root() / "new").string()), 0700u);
    EXPECT_EQ(mode_of(fresh), 0700u);
    EXPECT_EQ(mode_of(fresh + "/cinderwick.db"), 0600u);
}

TEST(DataDirectory, ARefusedOneGetsNoLogOrAnythingElse) {
    Sandbox sandbox;
    struct Case {
        std::string dir;
        std::string why;
    };
    std::vector<Case> cases;
    const std::string shared = existing_dir(sandbox, "shared", 01777, ::geteuid());
    cases.push_back({shared,
                     "has mode 1777; an existing data dir is used only when nobody else can write to "
                     "it, and is never changed"});
    if (::geteuid() == 0) {
        // Root could write anywhere: another user's open directory is refused before anything is made.
        const std::string theirs = existing_dir(sandbox, "theirs", 0777, 65534);
        cases.push_back({theirs, "owned by uid 65534, not by uid 0"});
    }
    for (const auto& c : cases) {
        const mode_t before = mode_of(c.dir);
        Daemon daemon(sandbox, {"--data-dir", c.dir, "start"});
        const auto done = daemon.wait();
        if (!done) {
            ADD_FAILURE() << c.dir << ": the daemon served a directory it must refuse";
            continue;
        }
        EXPECT_EQ(done->status, 2) << done->err;
        EXPECT_EQ(done->err, "cinderwickd: runtime error: bootstrap error: failed to create data dir '" +
                                 c.dir + "': " + c.why + "\n");
        EXPECT_EQ(mode_of(c.dir), before) << c.dir;
        EXPECT_TRUE(names_in(c.dir).empty()) << c.dir << " holds " << names_in(c.dir).front();
    }
}

// As strict modes judge a home: a directory above the data dir that others may write to (not sticky)
// would let them move the data dir away and put theirs in its place.
TEST(DataDirectory, AParentOthersMayWriteToIsRefused) {
    Sandbox sandbox;
    const std::string why =
        ": others may write to it and it is not sticky; a data dir is used only when nobody "
        "else can move it or put another in its place\n";
    struct Case {
        std::string parent;
        mode_t mode;
        bool existing;  ///< the data dir is there already (else the daemon makes it)
        bool refused;
    };
    const Case cases[] = {
        {"open", 0777, true, true},
        {"group", 0770, true, true},
        {"open-new", 0777, false, true},
        {"sticky", 01777, true, false},
    };
    for (const auto& c : cases) {
        const std::string parent = existing_dir(sandbox, c.parent, c.mode, ::geteuid());
        const std::string dir = parent + "/state";
        if (c.existing) {
            ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        }
        const Finished run = run_daemon(sandbox, {"--data-dir", dir, "check"});
        if (!c.refused) {
            EXPECT_EQ(run.status, 0) << c.parent << ": " << run.err;
            continue;
        }
        EXPECT_EQ(run.status, 1) << c.parent;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        EXPECT_EQ(run.err, "cinderwickd: self-check failed: bootstrap error: failed to create data dir '" +
                               dir + "': parent directory " + parent + " has mode " + mode + why)
            << c.parent;
        EXPECT_EQ(names_in(parent),
                  c.existing ? std::vector<std::string>{"state"} : std::vector<std::string>{})
            << c.parent;
        if (c.existing) {
            EXPECT_TRUE(names_in(dir).empty()) << c.parent;
        }
    }
}

/// The daemon's threads: true once one of them waits for the other end of a FIFO.
bool waits_on_fifo(pid_t pid) {
    std::error_code failed;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", failed)) {
        if (read_text(task.path() / "wchan").find("wait_for_partner") != std::string::npos) return true;
    }
    return false;
}

// Everything in the data dir is reached through the directory that was checked: another directory put
// at its path after the check (while the daemon is held up opening its log, here a FIFO) gets nothing.
TEST(DataDirectory, ADirectoryPutInPlaceOfTheCheckedOneGetsNothing) {
    Sandbox sandbox;
    const std::string dir = existing_dir(sandbox, "state", 0700, ::geteuid());
    const std::string moved = (sandbox.root() / "checked").string();
    ASSERT_EQ(::mkdir((dir + "/logs").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((dir + "/logs/cinderwickd.log").c_str(), 0600), 0);

    Daemon daemon(sandbox, {"--data-dir", dir, "start"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!waits_on_fifo(daemon.pid()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(waits_on_fifo(daemon.pid()));
    ASSERT_EQ(::rename(dir.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir + "/logs").c_str(), 0700), 0);
    // The log's reader: opening it lets the daemon on; it reads until the daemon closes the log.
    std::thread reader([fifo = moved + "/logs/cinderwickd.log"] {
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[4096];
        while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) {
        }
        if (fd >= 0) ::close(fd);
    });
    EXPECT_TRUE(wait_for_health(sandbox.socket()));
    const auto pid_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(moved + "/cinderwickd.pid") &&
           std::chrono::steady_clock::now() < pid_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    call(sandbox.socket(), "shutdown");
    const auto done = daemon.wait();
    reader.join();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, 0) << done->err;

    EXPECT_EQ(names_in(dir), std::vector<std::string>{"logs"});
    EXPECT_TRUE(names_in(dir + "/logs").empty());
    for (const char* name : {"cinderwick.db", "cinderwickd.lock"})
        EXPECT_TRUE(std::filesystem::exists(moved + "/" + name)) << name;
    EXPECT_EQ(mode_of(moved + "/cinderwick.db"), 0600u);
}

// The log is ours alone, as the database is: one an older run left readable by others is narrowed.
TEST(DataDirectory, AnOldLogLeftReadableIsNarrowed) {
    Sandbox sandbox;
    const std::string dir = existing_dir(sandbox, "state", 0700, ::geteuid());
    ASSERT_EQ(::mkdir((dir + "/logs").c_str(), 0700), 0);
    const std::string log = dir + "/logs/cinderwickd.log";
    std::ofstream(log) << "an older run\n";
    ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
    Daemon daemon(sandbox, {"--data-dir", dir, "start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket()));
    EXPECT_EQ(mode_of(log), 0600u);
    EXPECT_EQ(mode_of(dir + "/cinderwick.db"), 0600u);
    call(sandbox.socket(), "shutdown");
    EXPECT_TRUE(daemon.wait().has_value());
}

// Everything the daemon keeps in its data dir is ours alone, whatever an older run or a umask left.
TEST(DataDirectory, WhatAnOlderRunLeftWiderIsNarrowed) {
    Sandbox sandbox;
    const std::string dir = existing_dir(sandbox, "state", 0700, ::geteuid());
    struct Case {
        std::string name;
        bool directory;
        mode_t left;
        mode_t narrowed;
    };
    const Case cases[] = {
        {"logs", true, 0755, 0700},
        {"logs/cinderwickd.log", false, 0644, 0600},
        {"cinderwickd.lock", false, 0666, 0600},
        {"cinderwick.db", false, 0644, 0600},
    };
    for (const auto& c : cases) {
        const std::string path = dir + "/" + c.name;
        if (c.directory) {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << c.name;
        } else {
            std::ofstream{path};
        }
        ASSERT_EQ(::chmod(path.c_str(), c.left), 0) << c.name;
    }
    Daemon daemon(sandbox, {"--data-dir", dir, "start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << read_text(dir + "/logs/cinderwickd.log");
    for (const auto& c : cases) EXPECT_EQ(mode_of(dir + "/" + c.name), c.narrowed) << c.name;
    call(sandbox.socket(), "shutdown");
    EXPECT_TRUE(daemon.wait().has_value());
}

}  // namespace
}  // namespace cw::e2e
