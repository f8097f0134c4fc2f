/*
 * Runs blocking work on a fixed pool of threads that all run one `io_context`. Plain `post` queues
 * work directly. `post(kind, …)` caps how many jobs of each `WorkKind` run at once at `share`,
 * which is one less than the thread count and at least one. Jobs over that cap wait in their
 * kind's lane. Each finished lane job either hands its slot to the next waiting job of its kind or
 * frees it. The lane counters and queues share `lanes_mutex`.
 */
#include "daemon/services/blocking_work.h"

#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace cw::daemon {

namespace asio = boost::asio;

struct BlockingWork::Pool {
    asio::io_context io;
    // Keeps `io.run()` from returning while the pool is idle.
    asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
    std::vector<std::thread> threads;
    std::size_t share = 1;

    struct Lane {
        std::size_t running = 0;
        std::deque<std::function<void()>> waiting;
    };
    std::mutex lanes_mutex;
    Lane lanes[kWorkKinds];

    /// Runs `work`, then the next job waiting in its lane on the same thread's turn (posted, so the
    /// pool's other work is not starved by a long queue of one kind).
    void run_in_lane(std::size_t lane, std::function<void()> work) {
        asio::post(io, [this, lane, work = std::move(work)]() mutable {
            work();
            work = nullptr;  // what the job holds goes before the next one starts
            std::function<void()> next;
            {
                std::lock_guard lock(lanes_mutex);
                Lane& own = lanes[lane];
                // The running count drops only when the lane is empty; otherwise the slot passes
                // straight to the next waiting job.
                if (own.waiting.empty()) {
                    --own.running;
                    return;
                }
                next = std::move(own.waiting.front());
                own.waiting.pop_front();
            }
            // Posts the next job rather than running it inline, so other queued work gets a turn
            // between lane jobs.
            run_in_lane(lane, std::move(next));
        });
    }
};

BlockingWork::BlockingWork(std::size_t threads) : pool_(std::make_unique<Pool>()) {
    // Zero threads is treated as one.
    if (threads == 0) threads = 1;
    // With four threads, share is 3, so one thread stays free of any single kind; with one or two
    // threads, share is 1.
    pool_->share = threads > 1 ? threads - 1 : 1;
    pool_->threads.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        pool_->threads.emplace_back([io = &pool_->io] { io->run(); });
    }
}

BlockingWork::~BlockingWork() {
    // Dropping the guard and stopping the context makes every `run()` return; work still queued is
    // not run before the threads are joined.
    pool_->guard.reset();
    pool_->io.stop();
    for (auto& thread : pool_->threads) thread.join();
}

asio::any_io_executor BlockingWork::executor() const {
    return pool_->io.get_executor();
}

asio::io_context& BlockingWork::io() noexcept {
    return pool_->io;
}

void BlockingWork::post(std::function<void()> work) {
    asio::post(pool_->io, std::move(work));
}

void BlockingWork::post(WorkKind kind, std::function<void()> work) {
    const auto lane = static_cast<std::size_t>(kind);
    {
        std::lock_guard lock(pool_->lanes_mutex);
        Pool::Lane& own = pool_->lanes[lane];
        // When the kind already runs `share` jobs, the work is queued and started later by a
        // finishing job of the same kind.
        if (own.running >= pool_->share) {
            own.waiting.push_back(std::move(work));
            return;
        }
        ++own.running;
    }
    pool_->run_in_lane(lane, std::move(work));
}

std::size_t BlockingWork::share() const noexcept {
    return pool_->share;
}

}  // namespace cw::daemon
