#pragma once

#include <string>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace cw::platform {

/// Outcome of one attempt at an exclusive, fail-immediately lock on a whole file.
/// The lock is flock(2)-based, so it belongs to the open file: it separates handles (a second attempt
/// from the same process is Contended too) and vanishes when `handle` is closed or the process dies.
struct LockAttempt {
    enum class Outcome {
        Acquired,   ///< `handle` holds the lock for as long as it stays open
        Contended,  ///< another handle holds it; nothing is left open
        Failed,     ///< open or flock failed with `error`; nothing is left open
    };
    Outcome outcome = Outcome::Failed;
    UniqueFd handle;
    OsError error;

    bool acquired() const noexcept { return outcome == Outcome::Acquired; }
};

/// Opens `path` read-write, creating it 0600 when missing and never truncating it (its content is
/// neither read nor written), O_CLOEXEC and O_NOFOLLOW (a symlink at `path` fails with ELOOP), then
/// flock(LOCK_EX | LOCK_NB). An existing file of ours that group or others may use is narrowed to the
/// owner's bits. Never waits. The file is never removed, so every attempt locks the
/// same inode. A missing parent directory is Failed with ENOENT; nothing is created but the file.
LockAttempt try_lock_file(const std::string& path);

/// The same lock on the directory `dir_fd` is open on, itself rather than a file in it, taken through a
/// descriptor of its own (O_RDONLY | O_DIRECTORY | O_CLOEXEC, opened as "." of `dir_fd`), so closing
/// `handle` releases it and nothing else. The lock is on the directory's inode: every spelling of its
/// path (relative, through a link) meets the same lock.
LockAttempt try_lock_directory(int dir_fd);

}  // namespace cw::platform
