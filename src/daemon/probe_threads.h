#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace cw::daemon {

/// The threads the command and watch probes run on, apart from the server's I/O threads: a probe's sink
/// waits on the store for every event's audit row, and an exit watcher records a job's end with
/// blocking store calls. Destroying it stops its io_context and joins the threads (never destroy it
/// from one of them); work not yet run is dropped.
class ProbeThreads {
  public:
    explicit ProbeThreads(std::size_t threads);
    ProbeThreads(const ProbeThreads&) = delete;
    ProbeThreads& operator=(const ProbeThreads&) = delete;
    ~ProbeThreads();

    boost::asio::io_context& io() noexcept;
    /// Queues `work` to run on one of the threads.
    void post(std::function<void()> work);

  private:
    struct Threads;
    std::unique_ptr<Threads> threads_;
};

}  // namespace cw::daemon
