#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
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

}  // namespace
}  // namespace cw::e2e
