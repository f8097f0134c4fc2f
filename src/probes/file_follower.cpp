#include "probes/file_follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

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

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

FileFollower::FileFollower(std::filesystem::path path, FileStartPosition start, FileAdmission admission)
    : path_(std::move(path)), start_(start), admission_(std::move(admission)) {}

void FileFollower::restart_at(std::uint64_t offset) {
    source_.splitter.clear();
    source_.next_offset = offset;
    offset_ = offset;
    read_position_ = offset;
    zeros_from_ = offset;
    before_.clear();
    before_known_ = false;
    line_before_.clear();
    line_before_known_ = false;
    reserve_known_ = false;
}

// The line under way changed under a held read position: it is read again from its first byte.
void FileFollower::reread_line() {
    source_.splitter.clear();
    if (read_position_ != offset_) {
        read_position_ = offset_;
        before_ = line_before_;
        before_known_ = line_before_known_;
    }
    zeros_from_ = offset_;
    reserve_known_ = false;
}

// Whether the first bytes of the reserve hold anything but zeros now.
std::expected<bool, FileProbeError> FileFollower::reserve_written(std::uint64_t size) {
    if (reserve_start_ >= size) return false;
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(RESERVE_CHECK_BYTES, size - reserve_start_));
    reserve_head_.resize(wanted);
    std::size_t got = 0;
    while (got < wanted) {
        const ssize_t n = ::pread(file_.get(), reserve_head_.data() + got, wanted - got,
                                  static_cast<off_t>(reserve_start_ + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_failure(platform::OsError::last()));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return std::any_of(reserve_head_.begin(), reserve_head_.begin() + static_cast<std::ptrdiff_t>(got),
                       [](char c) { return c != '\0'; });
}

std::expected<FollowRead, FileProbeError> FileFollower::refuse(FileRefusal refusal) {
    ended_ = true;
    file_.reset();
    FollowRead found;
    found.refused = std::move(refusal);
    return found;
}

std::expected<FollowRead, FileProbeError> FileFollower::read(std::size_t budget) {
    chunk_read_ = false;
    if (ended_) return FollowRead{};
    const std::string& path = path_.native();
    // A FIFO or a device at the path is neither opened nor read (it could block, or never end), and it
    // will not turn into the followed file: the follow ends. The check is repeated on the open descriptor.
    const auto not_regular = [&] {
        return refuse({FileRefusal::Kind::NotRegular,
                       fmt::format("'{}' is not a regular file", platform::path_to_utf8_lossy(path_))});
    };
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (is_missing(errno)) return FollowRead{};
        return std::unexpected(io_failure(platform::OsError::last()));
    }
    if (!S_ISREG(info.st_mode)) return not_regular();

    FollowRead found;
    const bool new_file = !file_ || info.st_dev != device_ || info.st_ino != inode_;
    if (new_file) {
        auto opened = platform::open_cloexec(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (!opened) {
            if (is_missing(opened.error().code)) return FollowRead{};
            return std::unexpected(io_failure(opened.error()));
        }
        // Judged by what was opened, not by what the path named a moment earlier.
        if (::fstat(opened->get(), &info) != 0) return std::unexpected(io_failure(platform::OsError::last()));
        if (!S_ISREG(info.st_mode)) return not_regular();
        if (admission_) {
            std::error_code failed;
            const auto real =
                std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", opened->get()), failed);
            if (failed) {
                return refuse({FileRefusal::Kind::Denied,
                               fmt::format("cannot resolve the file opened at '{}': {}",
                                           platform::path_to_utf8_lossy(path_), failed.message())});
            }
            if (auto reason = admission_(real, info))
                return refuse({FileRefusal::Kind::Denied, std::move(*reason)});
        }
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (seen_) {
            found.rotated = true;
            restart_at(0);
        } else {
            restart_at(start_ == FileStartPosition::End ? size : 0);
        }
        seen_ = true;
        file_ = std::move(*opened);
        device_ = info.st_dev;
        inode_ = info.st_ino;
    } else if (::fstat(file_.get(), &info) != 0) {
        return std::unexpected(io_failure(platform::OsError::last()));
    }

    const auto size = static_cast<std::uint64_t>(info.st_size);
    const bool changed = new_file || size != previous_size_ || !same_time(info.st_mtim, previous_mtime_);
    if (!new_file && reserve_known_) {
        auto written = reserve_written(size);
        if (!written) return std::unexpected(written.error());
        if (changed || *written) reread_line();
    }
    if (!new_file && size < previous_size_) {
        if (size >= offset_) {
            // Only bytes not delivered yet are gone (a writer cutting off the rest of its reserve, or a
            // line under way): the line is read again from its start, after the usual check before it.
            reread_line();
        } else {
            found.truncated = true;
            restart_at(0);
        }
    }
    previous_size_ = size;
    previous_mtime_ = info.st_mtim;
    if (!changed && read_position_ >= size) return found;

    // Read from a little before the read position: those bytes must be what was read there last.
    for (;;) {
        const std::size_t lead =
            static_cast<std::size_t>(std::min<std::uint64_t>(REWRITE_CHECK_BYTES, read_position_));
        const std::uint64_t from = read_position_ - lead;
        const std::uint64_t fresh =
            size > read_position_ ? std::min<std::uint64_t>(size - read_position_, budget) : 0;
        const auto wanted = static_cast<std::size_t>(lead + fresh);
        chunk_.resize(wanted);
        std::size_t got = 0;
        while (got < wanted) {
            const ssize_t n =
                ::pread(file_.get(), chunk_.data() + got, wanted - got, static_cast<off_t>(from + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                chunk_.clear();
                return std::unexpected(io_failure(platform::OsError::last()));
            }
            if (n == 0) break;  // shrunk since it was measured; the next read sees it
            got += static_cast<std::size_t>(n);
        }
        chunk_.resize(got);
        if (got < lead) {
            // Cut back between the measure and the read: the next read measures it again.
            chunk_.clear();
            return found;
        }
        const bool rewritten = before_known_ && std::memcmp(chunk_.data(), before_.data(), lead) != 0;
        if (rewritten) {
            // Rewritten before the read position (emptied, and filled again past it): read it all again.
            found.truncated = true;
            restart_at(0);
            continue;
        }
        chunk_start_ = from;
        lead_ = lead;
        chunk_read_ = true;
        std::size_t written = got;  // the fresh bytes up to the last one that is not zero
        while (written > lead && chunk_[written - 1] == '\0') --written;
        if (written > lead) zeros_from_ = read_position_ + (written - lead);
        read_position_ += got - lead;
        bytes_read_ = platform::saturating_add<std::uint64_t>(bytes_read_, got - lead);
        found.more = got == wanted && read_position_ < size;
        reserve_known_ = !found.more && read_position_ >= size && zeros_from_ < read_position_;
        reserve_start_ = zeros_from_;
        return found;
    }
}

void FileFollower::after_delivery() {
    // A line still being written is read again, whole, next time, unless it is already past the line
    // cap: then what it keeps is settled, and only its remaining length is still counted.
    if (read_position_ - offset_ <= LINE_READ_MAX_BYTES) {
        source_.splitter.clear();
        read_position_ = offset_;
        zeros_from_ = offset_;
    }
    const auto lead = static_cast<std::size_t>(std::min<std::uint64_t>(REWRITE_CHECK_BYTES, read_position_));
    before_.assign(chunk_.data() + (read_position_ - lead - chunk_start_), lead);
    before_known_ = true;
    // A held line may have to be read again from its start: what lay before it is checked then.
    if (offset_ >= chunk_start_ + lead_) {
        const auto line_lead =
            static_cast<std::size_t>(std::min<std::uint64_t>(REWRITE_CHECK_BYTES, offset_));
        line_before_.assign(chunk_.data() + (offset_ - line_lead - chunk_start_), line_lead);
        line_before_known_ = true;
    }
    chunk_read_ = false;
    chunk_.clear();
    if (chunk_.capacity() > KEPT_CHUNK_CAPACITY) chunk_.shrink_to_fit();
}

}  // namespace cw::probes::file
