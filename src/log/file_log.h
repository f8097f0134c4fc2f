#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "log/log.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace cw::log {

/// One log line: "2026-01-31T08:05:09.000123Z  INFO message name=value" and a line feed; the time is
/// UTC with six fractional digits, the level right-aligned in five characters.
std::string format_line(Level level, std::int64_t unix_seconds, std::uint32_t micros,
                        std::string_view message, std::span<const Field> fields);

/// A sink that appends lines to one file from its own writer thread. Emitting formats the line on the
/// caller's thread and queues it; a line that finds the queue full is dropped (the newest loses), so
/// an emitter never waits for the disk. `stop` writes what is queued and joins the thread.
class FileLog final : public Sink {
  public:
    static constexpr std::size_t kDefaultCapacity = 128'000;

    /// Opens `path` for appending (created 0600 when missing, never truncated, never through a
    /// symlink) and starts the writer thread.
    static std::expected<std::shared_ptr<FileLog>, platform::OsError> open(
        const std::string& path, Level threshold = Level::Info, std::size_t capacity = kDefaultCapacity);

    FileLog(platform::UniqueFd file, Level threshold, std::size_t capacity);
    FileLog(const FileLog&) = delete;
    FileLog& operator=(const FileLog&) = delete;
    ~FileLog() override;

    void write(Level level, std::string_view target, std::string_view message,
               std::span<const Field> fields) override;
    Level threshold() const override { return threshold_; }

    /// Queues a finished line as it is (false when it was dropped).
    bool push(std::string line);
    /// Writes everything queued, then ends the writer thread. Later lines are dropped. Idempotent.
    void stop();
    /// Lines dropped because the queue was full or the log was stopped.
    std::uint64_t dropped() const;

  private:
    void run();

    platform::UniqueFd file_;
    const Level threshold_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    bool stopping_ = false;
    std::uint64_t dropped_ = 0;
    std::thread writer_;
};

}  // namespace cw::log
