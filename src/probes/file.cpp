#include "probes/file.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>

#include "probes/line_reader.h"

namespace cw::probes::file {
namespace asio = boost::asio;
namespace {

void add(std::uint64_t& counter, std::uint64_t amount) {
    counter = platform::saturating_add(counter, amount);
}

FileProbeError task_failure(std::string text) {
    return FileProbeError::io_error(ProbeIoError::Kind::Other, std::move(text));
}

// The threads that run the file probes' stat, open and reads, so a slow file system stalls no I/O thread.
// One pool per io_context, created with the first probe; the io_context's shutdown joins it before the
// strands it posts back to are gone.
class BlockingPool : public asio::execution_context::service {
  public:
    using key_type = BlockingPool;
    static inline asio::execution_context::id id;

    explicit BlockingPool(asio::execution_context& context) : asio::execution_context::service(context) {}

    asio::thread_pool& pool() noexcept { return pool_; }

  private:
    void shutdown() override { pool_.join(); }

    asio::thread_pool pool_{2};
};

}  // namespace

/// The polling task of one file probe. Each cycle's blocking half runs on the blocking pool, its lines and
/// the cancellation on one strand; a cycle starts only when the previous one has ended, so the follow
/// state has one user at a time.
class FileTask : public ProbeTask, public std::enable_shared_from_this<FileTask> {
  public:
    FileTask(asio::io_context& io, FileProbeOptions options, core::ProbeId probe_id,
             std::shared_ptr<core::ContextRings> rings, std::shared_ptr<const sifters::SifterSlot> slot,
             std::shared_ptr<ProbeSink> sink, std::shared_ptr<SharedCounters<FileProbeCounters>> counters,
             std::shared_ptr<TaskOutcome<FileOutcome>> outcome)
        : io_(io),
          strand_(asio::make_strand(io)),
          timer_(strand_),
          blocking_(asio::use_service<BlockingPool>(io)),
          poll_interval_(options.poll_interval),
          bucket_id_(options.bucket_id),
          follower_(std::move(options.path), options.start, std::move(options.admit)),
          refused_(std::move(options.refused)),
          probe_id_(probe_id),
          rings_(std::move(rings)),
          slot_(std::move(slot)),
          sink_(std::move(sink)),
          counters_(std::move(counters)),
          outcome_(std::move(outcome)) {
        if (auto ring = rings_->with_ring(probe_id_)) ring_ = std::move(*ring);
    }

    ~FileTask() override {
        outcome_->set(std::unexpected(task_failure("probe task was dropped before it finished")));
    }

    void start() {
        asio::post(strand_, [self = shared_from_this()] { self->guarded([&] { self->cycle(); }); });
    }

    void cancel() override {
        asio::post(strand_, [self = shared_from_this()] {
            self->cancelled_ = true;
            self->timer_.cancel();
        });
    }

  private:
    using ReadResult = std::expected<FollowRead, FileProbeError>;

    template <class Body>
    void guarded(Body&& body) {
        try {
            body();
        } catch (const std::exception& failure) {
            finish(std::unexpected(task_failure(std::string("probe task failed: ") + failure.what())));
        } catch (...) {
            finish(std::unexpected(task_failure("probe task failed")));
        }
    }

    void cycle() {
        if (finished_) return;
        if (cancelled_) return finish(std::unexpected(FileProbeError::cancelled()));
        // The guard keeps the io_context running until the read's result is back on the strand.
        asio::post(blocking_.pool(), [self = shared_from_this(), work = asio::make_work_guard(io_)] {
            ReadResult read = std::unexpected(task_failure("background task failed"));
            try {
                read = self->follower_.read();
            } catch (...) {
            }
            asio::post(self->strand_,
                       [self, read = std::move(read)] { self->guarded([&] { self->after_read(read); }); });
        });
    }

    void after_read(const ReadResult& read) {
        if (finished_) return;
        if (!read) return finish(std::unexpected(read.error()));
        if (read->refused) {
            if (refused_) refused_(*read->refused);
            return finish(
                std::unexpected(FileProbeError::io_error(ProbeIoError::Kind::Other, read->refused->reason)));
        }
        if (read->rotated || read->truncated) {
            std::lock_guard lock(counters_->mutex());
            add(read->rotated ? counters_->values().rotations : counters_->values().truncations, 1);
        }
        ReadStamp stamp;
        follower_.deliver(
            [&](const RawLine& line, std::uint64_t byte_offset) { handle_line(stamp, line, byte_offset); });
        if (read->more) {
            asio::post(strand_, [self = shared_from_this()] { self->guarded([&] { self->cycle(); }); });
            return;
        }
        timer_.expires_after(poll_interval_);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code) {
            self->guarded([&] { self->cycle(); });
        });
    }

    void handle_line(ReadStamp& stamp, const RawLine& raw, std::uint64_t byte_offset) {
        line_counter_ = platform::saturating_add<std::uint64_t>(line_counter_, 1);
        // Framed into one record per task, so its text keeps its storage from line to line.
        core::ContextFrame& frame = frame_;
        make_frame(frame, stamp, raw.kept, line_counter_, byte_offset, core::Stream::File, probe_id_, 0);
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
        process_line(noise_, frame, bucket_id_, slot_reader_, *sink_,
                     {counters.frames_suppressed, counters.frames_suppressed_progress,
                      counters.frames_suppressed_dedupe},
                     events_emitted);
        counters.events_emitted = events_emitted;
    }

    void finish(FileOutcome outcome) {
        finished_ = true;
        outcome_->set(std::move(outcome));
    }

    asio::io_context& io_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::steady_timer timer_;
    BlockingPool& blocking_;
    const std::chrono::milliseconds poll_interval_;
    const core::BucketId bucket_id_;
    FileFollower follower_;
    const std::function<void(const FileRefusal&)> refused_;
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
    std::uint64_t line_counter_ = 0;
    bool cancelled_ = false;
    bool finished_ = false;
};

std::expected<FileProbeHandle, FileProbeError> spawn(asio::io_context& io, FileProbeOptions options,
                                                     std::shared_ptr<core::ContextRings> rings,
                                                     std::shared_ptr<const sifters::SifterSlot> slot,
                                                     std::shared_ptr<ProbeSink> sink) {
    const core::ProbeId probe_id = options.probe_id ? *options.probe_id : core::ProbeId::generate();
    if (auto created = rings->create(probe_id, core::CONTEXT_RING_MAX_FRAMES, core::CONTEXT_RING_MAX_BYTES);
        !created) {
        return std::unexpected(task_failure(created.error().display()));
    }
    FileProbeHandle handle;
    handle.probe_id_ = probe_id;
    handle.counters_ = std::make_shared<SharedCounters<FileProbeCounters>>();
    handle.outcome_ = std::make_shared<TaskOutcome<FileOutcome>>();
    auto task =
        std::make_shared<FileTask>(io, std::move(options), probe_id, std::move(rings), std::move(slot),
                                   std::move(sink), handle.counters_, handle.outcome_);
    task->start();
    handle.task_ = std::move(task);
    return handle;
}

}  // namespace cw::probes::file
