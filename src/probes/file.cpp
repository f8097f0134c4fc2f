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

/// The polling task of one file probe. Each cycle's blocking half (the follower's read) runs on the
/// blocking pool, its lines and the cancellation on one strand. While a backlog lasts, the next read
/// starts as soon as the last one is back, and runs while the strand delivers the last one's lines (the
/// follower keeps two buffers, and a read settles the follow state by itself); otherwise a cycle starts
/// only once the previous one has ended. One read is under way at a time.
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
          follower_(std::move(options.path), options.start, std::move(options.admit), options.rotation_grace),
          refused_(std::move(options.refused)),
          counters_(std::move(counters)),
          outcome_(std::move(outcome)),
          pipeline_(probe_id, options.bucket_id, std::move(rings), std::move(slot), std::move(sink)) {}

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
        start_read();
    }

    void start_read() {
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
        if (read->rotated || read->truncated) {
            std::lock_guard lock(counters_->mutex());
            if (read->rotated) add(counters_->values().rotations, 1);
            if (read->truncated) add(counters_->values().truncations, 1);
        }
        // A backlog: the next read runs while this one's lines go through the pipeline.
        const bool ahead = read->more && !read->refused && !cancelled_;
        if (ahead) start_read();
        // The read's lines take the road of every line a probe reads: scanned, framed into the ring,
        // counted, matched and filtered a read at a time.
        follower_.deliver_read(*read, [&](LineSource& source, std::string_view bytes) {
            auto& counters = counters_->values();  // only addresses here; the pipeline locks before it counts
            pipeline_.feed(source, bytes,
                           LineCounts{counters_->mutex(),
                                      counters.frames_total,
                                      nullptr,
                                      counters.bytes_total,
                                      {counters.frames_suppressed, counters.frames_suppressed_progress,
                                       counters.frames_suppressed_dedupe},
                                      counters.events_emitted});
        });
        pipeline_.end_read();
        // What the followed files held is delivered first; the refused file is not read.
        if (read->refused) {
            if (refused_) refused_(*read->refused);
            return finish(
                std::unexpected(FileProbeError::io_error(ProbeIoError::Kind::Other, read->refused->reason)));
        }
        if (ahead) return;  // its result comes back on its own
        if (read->more) {
            asio::post(strand_, [self = shared_from_this()] { self->guarded([&] { self->cycle(); }); });
            return;
        }
        timer_.expires_after(poll_interval_);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code) {
            self->guarded([&] { self->cycle(); });
        });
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
    FileFollower follower_;
    const std::function<void(const FileRefusal&)> refused_;
    std::shared_ptr<SharedCounters<FileProbeCounters>> counters_;
    std::shared_ptr<TaskOutcome<FileOutcome>> outcome_;
    LinePipeline pipeline_;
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
