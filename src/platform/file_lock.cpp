/*
 * Takes an exclusive flock on a file or a directory without waiting and reports it as a
 * LockAttempt. Both entry points only open a descriptor and pass the result to lock_opened. That
 * function turns an open failure into Failed, which is the default outcome, so only `error` is
 * set. It narrows a file of ours, then tries the lock.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_open.h"

namespace cw::platform {

namespace {

LockAttempt lock_opened(std::expected<UniqueFd, OsError> fd) {
    LockAttempt attempt;
    if (!fd) {
        attempt.error = fd.error();
        return attempt;
    }
    // Ours alone, like every file beside it: one an older run or a umask left wider is narrowed.
    struct stat info {};
    // Example: a file of mode 0644 whose owner is our effective uid becomes 0600. If fstat or
    // fchmod fails, the mode stays as it is and the lock is still tried.
    if (::fstat(fd->get(), &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0)
        (void)::fchmod(fd->get(), info.st_mode & 0700);
    for (;;) {
        if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) {
            attempt.outcome = LockAttempt::Outcome::Acquired;
            attempt.handle = std::move(*fd);
            return attempt;
        }
        // An interrupted flock is retried. EWOULDBLOCK means another open file holds the lock, and
        // `error` is then left at its default.
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            attempt.outcome = LockAttempt::Outcome::Contended;
        } else {
            attempt.error = OsError::last();
        }
        return attempt;
    }
}

}  // namespace

LockAttempt try_lock_file(const std::string& path) {
    return lock_opened(open_cloexec(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY, 0600));
}

LockAttempt try_lock_directory(int dir_fd) {
    return lock_opened(openat_cloexec(dir_fd, ".", O_RDONLY | O_DIRECTORY));
}

}  // namespace cw::platform
