#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <string>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace cw::platform {

/// Why a directory cannot be trusted as private. `display()` names the path and what is wrong.
struct PrivateDirError {
    enum class Kind {
        Io,            ///< mkdir/open/stat failed: see `os`
        Symlink,       ///< the path itself is a symbolic link
        NotDirectory,  ///< something other than a directory is there
        WrongOwner,    ///< owned by `owner`, not by the expected uid
        WrongMode,     ///< permission bits `mode` grant more than the access asked for allows
        UnsafeParent,  ///< a directory above it (`path`) is not owned by root or us (`owner`), or others
                       ///< may write to it (`mode`) and it is not sticky
    };
    Kind kind = Kind::Io;
    std::string path;
    OsError os;
    uid_t owner = 0;
    uid_t expected_owner = 0;
    mode_t mode = 0;
    bool others_may_read = false;  ///< the check allowed group and others to read and enter

    std::string display() const;
};

/// What a verified directory may grant besides its owner's rwx.
enum class DirAccess {
    OwnerOnly,      ///< nothing for group and others (0700)
    OthersMayRead,  ///< group and others may read and enter, never write (0755 at the most)
};

/// Creates `path` (its last component only; the parent must exist) with mode 0700 if it is missing,
/// then verifies it: a real directory (not a symlink), owned by `owner`, permission bits rwx for the owner
/// and nothing for group and others (setgid/sticky bits are ignored).
/// A directory this call created is set to 0700 whatever the umask; an existing one is never changed,
/// so a directory prepared by someone else fails closed. Returns an O_DIRECTORY descriptor of the very
/// directory that was verified, for *at() calls free of races on the path.
std::expected<UniqueFd, PrivateDirError> ensure_private_dir(const std::string& path,
                                                            uid_t owner = ::geteuid());

/// For a directory of ours inside one already verified (the log folder in the data directory): created
/// 0700 when missing, else checked as `ensure_private_dir` checks (a real directory, not a symlink,
/// owned by `owner`) and narrowed to 0700 when it grants group or others anything (an older run, a
/// umask). Returns a descriptor of the directory checked.
std::expected<UniqueFd, PrivateDirError> ensure_narrowed_dir(const std::string& path,
                                                             uid_t owner = ::geteuid());

/// The same checks as `ensure_private_dir` without creating anything. With `OthersMayRead`, an existing
/// directory of ours that group and others can enter but not write to passes too: nobody else can put,
/// rename or remove a name in it.
std::expected<UniqueFd, PrivateDirError> verify_private_dir(const std::string& path,
                                                            uid_t owner = ::geteuid(),
                                                            DirAccess access = DirAccess::OwnerOnly);

/// The directories above `dir` (a descriptor of a directory), up to the root, judged as strict modes
/// do: each owned by root or `owner`, and none that group or others may write to unless it is sticky.
/// Walked through ".." from the descriptor, so what is judged is the chain above the very directory
/// that was opened. Fails with the first that does not pass (`UnsafeParent`, its path as the kernel
/// names it).
std::expected<void, PrivateDirError> verify_parents(int dir, uid_t owner = ::geteuid());

/// "/proc/self/fd/N": a path that reaches the directory `dir` holds open, whatever is put at its old
/// path later. The checks above take such a path for the directory it leads to.
std::string anchored_path(int dir);

}  // namespace cw::platform
