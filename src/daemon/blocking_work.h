#pragma once

// A small thread pool for the work a handler must not do on an I/O thread: store round trips and
// file reads. Handlers hand it a self-contained job with `run_blocking` (handlers/run_blocking.h) and
// resume on their own executor when it is done.

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace cw::daemon {

class BlockingWork {
  public:
    explicit BlockingWork(std::size_t threads = 4);
    /// Waits for the jobs already started and joins the threads.
    ~BlockingWork();
    BlockingWork(const BlockingWork&) = delete;
    BlockingWork& operator=(const BlockingWork&) = delete;

    boost::asio::any_io_executor executor() const;

  private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

}  // namespace cw::daemon
