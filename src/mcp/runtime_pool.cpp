/*
 * Runs a fixed set of io_contexts, one thread each, and spreads calls over them. A work guard
 * keeps each context running until `stop`. `place` picks a context and bumps its call counter. The
 * returned hold decrements that counter when its last copy is released, so the counts follow live
 * calls. Thread-local pool and index values let `place` recognise one of this pool's own threads.
 */
#include "mcp/runtime_pool.h"

#include <limits>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace cw::mcp {
namespace asio = boost::asio;

namespace {

/// The pool and context whose thread this is; none on any other thread.
thread_local const RuntimePool* current_pool = nullptr;
thread_local unsigned current_index = 0;

}  // namespace

struct RuntimePool::Slot {
    // One thread per context: the reactor's thread runs its own completions and never hands the
    // reactor to another thread.
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
    std::atomic<unsigned> calls{0};
    std::thread thread;
};

RuntimePool::RuntimePool(unsigned threads) {
    // Zero is raised to one, so the modulo in `place` never divides by zero.
    if (threads == 0) threads = 1;
    slots_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) slots_.push_back(std::make_unique<Slot>());
    try {
        for (unsigned i = 0; i < threads; ++i) {
            Slot& slot = *slots_[i];
            // Every slot exists before the first thread starts. Each thread sets the thread-locals
            // that `place` reads, then runs until its context stops.
            slot.thread = std::thread([this, i, &slot] {
                current_pool = this;
                current_index = i;
                slot.context.run();
            });
        }
    } catch (...) {
        // If a thread cannot be created, the threads already started are stopped and joined before
        // rethrowing. Destroying a joinable std::thread would terminate the program.
        stop();
        throw;
    }
}

RuntimePool::~RuntimePool() {
    stop();
    // Context 0 last: it holds the session, which the calls on the others refer to.
    while (!slots_.empty()) slots_.pop_back();
}

asio::any_io_executor RuntimePool::executor(unsigned index) const {
    return slots_.at(index)->context.get_executor();
}

CallPlace RuntimePool::place() {
    const unsigned count = size();
    unsigned chosen = 0;
    // A thread of this pool with no call on its own context keeps the new call. For example, a
    // reader on context 2 with zero calls places it on 2.
    if (current_pool == this && slots_[current_index]->calls.load(std::memory_order_relaxed) == 0) {
        chosen = current_index;
    } else {
        // The rotating start spreads ties, because the strict `<` keeps the first least-loaded
        // index from `start`. With counts {1,1,0} and start 0, index 2 wins; with counts {0,0,0}
        // and start 1, index 1 wins.
        const unsigned start = turn_.fetch_add(1, std::memory_order_relaxed) % count;
        unsigned fewest = std::numeric_limits<unsigned>::max();
        for (unsigned k = 0; k < count; ++k) {
            const unsigned index = (start + k) % count;
            const unsigned calls = slots_[index]->calls.load(std::memory_order_relaxed);
            if (calls < fewest) {
                fewest = calls;
                chosen = index;
            }
        }
    }
    Slot& slot = *slots_[chosen];
    slot.calls.fetch_add(1, std::memory_order_relaxed);
    // The deleter only decrements, since the counter belongs to the slot. Every hold must
    // therefore be released while the pool still exists.
    std::shared_ptr<void> hold(
        &slot.calls, [](std::atomic<unsigned>* calls) { calls->fetch_sub(1, std::memory_order_relaxed); });
    return CallPlace{slot.context.get_executor(), std::move(hold)};
}

std::vector<unsigned> RuntimePool::calls_per_context() const {
    std::vector<unsigned> calls;
    calls.reserve(slots_.size());
    for (const auto& slot : slots_) calls.push_back(slot->calls.load(std::memory_order_relaxed));
    return calls;
}

void RuntimePool::stop() {
    // Every context is stopped first so all threads can leave `run` together, and then each thread
    // is joined.
    for (auto& slot : slots_) slot->context.stop();
    for (auto& slot : slots_) {
        if (slot->thread.joinable()) slot->thread.join();
    }
}

}  // namespace cw::mcp
