#include "platform/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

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

std::expected<UniqueFd, PrivateDirError> open_and_check(const std::string& path, uid_t owner, bool created,
                                                        DirAccess access) {
    struct stat link_info {};
    if (::lstat(path.c_str(), &link_info) != 0) return std::unexpected(io_error(path, OsError::last()));
    if (S_ISLNK(link_info.st_mode)) return std::unexpected(make_error(Kind::Symlink, path));
    if (!S_ISDIR(link_info.st_mode)) return std::unexpected(make_error(Kind::NotDirectory, path));

    // O_NOFOLLOW and the identity check below close the window between lstat and open.
    auto fd = open_cloexec(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) {
        if (fd.error().code == ELOOP) return std::unexpected(make_error(Kind::Symlink, path));
        if (fd.error().code == ENOTDIR) return std::unexpected(make_error(Kind::NotDirectory, path));
        return std::unexpected(io_error(path, fd.error()));
    }
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return std::unexpected(io_error(path, OsError::last()));
    if (info.st_dev != link_info.st_dev || info.st_ino != link_info.st_ino) {
        return std::unexpected(io_error(path, OsError{EAGAIN}));
    }
    if (info.st_uid != owner) {
        PrivateDirError error = make_error(Kind::WrongOwner, path);
        error.owner = info.st_uid;
        error.expected_owner = owner;
        return std::unexpected(error);
    }
    if (created && (info.st_mode & 07777) != 0700) {
        if (::fchmod(fd->get(), 0700) != 0) return std::unexpected(io_error(path, OsError::last()));
        info.st_mode = (info.st_mode & ~07777) | 0700;
    }
    // Only the permission bits matter: a setgid bit inherited from the parent grants nobody anything.
    const mode_t allowed = access == DirAccess::OthersMayRead ? 0755 : 0700;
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
        case Kind::WrongMode:
            if (others_may_read)
                return fmt::format("{} has mode {:04o}, which lets others write to it", path, mode);
            return fmt::format("{} has mode {:04o}, not 0700", path, mode);
    }
    return path;
}

std::expected<UniqueFd, PrivateDirError> ensure_private_dir(const std::string& path, uid_t owner) {
    bool created = false;
    if (::mkdir(path.c_str(), 0700) == 0) {
        created = true;
    } else if (errno != EEXIST) {
        return std::unexpected(io_error(path, OsError::last()));
    }
    return open_and_check(path, owner, created, DirAccess::OwnerOnly);
}

std::expected<UniqueFd, PrivateDirError> verify_private_dir(const std::string& path, uid_t owner,
                                                            DirAccess access) {
    return open_and_check(path, owner, false, access);
}

}  // namespace cw::platform
