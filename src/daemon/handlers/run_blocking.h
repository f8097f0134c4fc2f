#pragma once

// Runs a blocking job on the daemon's blocking pool and resumes the calling coroutine on its own
// executor with the job's result. The job must own everything it touches: it may outlive the
// request if the connection is cancelled meanwhile.
//
// A handler that blocks (a store round trip, a file read) is served with `serve_blocking`, which
// builds its arm from the method's record type:
//
//     serve_blocking<Method::registry_get>(table, state->blocking, state, &handlers::registry::get);
//
// and an arm that awaits something first and then blocks awaits `run_on_pool` (both below).
//
// Never write the job's lambda inside the co_await expression: g++ 12 destroys a closure (or a braced
// aggregate) that is a temporary of a co_await expression twice, which drops the references it
// captured once too often. Build the awaitable in a statement of its own, then await it:
//
//     auto pending = run_blocking(work, [state, params] { return serve(*state, *params); });
//     IpcResult result = co_await std::move(pending);

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/server/method_table.h"
#include "daemon/services/blocking_work.h"
#include "ipc/request.h"
#include "ipc/result.h"

namespace cw::daemon {

namespace detail {
// One heap copy of the job, shared by the pool's coroutine frame until it has run.
// A job runs to its end even when its request is cancelled meanwhile: the request's own coroutine
// handles the cancellation. Left on, co_spawn's hop back after a job that finished on this thread
// throws "Operation canceled" out of the pool's thread, which ends the process.
template <class Result>
boost::asio::awaitable<Result> run_job(std::shared_ptr<std::function<Result()>> job) {
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    co_return (*job)();
}
}  // namespace detail

template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_blocking(BlockingWork& work, Job job) {
    using Result = std::invoke_result_t<Job&>;
    auto shared = std::make_shared<std::function<Result()>>(std::move(job));
    // The job is not bound to the request's cancellation slot: the pool has no strand, so a
    // cancellation forwarded into the job's frame would run on another pool thread beside the job.
    return boost::asio::co_spawn(
        work.executor(), detail::run_job<Result>(std::move(shared)),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

/// Runs `job(*held, *params)` on `pool` and completes with its result on the calling coroutine's
/// executor. The job holds `held` and the record until it has run; it takes the record as
/// `params_t<M>&` and may move out of it.
template <cw::ipc::Method M, class Held, class Job>
boost::asio::awaitable<cw::ipc::IpcResult> run_on_pool(std::shared_ptr<BlockingWork> pool,
                                                       std::shared_ptr<Held> held,
                                                       std::shared_ptr<cw::ipc::params_t<M>> params,
                                                       Job job) {
    // Built in a statement of its own, then awaited (see above).
    auto pending = run_blocking(*pool, [held, params, job] { return job(*held, *params); });
    co_return co_await std::move(pending);
}

/// Installs the arm of `M` that copies the request's record behind a shared pointer (class-type values
/// reach a coroutine that way only) and runs `job(*held, record)` on `pool`.
template <cw::ipc::Method M, class Held, class Job>
void serve_blocking(MethodTable& table, std::shared_ptr<BlockingWork> pool, std::shared_ptr<Held> held,
                    Job job) {
    static_assert(std::is_invocable_r_v<cw::ipc::IpcResult, Job&, Held&, cw::ipc::params_t<M>&>,
                  "the job takes what it holds and the method's own parameter record");
    table.set(M, [pool = std::move(pool), held = std::move(held), job](const cw::ipc::IpcRequest& request,
                                                                       const RequestContext&) {
        return run_on_pool<M>(pool, held, std::make_shared<cw::ipc::params_t<M>>(request.params<M>()), job);
    });
}

}  // namespace cw::daemon
