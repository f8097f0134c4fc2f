#pragma once

// Runs a blocking job on the daemon's blocking pool and resumes the calling coroutine on its own
// executor with the job's result. The job must own everything it touches: it may outlive the
// request if the connection is cancelled meanwhile.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/blocking_work.h"

namespace cw::daemon {

namespace detail {
// The job travels as a shared pointer: g++ 12 relocates a closure passed by value into a coroutine
// frame byte for byte, which breaks members that point into themselves (short strings).
template <class Result>
boost::asio::awaitable<Result> run_job(std::shared_ptr<std::function<Result()>> job) {
    co_return (*job)();
}
}  // namespace detail

template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_blocking(BlockingWork& work, Job job) {
    using Result = std::invoke_result_t<Job&>;
    auto shared = std::make_shared<std::function<Result()>>(std::move(job));
    return boost::asio::co_spawn(work.executor(), detail::run_job<Result>(std::move(shared)),
                                 boost::asio::use_awaitable);
}

}  // namespace cw::daemon
