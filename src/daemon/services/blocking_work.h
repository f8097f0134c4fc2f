#pragma once

// A pool of worker threads apart from the server's I/O threads, on one io_context, for the work a
// handler must not do on an I/O thread (store round trips and file reads, handed over with
// `run_blocking` in handlers/run_blocking.h, which resumes the handler on its own executor). The probes
// run on threads of their own (`ProbeThreads`): a store round trip can hold its thread for the store's
// busy timeout, and a probe left without a thread stops reading its child.
//
// A handler's job is posted under its kind (`WorkKind`), and no kind holds every thread: at most
// `threads - 1` jobs of one kind run at once (all of them on a pool of one thread), the others wait
// in their kind's own queue, in order. So a burst of file reads over large files leaves a thread for
// command starts and store requests, and the other way round.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace cw::daemon {

/// The kinds of handler jobs that share the pool, each held to its share of the threads.
enum class WorkKind : std::uint8_t {
    file_read,      ///< file_read_window, file_search: a scan of up to the read bound
    command_start,  ///< a spawn, and the wait for its own audit row
    other,          ///< store round trips: registry, audit, bucket rows, watch starts
};
inline constexpr std::size_t kWorkKinds = 3;

/// Raised when the request that queued a job is cancelled (its client went, or the daemon drains).
/// A job not yet started is then not run at all; one that runs may poll it and stop early.
class JobCancel {
  public:
    using Clock = std::chrono::steady_clock;

    bool requested() const noexcept { return raised_.load(std::memory_order_relaxed); }
    void request() noexcept { raised_.store(true, std::memory_order_relaxed); }
    /// When the request queued the job: deadlines of a job count from here.
    Clock::time_point queued_at() const noexcept { return queued_at_; }

  private:
    std::atomic<bool> raised_{false};
    Clock::time_point queued_at_ = Clock::now();
};

class BlockingWork {
  public:
    explicit BlockingWork(std::size_t threads = 4);
    /// Waits for the jobs already running and joins the threads; work not yet started is dropped, so a
    /// probe that was not stopped cannot hold up the daemon's end. Never destroy it from one of its
    /// threads.
    ~BlockingWork();
    BlockingWork(const BlockingWork&) = delete;
    BlockingWork& operator=(const BlockingWork&) = delete;

    boost::asio::any_io_executor executor() const;
    /// The context probes are spawned on.
    boost::asio::io_context& io() noexcept;
    /// Queues `work` to run on one of the threads.
    void post(std::function<void()> work);
    /// Queues `work` under `kind`: it runs on a free thread once fewer than the kind's share run.
    void post(WorkKind kind, std::function<void()> work);
    /// How many jobs of one kind may run at once.
    std::size_t share() const noexcept;

  private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

}  // namespace cw::daemon
