/*
 * Appends formatted log lines to one file through a bounded queue that a dedicated thread drains.
 * write filters by threshold, stamps the line with the realtime clock and formats it on the
 * caller's thread. push queues the line under the mutex, or counts a drop when the queue is full
 * or stopping. run waits on the condition variable, moves the whole queue out under the lock and
 * writes it outside the lock. stop sets stopping_ and joins; the destructor calls it, so the
 * thread is joined before the members it reads are destroyed.
 */
#include "log/file_log.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <sys/stat.h>

#include "platform/file_open.h"

namespace cw::log {

namespace {

/// Writes every line whole; a failing disk loses the lines (nothing else can be done with them).
void write_all(int fd, const std::vector<std::string>& lines) {
    // The lines are joined so that one batch usually takes a single write call.
    std::string batch;
    for (const auto& line : lines) batch += line;
    const char* data = batch.data();
    std::size_t left = batch.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            // An interrupted write is retried; any other error abandons the rest of the batch.
            if (errno == EINTR) continue;
            return;
        }
        // A short write advances past the bytes that were accepted and writes the remainder.
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string format_line(Level level, std::int64_t unix_seconds, std::uint32_t micros,
                        std::string_view message, std::span<const Field> fields) {
    const auto seconds = static_cast<time_t>(unix_seconds);
    struct tm utc {};
    ::gmtime_r(&seconds, &utc);
    // tm_year counts from 1900 and tm_mon from 0. Example: unix 0 with micros 123 at Info gives
    // "1970-01-01T00:00:00.000123Z  INFO msg", with two spaces because {:>5} pads INFO to " INFO".
    std::string line =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} {}", utc.tm_year + 1900, utc.tm_mon + 1,
                    utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros, level_name(level), message);
    // Fields are appended as " name=value" with no quoting or escaping.
    for (const auto& field : fields) {
        line += ' ';
        line += field.name;
        line += '=';
        line += field.value;
    }
    line += '\n';
    return line;
}

std::expected<std::shared_ptr<FileLog>, platform::OsError> FileLog::open(const std::string& path,
                                                                         Level threshold,
                                                                         std::size_t capacity) {
    auto fd = platform::open_cloexec(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY, 0600);
    if (!fd) return std::unexpected(fd.error());
    // The log names commands and paths: ours alone, as the database is. One an older run (or a umask)
    // left readable by others is narrowed.
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return std::unexpected(platform::OsError::last());
    // Example: mode 0644 has 044 in the 0077 bits, so it is narrowed to 0644 & 0700 = 0600.
    if ((info.st_mode & 0077) != 0 && ::fchmod(fd->get(), info.st_mode & 0700) != 0)
        return std::unexpected(platform::OsError::last());
    return std::make_shared<FileLog>(std::move(*fd), threshold, capacity);
}

FileLog::FileLog(platform::UniqueFd file, Level threshold, std::size_t capacity)
    : file_(std::move(file)), threshold_(threshold), capacity_(capacity) {
    // The thread captures this, so it is started only after every member has been initialised.
    writer_ = std::thread([this] { run(); });
}

FileLog::~FileLog() {
    stop();
}

void FileLog::write(Level level, std::string_view /*target*/, std::string_view message,
                    std::span<const Field> fields) {
    if (level < threshold_) return;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // tv_nsec / 1000 gives microseconds in 0..999999.
    push(format_line(level, now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec / 1000), message, fields));
}

bool FileLog::push(std::string line) {
    {
        std::lock_guard lock(mutex_);
        // stopping_ is tested under the same lock that run uses to take its final drain, so no
        // line is accepted after that drain.
        if (stopping_ || queue_.size() >= capacity_) {
            ++dropped_;
            return false;
        }
        queue_.push_back(std::move(line));
    }
    wake_.notify_one();
    return true;
}

void FileLog::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    // The joinable check makes a second stop a no-op.
    if (writer_.joinable()) writer_.join();
}

std::uint64_t FileLog::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void FileLog::run() {
    std::vector<std::string> batch;
    for (;;) {
        bool last = false;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // The queued lines are moved out so that the disk write happens without holding the
            // lock.
            batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
            queue_.clear();
            // Read in the same critical section as the drain: when it is true, nothing more can be
            // queued, and the return below follows this last write.
            last = stopping_;
        }
        if (!batch.empty()) write_all(file_.get(), batch);
        batch.clear();
        if (last) return;
    }
}

}  // namespace cw::log
