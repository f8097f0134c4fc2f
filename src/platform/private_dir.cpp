/*
 * Creates and checks directories that must belong to one uid and grant others little or nothing,
 * and returns a descriptor of the very directory checked. ensure_private_dir, ensure_narrowed_dir
 * and verify_private_dir all end in open_and_check. They differ in whether they mkdir first and
 * whether a wrong mode is narrowed or refused. verify_parents walks upward from a descriptor
 * through "..", judging each ancestor. Paths from anchored_path are followed rather than refused
 * as links, so a directory already held open can be checked again by path.
 */
#include "platform/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/file_open.h"

namespace cw::platform {
namespace {

using Kind = PrivateDirError::Kind;

PrivateDirError make_error(Kind kind, const std::string& path) {
    PrivateDirError error;
    error.kind = kind;
    error.path = path;
    return error;
}

PrivateDirError io_error(const std::string& path, OsError os) {
    PrivateDirError error = make_error(Kind::Io, path);
    error.os = os;
    return error;
}

constexpr std::string_view kAnchorPrefix = "/proc/self/fd/";

/// A path made by `anchored_path`: it names a directory we hold open, and is followed to it.
bool is_anchored(const std::string& path) {
    // Only the prefix followed by one or more digits counts. "/proc/self/fd/" alone or
    // "/proc/self/fd/3/x" is not anchored.
    if (!path.starts_with(kAnchorPrefix) || path.size() == kAnchorPrefix.size()) return false;
    return path.find_first_not_of("0123456789", kAnchorPrefix.size()) == std::string::npos;
}

std::string name_of(int fd) {
    char buffer[4096];
    // Used only for error text: the link text readlink gives for the descriptor, else the anchored
    // path itself. readlink adds no NUL, so the length it returns bounds the string.
    const ssize_t got = ::readlink(anchored_path(fd).c_str(), buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : anchored_path(fd);
}

/// `narrow`: the directory is ours to set to 0700 (made by this call, or one we own inside a verified one).
std::expected<UniqueFd, PrivateDirError> open_and_check(const std::string& path, uid_t owner, bool narrow,
                                                        DirAccess access) {
    struct stat link_info {};
    const bool anchored = is_anchored(path);
    // An anchored path is itself a link in /proc, so it is stat'ed to reach the directory. Any
    // other path is lstat'ed, so a link there is reported as Symlink rather than followed.
    if ((anchored ? ::stat(path.c_str(), &link_info) : ::lstat(path.c_str(), &link_info)) != 0)
        return std::unexpected(io_error(path, OsError::last()));
    if (S_ISLNK(link_info.st_mode)) return std::unexpected(make_error(Kind::Symlink, path));
    if (!S_ISDIR(link_info.st_mode)) return std::unexpected(make_error(Kind::NotDirectory, path));

    // O_NOFOLLOW and the identity check below close the window between lstat and open.
    auto fd = open_cloexec(path, O_RDONLY | O_DIRECTORY | (anchored ? 0 : O_NOFOLLOW));
    if (!fd) {
        // With O_NOFOLLOW, a link put at the path after the lstat gives ELOOP and is reported as
        // Symlink. ENOTDIR from O_DIRECTORY likewise becomes NotDirectory.
        if (fd.error().code == ELOOP) return std::unexpected(make_error(Kind::Symlink, path));
        if (fd.error().code == ENOTDIR) return std::unexpected(make_error(Kind::NotDirectory, path));
        return std::unexpected(io_error(path, fd.error()));
    }
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return std::unexpected(io_error(path, OsError::last()));
    // A different device or inode means something else was put at the path between lstat and open.
    // This is reported as Io with EAGAIN.
    if (info.st_dev != link_info.st_dev || info.st_ino != link_info.st_ino) {
        return std::unexpected(io_error(path, OsError{EAGAIN}));
    }
    if (info.st_uid != owner) {
        PrivateDirError error = make_error(Kind::WrongOwner, path);
        error.owner = info.st_uid;
        error.expected_owner = owner;
        return std::unexpected(error);
    }
    // Only with `narrow`: any mode other than exactly 0700, setgid or sticky bits included, is set
    // to 0700. `info` is updated so the check below sees the new bits.
    if (narrow && (info.st_mode & 07777) != 0700) {
        if (::fchmod(fd->get(), 0700) != 0) return std::unexpected(io_error(path, OsError::last()));
        info.st_mode = (info.st_mode & ~07777) | 0700;
    }
    // Only the permission bits matter: a setgid bit inherited from the parent grants nobody anything.
    const mode_t allowed = access == DirAccess::OthersMayRead ? 0755 : 0700;
    // The owner must have all of rwx, and group and others only the bits in `allowed`. Examples
    // with OthersMayRead: 0755 passes, 0775 fails on the group write bit, and 0500 fails for the
    // missing owner write. With OwnerOnly, 02700 passes because only 0777 is looked at.
    if ((info.st_mode & 0700) != 0700 || (info.st_mode & 0777 & ~allowed) != 0) {
        PrivateDirError error = make_error(Kind::WrongMode, path);
        error.mode = info.st_mode & 07777;
        error.others_may_read = access == DirAccess::OthersMayRead;
        return std::unexpected(error);
    }
    return std::move(*fd);
}

}  // namespace

std::string PrivateDirError::display() const {
    switch (kind) {
        case Kind::Io:
            return fmt::format("{}: {}", path, os.display());
        case Kind::Symlink:
            return fmt::format("{} is a symbolic link", path);
        case Kind::NotDirectory:
            return fmt::format("{} is not a directory", path);
        case Kind::WrongOwner:
            return fmt::format("{} is owned by uid {}, not by uid {}", path, owner, expected_owner);
        case Kind::UnsafeParent:
            // `owner` carries the parent's uid here. A uid other than root or the expected one
            // explains the failure as ownership; otherwise the mode was what failed.
            if (this->owner != 0 && this->owner != expected_owner)
                return fmt::format("parent directory {} is owned by uid {}, not by root or uid {}", path,
                                   this->owner, expected_owner);
            return fmt::format(
                "parent directory {} has mode {:04o}: others may write to it and it is not sticky", path,
                mode);
        case Kind::WrongMode:
            if (others_may_read)
                return fmt::format("{} has mode {:04o}, which lets others write to it", path, mode);
            return fmt::format("{} has mode {:04o}, not 0700", path, mode);
    }
    return path;
}

std::expected<UniqueFd, PrivateDirError> ensure_private_dir(const std::string& path, uid_t owner) {
    bool created = false;
    // EEXIST is not an error. Whatever is already there is checked as it is, and only a directory
    // made by this call is narrowed.
    if (::mkdir(path.c_str(), 0700) == 0) {
        created = true;
    } else if (errno != EEXIST) {
        return std::unexpected(io_error(path, OsError::last()));
    }
    return open_and_check(path, owner, created, DirAccess::OwnerOnly);
}

std::expected<UniqueFd, PrivateDirError> ensure_narrowed_dir(const std::string& path, uid_t owner) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(io_error(path, OsError::last()));
    // Narrowing is always asked for, but the owner check comes first. A directory of another uid
    // is refused before any fchmod.
    return open_and_check(path, owner, true, DirAccess::OwnerOnly);
}

std::expected<void, PrivateDirError> verify_parents(int dir, uid_t owner) {
    // O_PATH descriptors suffice for fstat and for opening "..", so the directories walked need
    // not be readable.
    auto current = openat_cloexec(dir, ".", O_PATH | O_DIRECTORY);
    if (!current) return std::unexpected(io_error(anchored_path(dir), current.error()));
    struct stat here {};
    if (::fstat(current->get(), &here) != 0)
        return std::unexpected(io_error(anchored_path(dir), OsError::last()));
    for (;;) {
        auto parent = openat_cloexec(current->get(), "..", O_PATH | O_DIRECTORY);
        if (!parent) return std::unexpected(io_error(name_of(current->get()), parent.error()));
        struct stat info {};
        if (::fstat(parent->get(), &info) != 0)
            return std::unexpected(io_error(name_of(parent->get()), OsError::last()));
        // Only at the root does ".." name the directory itself. That root was judged as the
        // previous step's parent, unless `dir` is the root. `dir` itself is never judged here.
        if (info.st_dev == here.st_dev && info.st_ino == here.st_ino) return {};  // the root, judged already
        const bool owned = info.st_uid == 0 || info.st_uid == owner;
        const bool others_write = (info.st_mode & 0022) != 0;
        // Example: a root-owned /tmp of mode 1777 passes through its sticky bit. A root-owned 0777
        // directory without the sticky bit fails, and so does a 0755 one owned by another uid.
        if (!owned || (others_write && (info.st_mode & S_ISVTX) == 0)) {
            PrivateDirError error = make_error(Kind::UnsafeParent, name_of(parent->get()));
            error.owner = info.st_uid;
            error.expected_owner = owner;
            error.mode = info.st_mode & 07777;
            return std::unexpected(error);
        }
        // The next step opens ".." from this parent and compares the result with the parent's
        // identity.
        here = info;
        current = std::move(parent);
    }
}

std::string anchored_path(int dir) {
    return fmt::format("{}{}", kAnchorPrefix, dir);
}

std::expected<UniqueFd, PrivateDirError> verify_private_dir(const std::string& path, uid_t owner,
                                                            DirAccess access) {
    // This never narrows, so an existing directory with wider bits fails as WrongMode.
    return open_and_check(path, owner, false, access);
}

}  // namespace cw::platform
