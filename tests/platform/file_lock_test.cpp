/*
 * Tests try_lock_file and try_lock_directory, which return a LockAttempt whose outcome is
 * Acquired, Contended or Failed, with a handle on success and an OsError on failure. Each test
 * makes its paths in a fresh TempDir, and a lock is freed by closing the handle it came with.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace cw::platform {
namespace {

using Outcome = LockAttempt::Outcome;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST(FileLockTest, ExcludesSecondHandleUntilTheFirstCloses) {
    test_support::TempDir temp;
    const std::string path = temp.sub("cinderwickd.lock");
    LockAttempt first = try_lock_file(path);
    ASSERT_EQ(first.outcome, Outcome::Acquired) << first.error.display();
    EXPECT_TRUE(first.handle);
    // The handle must be close-on-exec, so it is not passed on across an exec.
    EXPECT_TRUE(::fcntl(first.handle.get(), F_GETFD) & FD_CLOEXEC);

    // A second attempt from this same process is refused, so the lock conflicts between two open
    // handles and not only between processes.
    LockAttempt second = try_lock_file(path);
    EXPECT_EQ(second.outcome, Outcome::Contended);
    EXPECT_FALSE(second.handle);

    pid_t child = ::fork();
    // The child leaves through _exit so it skips the parent's test teardown and reports through
    // its exit code alone.
    if (child == 0) _exit(try_lock_file(path).outcome == Outcome::Contended ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process is excluded too";

    // Closing the first handle frees the lock; the next attempt's handle is a temporary that
    // closes again at the end of its statement.
    first.handle.reset();
    EXPECT_EQ(try_lock_file(path).outcome, Outcome::Acquired);
}

TEST(FileLockTest, ExistingContentIsKept) {
    test_support::TempDir temp;
    const std::string path = temp.sub("lock");
    std::ofstream(path) << "12345";
    // Locking must neither truncate nor rewrite a file that already holds data.
    EXPECT_EQ(try_lock_file(path).outcome, Outcome::Acquired);
    EXPECT_EQ(read_file(path), "12345");
}

TEST(FileLockTest, OpenFailuresAreReported) {
    test_support::TempDir temp;
    ASSERT_EQ(::symlink(temp.sub("target").c_str(), temp.sub("link").c_str()), 0);
    struct Case {
        std::string path;
        int code;
    };
    // A missing parent directory gives ENOENT; a symlink, here dangling, gives ELOOP instead of
    // being followed.
    const Case cases[] = {{temp.sub("missing/lock"), ENOENT}, {temp.sub("link"), ELOOP}};
    for (const auto& c : cases) {
        LockAttempt attempt = try_lock_file(c.path);
        EXPECT_EQ(attempt.outcome, Outcome::Failed) << c.path;
        EXPECT_EQ(attempt.error.code, c.code) << c.path;
        EXPECT_FALSE(attempt.handle);
    }
    EXPECT_FALSE(std::filesystem::exists(temp.sub("target"))) << "a symlink is never followed";
}

// The directory's own lock: whatever path a descriptor of it was opened by (a link to it, a file lock
// in it beside), one holder excludes every other until its handle closes.
TEST(FileLockTest, ADirectoryIsLockedItselfWhateverItsPath) {
    test_support::TempDir temp;
    const std::string dir = temp.sub("state");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir.c_str(), temp.sub("alias").c_str()), 0);
    auto open_dir = [](const std::string& path) {
        return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY));
    };
    const UniqueFd by_path = open_dir(dir);
    const UniqueFd by_link = open_dir(temp.sub("alias"));
    ASSERT_TRUE(by_path && by_link);

    // by_path stays open after held.handle is reset below, so the lock lives on the returned
    // handle, not on the descriptor passed in.
    LockAttempt held = try_lock_directory(by_path.get());
    ASSERT_EQ(held.outcome, Outcome::Acquired) << held.error.display();
    EXPECT_TRUE(::fcntl(held.handle.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(try_lock_directory(by_link.get()).outcome, Outcome::Contended);
    EXPECT_EQ(try_lock_file(dir + "/cinderwickd.lock").outcome, Outcome::Acquired) << "a file in it is apart";
    held.handle.reset();
    EXPECT_EQ(try_lock_directory(by_link.get()).outcome, Outcome::Acquired);
    // An invalid descriptor is Failed, not Contended.
    EXPECT_EQ(try_lock_directory(-1).outcome, Outcome::Failed);
}

}  // namespace
}  // namespace cw::platform
