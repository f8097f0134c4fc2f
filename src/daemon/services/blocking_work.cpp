#include "daemon/services/blocking_work.h"

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace cw::daemon {

namespace asio = boost::asio;

struct BlockingWork::Pool {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
    std::vector<std::thread> threads;
};

BlockingWork::BlockingWork(std::size_t threads) : pool_(std::make_unique<Pool>()) {
    if (threads == 0) threads = 1;
    pool_->threads.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        pool_->threads.emplace_back([io = &pool_->io] { io->run(); });
    }
}

BlockingWork::~BlockingWork() {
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

}  // namespace cw::daemon
