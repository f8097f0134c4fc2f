/*
 * A pool of threads all running one io_context, kept alive by a work guard while it has no work.
 * Work posted runs on any of the threads. Destruction drops the guard and stops the context, so
 * queued work is abandoned, then joins every thread.
 */
#include "daemon/probe_threads.h"

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace cw::daemon {

namespace asio = boost::asio;

struct ProbeThreads::Threads {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
    std::vector<std::thread> threads;
};

ProbeThreads::ProbeThreads(std::size_t threads) : threads_(std::make_unique<Threads>()) {
    // Zero is raised to one thread, so posted work always has a thread to run on.
    if (threads == 0) threads = 1;
    for (std::size_t i = 0; i < threads; ++i) {
        threads_->threads.emplace_back([io = &threads_->io] { io->run(); });
    }
}

ProbeThreads::~ProbeThreads() {
    threads_->guard.reset();
    // `stop` makes `run` return even with handlers still queued; those are never run.
    threads_->io.stop();
    for (auto& thread : threads_->threads) thread.join();
}

asio::io_context& ProbeThreads::io() noexcept {
    return threads_->io;
}

void ProbeThreads::post(std::function<void()> work) {
    asio::post(threads_->io, std::move(work));
}

}  // namespace cw::daemon
