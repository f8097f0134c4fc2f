/*
 * Checks the bring-up lock across processes, with forked children taking it through try_lock_file.
 * Each child reports its outcome as one digit on a pipe, so the parent can compare outcomes while
 * the child goes on holding. The first test shows the lock lasts as long as its holder lives. The
 * second shows that an exec'd child keeps no lock its parent has let go.
 */
#include "supervisor/bring_up_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"

namespace cw::supervisor {
namespace {

using testing::TempDir;

/// A child process that takes the lock, reports the outcome on a pipe and then waits to be killed.
pid_t hold_in_child(const std::string& path, int& outcome) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        LockAttempt attempt = try_lock_file(path);
        // Encodes the Outcome as one digit character, so value 1 becomes '1'. Values of 10 or more
        // would not round-trip.
        const char byte = static_cast<char>('0' + static_cast<int>(attempt.outcome));
        (void)!::write(report[1], &byte, 1);
        // The child never exits on its own, so whatever it acquired stays held until the parent
        // kills it.
        for (;;) ::pause();
    }
    ::close(report[1]);
    char byte = 0;
    outcome = ::read(report[0], &byte, 1) == 1 ? byte - '0' : -1;
    ::close(report[0]);
    return pid;
}

TEST(BringUpLock, ExcludesOtherProcessesUntilTheHolderIsKilled) {
    TempDir temp;
    const std::string path = temp.sub(std::string(kLockFileName));
    int outcome = -1;
    const pid_t holder = hold_in_child(path, outcome);
    ASSERT_EQ(outcome, static_cast<int>(LockAttempt::Outcome::Acquired));

    EXPECT_EQ(try_lock_file(path).outcome, LockAttempt::Outcome::Contended);
    int second = -1;
    const pid_t contender = hold_in_child(path, second);
    EXPECT_EQ(second, static_cast<int>(LockAttempt::Outcome::Contended));

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // The contender is still running but never acquired the lock. Killing and reaping the holder
    // alone frees it.
    EXPECT_EQ(try_lock_file(path).outcome, LockAttempt::Outcome::Acquired);
    ::kill(contender, SIGKILL);
    ::waitpid(contender, nullptr, 0);
}

TEST(BringUpLock, AChildDoesNotInheritIt) {
    TempDir temp;
    const std::string path = temp.sub(std::string(kLockFileName));
    LockAttempt held = try_lock_file(path);
    ASSERT_TRUE(held.acquired());
    // A plain fork and exec: only close-on-exec keeps the descriptor (and so the lock) from the child.
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(testing::sleep_binary().c_str(), "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Waits until the child has exec'd the sleep binary, so the check below runs only after
    // close-on-exec has closed the child's copy of the descriptor.
    ASSERT_TRUE(testing::eventually([&] {
        std::error_code error;
        auto image = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", error);
        return !error && image == std::filesystem::canonical(testing::sleep_binary());
    }));
    // Dropping the handle lets go of the lock. Acquired afterwards shows the live child holds no
    // copy.
    held.handle.reset();
    EXPECT_EQ(try_lock_file(path).outcome, LockAttempt::Outcome::Acquired);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace cw::supervisor
