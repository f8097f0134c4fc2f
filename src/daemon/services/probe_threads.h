#pragma once

// The threads command and watch probes run on, apart from the handlers' blocking work (whose store round
// trips could leave a probe without a thread). Each thread runs an io_context of its own, and a probe
// lives on one of them: the wait for its pipe or timer, its reads and its pipeline all run on that one
// thread, so a read wakes one thread and hands nothing over to another. Probes are placed on the contexts
// in turn, so as many probes as there are threads each have a CPU.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace cw::daemon {

class ProbeThreads {
  public:
    explicit ProbeThreads(std::size_t threads);
    /// Waits for the handlers already running and joins the threads; work not yet started is dropped, so
    /// a probe that was not stopped cannot hold up the daemon's end. Never destroy it from one of its
    /// threads.
    ~ProbeThreads();
    ProbeThreads(const ProbeThreads&) = delete;
    ProbeThreads& operator=(const ProbeThreads&) = delete;

    /// The context the next probe is spawned on.
    boost::asio::io_context& io() noexcept;
    /// Queues `work` to run on one of the threads.
    void post(std::function<void()> work);

  private:
    struct Context;
    std::vector<std::unique_ptr<Context>> contexts_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace cw::daemon
