/*
 * Keeps the Boost.Asio thread pool behind a pointer to a type defined only here, so the header
 * needs no pool include, and joins the pool on destruction.
 */
#include "daemon/blocking_work.h"

#include <boost/asio/thread_pool.hpp>

namespace cw::daemon {

struct BlockingWork::Pool {
    explicit Pool(std::size_t threads) : pool(threads) {}
    boost::asio::thread_pool pool;
};

BlockingWork::BlockingWork(std::size_t threads) : pool_(std::make_unique<Pool>(threads)) {}

BlockingWork::~BlockingWork() {
    pool_->pool.join();
}

boost::asio::any_io_executor BlockingWork::executor() const {
    return pool_->pool.get_executor();
}

}  // namespace cw::daemon
