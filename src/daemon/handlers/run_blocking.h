#pragma once

// Runs a blocking job on the daemon's blocking pool and resumes the calling coroutine on its own
// executor with the job's result. The job must own everything it touches: it may outlive the
// request if the connection is cancelled meanwhile.

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/blocking_work.h"

namespace cw::daemon {

namespace detail {
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_job(Job job) {
    co_return job();
}
}  // namespace detail

template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_blocking(BlockingWork& work, Job job) {
    co_return co_await boost::asio::co_spawn(work.executor(), detail::run_job(std::move(job)),
                                             boost::asio::use_awaitable);
}

}  // namespace cw::daemon
