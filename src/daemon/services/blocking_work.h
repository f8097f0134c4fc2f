#pragma once

// A pool of worker threads apart from the server's I/O threads, on one io_context. The daemon keeps two:
// one for the work a handler must not do on an I/O thread (store round trips and file reads, handed
// over with `run_blocking` in handlers/run_blocking.h, which resumes the handler on its own executor),
// and one the command and watch probes run on. They stay apart because a store round trip can hold its
// thread for the store's busy timeout, and a probe left without a thread stops reading its child.

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace cw::daemon {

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

  private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

}  // namespace cw::daemon
