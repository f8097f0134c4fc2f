#include "probes/file_follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/file_open.h"
#include "platform/utf8.h"

namespace cw::probes::file {
namespace {

FileProbeError io_failure(const platform::OsError& error) {
    return FileProbeError::io_error(ProbeIoError::Kind::Other, error.display());
}

bool is_missing(int code) {
    return code == ENOENT || code == ENOTDIR;
}

}  // namespace

FileFollower::FileFollower(std::filesystem::path path, FileStartPosition start)
    : path_(std::move(path)), start_(start) {}

void FileFollower::restart_at(std::uint64_t offset) {
    splitter_.clear();
    offset_ = offset;
    read_position_ = offset;
}

std::expected<FollowRead, FileProbeError> FileFollower::read(std::size_t budget) {
    const std::string& path = path_.native();
    // A FIFO or a device at the path is neither opened nor read (it could block, or never end), and it
    // will not turn into the followed file: the probe ends. The check is repeated on the open descriptor.
    const auto not_regular = [&] {
        return std::unexpected(FileProbeError::io_error(
            ProbeIoError::Kind::Other,
            fmt::format("'{}' is not a regular file", platform::path_to_utf8_lossy(path_))));
    };
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (is_missing(errno)) return FollowRead{};
        return std::unexpected(io_failure(platform::OsError::last()));
    }
    if (!S_ISREG(info.st_mode)) return not_regular();
    auto opened = platform::open_cloexec(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened) {
        if (is_missing(opened.error().code)) return FollowRead{};
        return std::unexpected(io_failure(opened.error()));
    }
    if (::fstat(opened->get(), &info) != 0) return std::unexpected(io_failure(platform::OsError::last()));
    if (!S_ISREG(info.st_mode)) return not_regular();

    FollowRead found;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (!seen_) {
        restart_at(start_ == FileStartPosition::End ? size : 0);
    } else if (identity_known_ && (info.st_dev != device_ || info.st_ino != inode_)) {
        found.rotated = true;
        restart_at(0);
    } else if (size < previous_size_) {
        found.truncated = true;
        restart_at(0);
    }
    seen_ = true;
    previous_size_ = size;
    identity_known_ = true;
    device_ = info.st_dev;
    inode_ = info.st_ino;
    if (read_position_ >= size) return found;

    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size - read_position_, budget));
    chunk_.resize(wanted);
    std::size_t got = 0;
    while (got < wanted) {
        const ssize_t n = ::pread(opened->get(), chunk_.data() + got, wanted - got,
                                  static_cast<off_t>(read_position_ + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            chunk_.clear();
            return std::unexpected(io_failure(platform::OsError::last()));
        }
        if (n == 0) break;  // shrunk since it was measured; the next read sees it
        got += static_cast<std::size_t>(n);
    }
    chunk_.resize(got);
    read_position_ += got;
    bytes_read_ = platform::saturating_add<std::uint64_t>(bytes_read_, got);
    found.more = got == wanted && read_position_ < size;
    return found;
}

}  // namespace cw::probes::file
