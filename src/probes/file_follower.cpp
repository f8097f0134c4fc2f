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

FileFollower::FileFollower(std::filesystem::path path, FileStartPosition start, FileAdmission admission,
                           std::chrono::milliseconds rotation_grace)
    : path_(std::move(path)),
      start_(start),
      admission_(std::move(admission)),
      rotation_grace_(rotation_grace) {}

void FileFollower::Followed::restart_at(std::uint64_t at) {
    clear_pending = true;
    offset = at;
    read_position = at;
    zeros_from = at;
    before.clear();
    before_known = false;
    line_before.clear();
    line_before_known = false;
    reserve_known = false;
}

// The line under way changed under a held read position: it is read again from its first byte.
void FileFollower::Followed::reread_line() {
    clear_pending = true;
    if (read_position != offset) {
        read_position = offset;
        before = line_before;
        before_known = line_before_known;
    }
    zeros_from = offset;
    reserve_known = false;
}

// Whether the first bytes of the file's reserve hold anything but zeros now.
std::expected<bool, FileProbeError> FileFollower::reserve_written(const Followed& file, std::uint64_t size) {
    if (file.reserve_start >= size) return false;
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(RESERVE_CHECK_BYTES, size - file.reserve_start));
    std::size_t got = 0;
    while (got < wanted) {
        const ssize_t n = ::pread(file.fd.get(), reserve_head_.data() + got, wanted - got,
                                  static_cast<off_t>(file.reserve_start + got));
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

// The file at the path is no longer read; this read still reads what the followed files hold.
void FileFollower::refuse(FileRefusal refusal, FollowRead& found, Clock::time_point now) {
    ended_ = true;
    found.refused = std::move(refusal);
    retire_current(now);
}

void FileFollower::retire_current(Clock::time_point now) {
    if (!current_) return;
    current_->changed_at = now;
    moved_.push_back(std::move(*current_));
    current_.reset();
}

// Room for `bytes` more after the bytes already read into the buffer, which a larger buffer keeps.
char* FileFollower::room_for(std::size_t bytes) {
    Delivery& delivery = deliveries_[turn_];
    if (bytes > delivery.capacity - delivery.used) {
        const std::size_t wanted = std::max(delivery.used + bytes, 2 * delivery.capacity);
        auto larger = std::make_unique_for_overwrite<char[]>(wanted);
        if (delivery.used > 0) std::memcpy(larger.get(), delivery.buffer.get(), delivery.used);
        delivery.buffer = std::move(larger);
        delivery.capacity = wanted;
    }
    return delivery.buffer.get() + delivery.used;
}

// Stats the path and opens a file there that is not followed yet, after judging it. The file followed
// until then, if another, leaves the path but is still read.
std::expected<void, FileProbeError> FileFollower::look_at_path(FollowRead& found, Clock::time_point now) {
    const std::string& path = path_.native();
    // A FIFO or a device at the path is neither opened nor read (it could block, or never end), and it
    // will not turn into the followed file: the follow ends. The check is repeated on the open descriptor.
    const auto not_regular = [&] {
        refuse({FileRefusal::Kind::NotRegular,
                fmt::format("'{}' is not a regular file", platform::path_to_utf8_lossy(path_))},
               found, now);
    };
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (is_missing(errno)) return {};
        return std::unexpected(io_failure(platform::OsError::last()));
    }
    if (!S_ISREG(info.st_mode)) {
        not_regular();
        return {};
    }
    // The path names a file followed already: the one followed at the last read, or one moved back.
    const auto followed_already = [&] {
        const auto same_file = [&](const Followed& file) {
            return file.device == info.st_dev && file.inode == info.st_ino;
        };
        if (current_ && same_file(*current_)) return true;
        const auto back = std::find_if(moved_.begin(), moved_.end(), same_file);
        if (back == moved_.end()) return false;
        Followed file = std::move(*back);
        moved_.erase(back);
        file.let_go = false;
        retire_current(now);
        current_ = std::move(file);
        found.rotated = true;
        return true;
    };
    if (followed_already()) return {};

    auto opened = platform::open_cloexec(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened) {
        if (is_missing(opened.error().code)) return {};
        return std::unexpected(io_failure(opened.error()));
    }
    // Judged by what was opened, not by what the path named a moment earlier.
    if (::fstat(opened->get(), &info) != 0) return std::unexpected(io_failure(platform::OsError::last()));
    if (!S_ISREG(info.st_mode)) {
        not_regular();
        return {};
    }
    if (followed_already()) return {};
    if (admission_) {
        std::error_code failed;
        const auto real =
            std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", opened->get()), failed);
        if (failed) {
            refuse({FileRefusal::Kind::Denied,
                    fmt::format("cannot resolve the file opened at '{}': {}",
                                platform::path_to_utf8_lossy(path_), failed.message())},
                   found, now);
            return {};
        }
        if (auto reason = admission_(real, info)) {
            refuse({FileRefusal::Kind::Denied, std::move(*reason)}, found, now);
            return {};
        }
    }
    Followed file;
    file.fd = std::move(*opened);
    file.device = info.st_dev;
    file.inode = info.st_ino;
    if (seen_) {
        found.rotated = true;
        file.restart_at(0);
    } else {
        file.restart_at(start_ == FileStartPosition::End ? static_cast<std::uint64_t>(info.st_size) : 0);
    }
    seen_ = true;
    retire_current(now);
    current_ = std::move(file);
    return {};
}

std::expected<FollowRead, FileProbeError> FileFollower::read(std::size_t budget) {
    // The other buffer: the last read's bytes may still be being delivered. Bytes of the read before it
    // that were not delivered are dropped with it.
    turn_ ^= 1;
    Delivery& delivery = deliveries_[turn_];
    delivery.chunks.clear();
    delivery.used = 0;
    for (auto& file : moved_) file.chunk_read = false;
    if (current_) current_->chunk_read = false;
    FollowRead found;
    found.delivery = turn_;
    if (ended_) return found;

    const auto now = Clock::now();
    if (auto looked = look_at_path(found, now); !looked) return std::unexpected(looked.error());

    // The files off the path first: what their writers wrote before the new file came.
    std::size_t left = budget;
    for (auto& file : moved_) {
        auto changed = read_file(file, left, found);
        if (!changed) return std::unexpected(changed.error());
        if (*changed) {
            file.changed_at = now;
        } else if (now - file.changed_at >= rotation_grace_) {
            file.let_go = true;  // read to its end and unchanged since the grace began
        }
    }
    for (std::size_t kept =
             std::count_if(moved_.begin(), moved_.end(), [](const Followed& file) { return !file.let_go; });
         kept > MOVED_FILES_MAX; --kept) {
        auto oldest = std::find_if(moved_.begin(), moved_.end(), [](const Followed& file) {
            return !file.let_go && file.read_position >= file.previous_size;
        });
        if (oldest == moved_.end()) break;  // still behind; its backlog is read first
        oldest->let_go = true;
    }
    if (current_) {
        auto read_current = read_file(*current_, left, found);
        if (!read_current) return std::unexpected(read_current.error());
        // Deleted while it was followed: read on while its writer still writes to it, then let go.
        if (current_->links == 0) retire_current(now);
    }
    // Where the next read starts follows from these bytes alone; the files read for the last time go.
    for (auto& file : moved_) settle(file);
    if (current_) settle(*current_);
    std::erase_if(moved_, [](const Followed& file) { return file.let_go; });
    if (ended_) {
        moved_.clear();
        current_.reset();
    }
    if (delivery.used == 0 && delivery.capacity > KEPT_BUFFER_CAPACITY) {
        delivery.buffer.reset();
        delivery.capacity = 0;
    }
    return found;
}

// Measures one followed file, notices truncation and a rewrite, reads its new bytes within the budget
// left (and takes them from it). Whether the file changed, or is still being read.
std::expected<bool, FileProbeError> FileFollower::read_file(Followed& file, std::size_t& budget,
                                                            FollowRead& found) {
    if (budget == 0) {
        found.more = true;  // its turn comes in the next read, at once
        return true;
    }
    struct stat info {};
    if (::fstat(file.fd.get(), &info) != 0) return std::unexpected(io_failure(platform::OsError::last()));
    file.links = info.st_nlink;
    const bool opened = !file.measured;
    file.measured = true;

    const auto size = static_cast<std::uint64_t>(info.st_size);
    const bool changed =
        opened || size != file.previous_size || !same_time(info.st_mtim, file.previous_mtime);
    if (!opened && file.reserve_known) {
        auto written = reserve_written(file, size);
        if (!written) return std::unexpected(written.error());
        if (changed || *written) file.reread_line();
    }
    if (!opened && size < file.previous_size) {
        if (size >= file.offset) {
            // Only bytes not delivered yet are gone (a writer cutting off the rest of its reserve, or a
            // line under way): the line is read again from its start, after the usual check before it.
            file.reread_line();
        } else {
            found.truncated = true;
            file.restart_at(0);
        }
    }
    file.previous_size = size;
    file.previous_mtime = info.st_mtim;
    if (!changed && file.read_position >= size) return false;

    // Read from a little before the read position: those bytes must be what was read there last.
    for (;;) {
        const std::size_t lead =
            static_cast<std::size_t>(std::min<std::uint64_t>(REWRITE_CHECK_BYTES, file.read_position));
        const std::uint64_t from = file.read_position - lead;
        const std::uint64_t fresh =
            size > file.read_position ? std::min<std::uint64_t>(size - file.read_position, budget) : 0;
        const auto wanted = static_cast<std::size_t>(lead + fresh);
        char* const into = room_for(wanted);
        std::size_t got = 0;
        while (got < wanted) {
            const ssize_t n =
                ::pread(file.fd.get(), into + got, wanted - got, static_cast<off_t>(from + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(io_failure(platform::OsError::last()));
            }
            if (n == 0) break;  // shrunk since it was measured; the next read sees it
            got += static_cast<std::size_t>(n);
        }
        // Cut back between the measure and the read: the next read measures it again.
        if (got < lead) return true;
        // (With no lead there is nothing to compare, and the buffer may not be there yet.)
        const bool rewritten =
            file.before_known && lead > 0 && std::memcmp(into, file.before.data(), lead) != 0;
        if (rewritten) {
            // Rewritten before the read position (emptied, and filled again past it): read it all again.
            found.truncated = true;
            file.restart_at(0);
            continue;
        }
        file.chunk_at = deliveries_[turn_].used;
        file.chunk_size = got;
        file.chunk_start = from;
        file.lead = lead;
        file.chunk_read = true;
        deliveries_[turn_].used += got;
        std::size_t written = got;  // the fresh bytes up to the last one that is not zero
        while (written > lead && into[written - 1] == '\0') --written;
        if (written > lead) file.zeros_from = file.read_position + (written - lead);
        file.read_position += got - lead;
        bytes_read_ = platform::saturating_add<std::uint64_t>(bytes_read_, got - lead);
        budget -= got - lead;
        const bool more = got == wanted && file.read_position < size;
        found.more = found.more || more;
        file.reserve_known = !more && file.read_position >= size && file.zeros_from < file.read_position;
        file.reserve_start = file.zeros_from;
        return true;
    }
}

// The chunk the read took from `file` goes to its delivery, and the file's read position moves as its
// delivery will leave the lines: past the last newline, which ends the last line delivered.
void FileFollower::settle(Followed& file) {
    if (!file.chunk_read) return;
    file.chunk_read = false;
    Delivery& delivery = deliveries_[turn_];
    const char* const chunk = delivery.buffer.get() + file.chunk_at;
    Chunk handed{file.source, file.chunk_at + file.lead, file.chunk_size - file.lead,
                 file.offset, file.clear_pending,        false};
    file.clear_pending = false;
    if (const void* newline = handed.size > 0 ? ::memrchr(chunk + file.lead, '\n', handed.size) : nullptr) {
        file.offset =
            file.chunk_start + static_cast<std::uint64_t>(static_cast<const char*>(newline) - chunk) + 1;
    }
    // A line still being written is read again, whole, next time, unless it is already past the line
    // cap: then what it keeps is settled, and only its remaining length is still counted.
    if (file.read_position - file.offset <= LINE_READ_MAX_BYTES) {
        handed.clear_after = true;
        file.read_position = file.offset;
        file.zeros_from = file.offset;
    }
    const auto lead =
        static_cast<std::size_t>(std::min<std::uint64_t>(REWRITE_CHECK_BYTES, file.read_position));
    file.before.assign(chunk + (file.read_position - lead - file.chunk_start), lead);
    file.before_known = true;
    // A held line may have to be read again from its start: what lay before it is checked then.
    if (file.offset >= file.chunk_start + file.lead) {
        const auto line_lead =
            static_cast<std::size_t>(std::min<std::uint64_t>(REWRITE_CHECK_BYTES, file.offset));
        file.line_before.assign(chunk + (file.offset - line_lead - file.chunk_start), line_lead);
        file.line_before_known = true;
    }
    delivery.chunks.push_back(std::move(handed));
}

}  // namespace cw::probes::file
