#pragma once

// The adapter's runtime: a pool of I/O contexts, each run by one thread of its own. A call is placed
// on one context and all its steps (the daemon connection, its write, the reply, the answer) complete
// on that context's thread: with one context run by several threads, every wake-up could hand the next
// step to another thread. The thread that reads a request keeps it while it runs no other call; calls
// that overlap go to the context with the fewest calls, so they still run in parallel.

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "mcp/stdio_server.h"

namespace boost::asio {
class io_context;
}

namespace cw::mcp {

class RuntimePool {
  public:
    /// `threads` contexts (at least one), each running on its own thread until `stop`. Throws what
    /// creating a context or a thread throws.
    explicit RuntimePool(unsigned threads);
    RuntimePool(const RuntimePool&) = delete;
    RuntimePool& operator=(const RuntimePool&) = delete;
    /// Stops and joins.
    ~RuntimePool();

    unsigned size() const { return static_cast<unsigned>(slots_.size()); }
    boost::asio::any_io_executor executor(unsigned index) const;

    /// Where a new call runs: the calling thread's own context while it has no call, else the context
    /// with the fewest calls (ties in turn). The call counts there until its hold is released.
    CallPlace place();
    /// How many calls are placed on each context now.
    std::vector<unsigned> calls_per_context() const;

    /// Every context stops and its thread is joined (call it from no thread of the pool); work still
    /// queued is destroyed with the pool.
    void stop();

  private:
    struct Slot;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::atomic<unsigned> turn_{0};
};

}  // namespace cw::mcp
