#include "probes/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <exception>

#include "platform/file_open.h"
#include "probes/line_reader.h"

namespace cw::probes::file {
namespace asio = boost::asio;
namespace {

void add(std::uint64_t& counter, std::uint64_t amount) {
    counter = platform::saturating_add(counter, amount);
}

FileProbeError io_failure(const platform::OsError& error) {
    return FileProbeError::io_error(ProbeIoError::Kind::Other, error.text());
}

bool is_missing(int code) {
    return code == ENOENT || code == ENOTDIR;
}

}  // namespace

/// The polling task of one file probe; its cycles and the cancellation run on one strand.
class FileTask : public std::enable_shared_from_this<FileTask> {
  public:
    FileTask(asio::io_context& io, FileProbeOptions options, core::ProbeId probe_id,
             std::shared_ptr<core::ContextRings> rings, std::shared_ptr<const sifters::SifterSlot> slot,
             std::shared_ptr<ProbeSink> sink, std::shared_ptr<SharedCounters<FileProbeCounters>> counters,
             std::shared_ptr<TaskOutcome<FileOutcome>> outcome)
        : strand_(asio::make_strand(io)),
          timer_(strand_),
          options_(std::move(options)),
          probe_id_(probe_id),
          rings_(std::move(rings)),
          slot_(std::move(slot)),
          sink_(std::move(sink)),
          counters_(std::move(counters)),
          outcome_(std::move(outcome)) {
        if (auto ring = rings_->with_ring(probe_id_)) ring_ = std::move(*ring);
    }

    ~FileTask() {
        outcome_->set(std::unexpected(FileProbeError::io_error(ProbeIoError::Kind::Other,
                                                               "probe task was dropped before it finished")));
    }

    void start() {
        asio::post(strand_, [self = shared_from_this()] { self->guarded([&] { self->cycle(); }); });
    }

    void cancel() {
        asio::post(strand_, [self = shared_from_this()] {
            self->cancelled_ = true;
            self->timer_.cancel();
        });
    }

  private:
    template <class Body>
    void guarded(Body&& body) {
        try {
            body();
        } catch (const std::exception& failure) {
            finish(std::unexpected(FileProbeError::io_error(
                ProbeIoError::Kind::Other, std::string("probe task failed: ") + failure.what())));
        } catch (...) {
            finish(std::unexpected(FileProbeError::io_error(ProbeIoError::Kind::Other, "probe task failed")));
        }
    }

    void cycle() {
        if (finished_) return;
        if (cancelled_) return finish(std::unexpected(FileProbeError::cancelled()));
        if (auto failure = poll_once()) return finish(std::unexpected(*failure));
        timer_.expires_after(options_.poll_interval);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code) {
            self->guarded([&] { self->cycle(); });
        });
    }

    // One open-measure-read-close pass; an error that ends the probe, if any.
    std::optional<FileProbeError> poll_once() {
        const std::string path = options_.path.string();
        // Something other than a regular file at the path (a FIFO, a device) is neither opened nor read:
        // it could block or never end. The check is repeated on the open descriptor.
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            if (is_missing(errno)) return std::nullopt;
            return io_failure(platform::OsError::last());
        }
        if (!S_ISREG(info.st_mode)) return std::nullopt;
        auto opened = platform::open_cloexec(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (!opened) {
            if (is_missing(opened.error().code)) return std::nullopt;
            return io_failure(opened.error());
        }
        if (::fstat(opened->get(), &info) != 0) return io_failure(platform::OsError::last());
        if (!S_ISREG(info.st_mode)) return std::nullopt;

        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (!seen_) {
            offset_ = options_.start == FileStartPosition::End ? size : 0;
        } else if (identity_known_ && (info.st_dev != device_ || info.st_ino != inode_)) {
            std::lock_guard lock(counters_->mutex());
            add(counters_->values().rotations, 1);
            offset_ = 0;
        } else if (size < previous_size_) {
            std::lock_guard lock(counters_->mutex());
            add(counters_->values().truncations, 1);
            offset_ = 0;
        }
        seen_ = true;
        previous_size_ = size;
        identity_known_ = true;
        device_ = info.st_dev;
        inode_ = info.st_ino;
        if (offset_ >= size) return std::nullopt;
        return read_from_offset(opened->get());
    }

    std::optional<FileProbeError> read_from_offset(int fd) {
        splitter_.clear();
        auto position = static_cast<off_t>(offset_);
        for (;;) {
            const ssize_t n = ::pread(fd, buffer_.data(), buffer_.size(), position);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) break;
                return io_failure(platform::OsError::last());
            }
            if (n == 0) break;
            position += n;
            splitter_.feed(std::string_view(buffer_.data(), static_cast<std::size_t>(n)),
                           [&](const RawLine& line) { handle_line(line); });
        }
        // A line still being written is read again, whole, once its newline is there.
        splitter_.clear();
        return std::nullopt;
    }

    void handle_line(const RawLine& raw) {
        line_counter_ = platform::saturating_add<std::uint64_t>(line_counter_, 1);
        // Framed into one record per task, so its text keeps its storage from line to line.
        core::ContextFrame& frame = frame_;
        make_frame(frame, raw.kept, line_counter_, offset_, core::Stream::File, probe_id_, 0);
        offset_ = platform::saturating_add(offset_, raw.consumed);
        // Rings are never removed, so the handle found at the start stays the probe's ring.
        if (ring_) {
            ring_->push(frame);
        } else {
            rings_->push(probe_id_, frame);
        }
        // One hold of the counter record for the line's counts, the working copy of events_emitted and
        // the matching: a status reader sees the line either not at all or fully processed.
        std::lock_guard lock(counters_->mutex());
        auto& counters = counters_->values();
        add(counters.frames_total, 1);
        add(counters.bytes_total, raw.consumed);
        std::uint64_t events_emitted = counters.events_emitted;
        process_line(noise_, frame, options_.bucket_id, slot_reader_, *sink_,
                     {counters.frames_suppressed, counters.frames_suppressed_progress,
                      counters.frames_suppressed_dedupe},
                     events_emitted);
        counters.events_emitted = events_emitted;
    }

    void finish(FileOutcome outcome) {
        finished_ = true;
        outcome_->set(std::move(outcome));
    }

    asio::strand<asio::io_context::executor_type> strand_;
    asio::steady_timer timer_;
    const FileProbeOptions options_;
    const core::ProbeId probe_id_;
    std::shared_ptr<core::ContextRings> rings_;
    std::shared_ptr<core::ContextRing> ring_;
    core::ContextFrame frame_;
    std::shared_ptr<const sifters::SifterSlot> slot_;
    sifters::SlotReader slot_reader_{*slot_};
    std::shared_ptr<ProbeSink> sink_;
    std::shared_ptr<SharedCounters<FileProbeCounters>> counters_;
    std::shared_ptr<TaskOutcome<FileOutcome>> outcome_;
    ProbeNoise noise_;
    LineSplitter splitter_;
    std::array<char, READ_BUFFER_BYTES> buffer_{};

    std::uint64_t offset_ = 0;
    std::uint64_t line_counter_ = 0;
    bool seen_ = false;
    std::uint64_t previous_size_ = 0;
    bool identity_known_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool cancelled_ = false;
    bool finished_ = false;
};

FileProbeHandle& FileProbeHandle::operator=(FileProbeHandle&& other) noexcept {
    if (this != &other) {
        cancel();
        task_ = std::move(other.task_);
        outcome_ = std::move(other.outcome_);
        counters_ = std::move(other.counters_);
        probe_id_ = other.probe_id_;
    }
    return *this;
}

FileProbeHandle::~FileProbeHandle() {
    cancel();
}

void FileProbeHandle::cancel() {
    if (task_ && outcome_ && !outcome_->is_set()) task_->cancel();
}

FileOutcome FileProbeHandle::wait() {
    if (!outcome_) return std::unexpected(FileProbeError::cancelled());
    auto outcome = outcome_->take();
    if (!outcome) return std::unexpected(FileProbeError::cancelled());
    return *outcome;
}

void FileProbeHandle::async_wait(std::function<void(FileOutcome)> done) {
    if (!outcome_ || !outcome_->take_async(done)) done(std::unexpected(FileProbeError::cancelled()));
}

std::expected<FileProbeHandle, FileProbeError> spawn(asio::io_context& io, FileProbeOptions options,
                                                     std::shared_ptr<core::ContextRings> rings,
                                                     std::shared_ptr<const sifters::SifterSlot> slot,
                                                     std::shared_ptr<ProbeSink> sink) {
    const core::ProbeId probe_id = options.probe_id ? *options.probe_id : core::ProbeId::generate();
    if (auto created = rings->create(probe_id, core::CONTEXT_RING_MAX_FRAMES, core::CONTEXT_RING_MAX_BYTES);
        !created) {
        return std::unexpected(
            FileProbeError::io_error(ProbeIoError::Kind::Other, created.error().to_string()));
    }
    FileProbeHandle handle;
    handle.probe_id_ = probe_id;
    handle.counters_ = std::make_shared<SharedCounters<FileProbeCounters>>();
    handle.outcome_ = std::make_shared<TaskOutcome<FileOutcome>>();
    handle.task_ =
        std::make_shared<FileTask>(io, std::move(options), probe_id, std::move(rings), std::move(slot),
                                   std::move(sink), handle.counters_, handle.outcome_);
    handle.task_->start();
    return handle;
}

}  // namespace cw::probes::file
