/*
 * Keeps a fixed pool of io_contexts with one thread each. A work guard keeps each context running
 * while it has no work, and io() hands out the contexts in turn.
 */
#include "daemon/services/probe_threads.h"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace cw::daemon {

namespace asio = boost::asio;

struct ProbeThreads::Context {
    // One thread runs it: its scheduler then wakes no other thread to wait for the next event while a
    // handler runs.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
    std::thread thread;
};

ProbeThreads::ProbeThreads(std::size_t threads) {
    // A request for zero threads still gets one, so io() never takes a modulus by zero.
    if (threads == 0) threads = 1;
    contexts_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        auto context = std::make_unique<Context>();
        // Each Context is held through a unique_ptr, so the captured io address stays valid as the
        // vector grows.
        context->thread = std::thread([io = &context->io] { io->run(); });
        contexts_.push_back(std::move(context));
    }
}

ProbeThreads::~ProbeThreads() {
    for (auto& context : contexts_) {
        // Every context is released and stopped before any thread is joined.
        context->guard.reset();
        context->io.stop();
    }
    for (auto& context : contexts_) context->thread.join();
}

asio::io_context& ProbeThreads::io() noexcept {
    // With three contexts, successive calls return contexts 0, 1, 2 and then 0 again.
    return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->io;
}

void ProbeThreads::post(std::function<void()> work) {
    asio::post(io(), std::move(work));
}

}  // namespace cw::daemon
