#include "probes/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <exception>

#include "platform/process.h"
#include "probes/line_reader.h"

namespace cw::probes::process {
namespace asio = boost::asio;
namespace {

ProbeError spawn_failure(const platform::SpawnError& error) {
    using Kind = platform::SpawnError::Kind;
    const auto kind = error.kind == Kind::InvalidInput      ? ProbeIoError::Kind::InvalidInput
                      : error.kind == Kind::ProgramNotFound ? ProbeIoError::Kind::NotFound
                                                            : ProbeIoError::Kind::Other;
    return ProbeError::io_error(kind, error.display());
}

/// How far a child's pipes may grow here: `PIPE_MAX_BYTES`, or the system's limit when it is lower.
std::size_t pipe_limit() {
    static const std::size_t limit = std::min(PIPE_MAX_BYTES, platform::pipe_max_bytes().value_or(0));
    return limit;
}

}  // namespace

/// The reading task of one process probe: both pipe readers and the exit wait run as handlers on one
/// strand, so they never run at the same time and each line's pipeline runs to completion.
class ProcessTask : public ProbeTask, public std::enable_shared_from_this<ProcessTask> {
  public:
    struct Reader {
        explicit Reader(asio::strand<asio::io_context::executor_type>& strand, core::Stream stream)
            : pipe(strand), source(stream, LineSource::Kind::Process), buffer(new char[READ_BUFFER_BYTES]) {}
        asio::posix::stream_descriptor pipe;
        LineSource source;
        // Not zeroed: a command that prints little touches little of it. Given back when the probe ends.
        std::unique_ptr<char[]> buffer;
        std::size_t capacity = READ_BUFFER_BYTES;  ///< of `buffer`, and what the pipe holds
        bool may_grow = true;
        bool done = false;
    };

    ProcessTask(asio::io_context& io, core::ProbeId probe_id, core::BucketId bucket_id,
                std::shared_ptr<core::ContextRings> rings, std::shared_ptr<sifters::SifterSlot> slot,
                std::shared_ptr<ProbeSink> sink, std::shared_ptr<SharedCounters<ProbeCounters>> counters,
                std::shared_ptr<TaskOutcome<ProcessOutcome>> outcome)
        : strand_(asio::make_strand(io)),
          exit_(strand_),
          out_(strand_, core::Stream::Stdout),
          err_(strand_, core::Stream::Stderr),
          counters_(std::move(counters)),
          outcome_(std::move(outcome)),
          pipeline_(probe_id, bucket_id, std::move(rings), std::move(slot), std::move(sink)) {}

    /// Takes over the child's pipes and a second pidfd for the exit wait, then the child. Each descriptor
    /// passes to Asio only once `assign` accepted it (it does not close on failure); on failure the child
    /// stays with the caller, which must kill and reap it.
    std::expected<void, platform::OsError> adopt(platform::ChildProcess& child) {
        platform::UniqueFd exit_fd(::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0));
        if (!exit_fd) return std::unexpected(platform::OsError::last());
        platform::UniqueFd out = child.take_stdout();
        platform::UniqueFd err = child.take_stderr();
        for (auto [descriptor, fd] :
             {std::pair{&exit_, &exit_fd}, std::pair{&out_.pipe, &out}, std::pair{&err_.pipe, &err}}) {
            boost::system::error_code error;
            descriptor->assign(fd->get(), error);
            if (error) return std::unexpected(platform::OsError{error.value()});
            (void)fd->release();
        }
        // The pipes are read until they are empty (`drain`), so a read must not block.
        for (Reader* reader : {&out_, &err_}) {
            boost::system::error_code error;
            reader->pipe.non_blocking(true, error);
            if (error) return std::unexpected(platform::OsError{error.value()});
        }
        child_.emplace(std::move(child));
        return {};
    }

    ~ProcessTask() {
        // Reached without an outcome only when the runtime dropped the task's pending work.
        outcome_->set(std::unexpected(
            ProbeError::io_error(ProbeIoError::Kind::Other, "probe task was dropped before it finished")));
    }

    void start() {
        asio::post(strand_, [self = shared_from_this()] {
            self->guarded([&] {
                self->wait_readable(self->out_);
                self->wait_readable(self->err_);
            });
        });
    }

    void cancel() override {
        asio::post(strand_, [self = shared_from_this()] { self->guarded([&] { self->on_cancel(); }); });
    }

  private:
    // Any unexpected failure inside the task ends it, reported to the waiter as an I/O error.
    template <class Body>
    void guarded(Body&& body) {
        try {
            body();
        } catch (const std::exception& failure) {
            fail(std::string("probe task failed: ") + failure.what());
        } catch (...) {
            fail("probe task failed");
        }
    }

    // Kills the child and reaps it through its pidfd before the error is the outcome, so a failed probe
    // leaves no zombie. A failure on the way (of the exit wait itself) reaps it blocking: it was killed.
    void fail(std::string text) {
        if (finished_) return;
        if (failure_) {
            (void)child_->wait();
            return finish(std::unexpected(ProbeError::io_error(ProbeIoError::Kind::Other, *failure_)));
        }
        failure_ = std::move(text);
        stop_reading();
        (void)child_->kill();
        wait_for_exit(Waiting::AfterFailure);
    }

    // The pipe is waited for only once a read has found it empty; the reads themselves run where the wait
    // completes, on the strand, without a hop through the scheduler for each.
    void wait_readable(Reader& reader) {
        reader.pipe.async_wait(
            asio::posix::stream_descriptor::wait_read,
            [self = shared_from_this(), &reader](boost::system::error_code error) {
                self->guarded([&] { error ? self->on_read_failed(reader, error) : self->drain(reader); });
            });
    }

    // What the pipe holds now, read into the buffer until it is empty or the buffer full, goes through the
    // pipeline as one read: a writer that prints in small pieces costs one pass (and one hand-over to the
    // sink) for what it wrote meanwhile, not one for each piece, and a line that matches is never held
    // back waiting for more. A full buffer goes on in a handler of its own, so the other stream and a
    // cancellation take their turn on the strand between two buffers.
    void drain(Reader& reader) {
        if (cancelled_ || finished_ || failure_ || !reader.pipe.is_open()) return;
        const int fd = reader.pipe.native_handle();
        std::size_t size = 0;
        bool ended = false;
        int failed = 0;
        while (size < reader.capacity) {
            const std::size_t room = reader.capacity - size;
            const ssize_t got = ::read(fd, reader.buffer.get() + size, room);
            if (got > 0) {
                size += static_cast<std::size_t>(got);
                // A pipe hands over less than asked only once it is empty: the read that would say so is
                // spared, since the wait re-arms the descriptor and completes at once if more came meanwhile.
                if (static_cast<std::size_t>(got) < room) break;
            } else if (got == 0) {
                ended = true;
                break;
            } else if (errno != EINTR) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) failed = errno;
                break;
            }
        }
        const bool full = size == reader.capacity;  // before a growth changes the capacity
        if (size > 0) {
            pipeline_.feed(reader.source, std::string_view(reader.buffer.get(), size), counts_of(reader));
            pipeline_.end_read();
            if (full && reader.may_grow) grow(reader);
        }
        if (ended) return on_end(reader);
        if (failed != 0)
            return on_read_failed(reader,
                                  boost::system::error_code(failed, boost::system::system_category()));
        if (full) {
            asio::post(strand_,
                       [self = shared_from_this(), &reader] { self->guarded([&] { self->drain(reader); }); });
            return;
        }
        wait_readable(reader);
    }

    LineCounts counts_of(Reader& reader) {
        auto& counters = counters_->values();  // only addresses here; the pipeline locks before it counts
        return LineCounts{
            counters_->mutex(),
            counters.frames_total,
            reader.source.stream == core::Stream::Stdout ? &counters.frames_stdout : &counters.frames_stderr,
            counters.bytes_total,
            {counters.frames_suppressed, counters.frames_suppressed_progress,
             counters.frames_suppressed_dedupe},
            counters.events_emitted};
    }

    /// A read that took as much as the pipe holds found it full, so the writer was kept waiting: the pipe
    /// and the reads grow to twice that, as far as they may. A refusal (the user's pipes hold too much
    /// already) ends the growth; the pipe keeps its size.
    void grow(Reader& reader) {
        const std::size_t wanted = std::min(reader.capacity * 2, pipe_limit());
        if (wanted <= reader.capacity) {
            reader.may_grow = false;
            return;
        }
        auto resized = platform::resize_pipe(reader.pipe.native_handle(), wanted);
        if (!resized || *resized <= reader.capacity) {
            reader.may_grow = false;
            return;
        }
        reader.buffer.reset(new char[*resized]);
        reader.capacity = *resized;
    }

    // The writers have all closed the pipe: the bytes after its last newline are its last line.
    void on_end(Reader& reader) {
        pipeline_.finish(reader.source, counts_of(reader));
        pipeline_.end_read();
        done_reading(reader);
    }

    // A read error loses the partial line; the other reader goes on.
    void on_read_failed(Reader& reader, boost::system::error_code) {
        if (cancelled_ || finished_) return;
        reader.source.splitter.clear();
        done_reading(reader);
    }

    void done_reading(Reader& reader) {
        reader.done = true;
        boost::system::error_code ignored;
        reader.pipe.close(ignored);
        if (out_.done && err_.done) wait_for_exit(Waiting::ForExit);
    }

    void stop_reading() {
        boost::system::error_code ignored;
        out_.pipe.close(ignored);
        err_.pipe.close(ignored);
    }

    void on_cancel() {
        if (finished_ || cancelled_ || failure_) return;
        cancelled_ = true;
        stop_reading();
        (void)child_->kill();  // failure (it has exited already) is fine
        wait_for_exit(Waiting::AfterCancel);
    }

    enum class Waiting { ForExit, AfterCancel, AfterFailure };

    void wait_for_exit(Waiting waiting) {
        exit_.async_wait(asio::posix::stream_descriptor::wait_read,
                         [self = shared_from_this(), waiting](boost::system::error_code error) {
                             self->guarded([&] { self->on_exit_ready(error, waiting); });
                         });
    }

    void on_exit_ready(boost::system::error_code error, Waiting waiting) {
        if (finished_) return;
        // The cancel and failure paths wait on their own.
        if ((cancelled_ && waiting != Waiting::AfterCancel) || (failure_ && waiting != Waiting::AfterFailure))
            return;
        auto status = error ? std::expected<std::optional<platform::ExitStatus>, platform::OsError>(
                                  std::unexpected(platform::OsError{error.value()}))
                            : child_->try_wait();
        if (waiting == Waiting::AfterFailure) {
            if (status && !status->has_value()) return wait_for_exit(waiting);
            if (!status) (void)child_->wait();
            return finish(std::unexpected(ProbeError::io_error(ProbeIoError::Kind::Other, *failure_)));
        }
        if (waiting == Waiting::AfterCancel) {
            if (status && !status->has_value()) return wait_for_exit(waiting);
            return finish(std::unexpected(ProbeError::cancelled()));
        }
        if (!status) {
            return finish(
                std::unexpected(ProbeError::io_error(ProbeIoError::Kind::Other, status.error().display())));
        }
        if (!status->has_value()) return wait_for_exit(waiting);
        finish((*status)->platform_code());
    }

    void finish(ProcessOutcome outcome) {
        finished_ = true;
        boost::system::error_code ignored;
        exit_.close(ignored);
        // Nothing is read any more: the buffers, the scan scratch and the rule set go now, not when the
        // last holder of the handle lets go.
        for (Reader* reader : {&out_, &err_}) {
            pipeline_.release(reader->source);
            reader->buffer.reset();
        }
        outcome_->set(std::move(outcome));
    }

    asio::strand<asio::io_context::executor_type> strand_;
    std::optional<platform::ChildProcess> child_;  ///< from `adopt` on
    asio::posix::stream_descriptor exit_;
    Reader out_;
    Reader err_;
    std::shared_ptr<SharedCounters<ProbeCounters>> counters_;
    std::shared_ptr<TaskOutcome<ProcessOutcome>> outcome_;
    LinePipeline pipeline_;
    bool cancelled_ = false;
    std::optional<std::string> failure_;  ///< the error that ends the task once the child is reaped
    bool finished_ = false;
};

std::expected<ProcessProbeHandle, ProbeError> spawn(asio::io_context& io, std::vector<std::string> argv,
                                                    ProcessProbeOptions options,
                                                    std::shared_ptr<core::ContextRings> rings,
                                                    std::shared_ptr<sifters::SifterSlot> slot,
                                                    std::shared_ptr<ProbeSink> sink) {
    if (argv.empty()) {
        return std::unexpected(
            ProbeError::io_error(ProbeIoError::Kind::InvalidInput, "argv must not be empty"));
    }
    const core::ProbeId probe_id = options.probe_id ? *options.probe_id : core::ProbeId::generate();
    if (auto created = rings->create(probe_id, core::CONTEXT_RING_MAX_FRAMES, core::CONTEXT_RING_MAX_BYTES);
        !created) {
        return std::unexpected(ProbeError::io_error(ProbeIoError::Kind::Other, created.error().display()));
    }
    platform::SpawnOptions spawn_options;
    spawn_options.argv = std::move(argv);
    spawn_options.env = std::move(options.env);
    spawn_options.cwd = std::move(options.cwd);
    spawn_options.program = std::move(options.program);
    auto child = platform::spawn_process(spawn_options);
    if (!child) return std::unexpected(spawn_failure(child.error()));

    // From here on the child is ours to kill and reap on every failure path.
    const auto abandon = [&](std::string text) {
        (void)child->kill();
        (void)child->wait();
        return std::unexpected(ProbeError::io_error(ProbeIoError::Kind::Other, std::move(text)));
    };
    ProcessProbeHandle handle;
    handle.pid_ = static_cast<std::uint32_t>(child->pid());
    handle.probe_id_ = probe_id;
    handle.counters_ = std::make_shared<SharedCounters<ProbeCounters>>();
    handle.outcome_ = std::make_shared<TaskOutcome<ProcessOutcome>>();
    std::shared_ptr<ProcessTask> task;
    try {
        task =
            std::make_shared<ProcessTask>(io, probe_id, options.bucket_id, std::move(rings), std::move(slot),
                                          std::move(sink), handle.counters_, handle.outcome_);
    } catch (const std::exception& failure) {
        return abandon(failure.what());
    }
    if (auto adopted = task->adopt(*child); !adopted) return abandon(adopted.error().display());
    task->start();
    handle.task_ = std::move(task);
    return handle;
}

}  // namespace cw::probes::process
