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
// A job is posted under its method's kind (`work_kind`), so no one kind holds every thread of the pool.
// The request's cancellation (its client hung up, the daemon's drain ran out) reaches the job as its
// `JobCancel`: a job that has not started by then is not run at all, so a request that nobody is left
// to answer never runs later (a command start whose client gave up while it waited for a thread does
// not start), and one that runs may poll it and stop early (a file scan does). A job that has started
// runs to its end, and the request waits for it: what was done is answered for.
//
// Never write the job's lambda inside the co_await expression: g++ 12 destroys a closure (or a braced
// aggregate) that is a temporary of a co_await expression twice, which drops the references it
// captured once too often. Build the awaitable in a statement of its own, then await it:
//
//     auto pending = run_blocking(work, WorkKind::other, [state, params] { return serve(*state, *params); });
//     std::optional<IpcResult> result = co_await std::move(pending);

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/server/method_table.h"
#include "daemon/services/blocking_work.h"
#include "ipc/request.h"
#include "ipc/result.h"

namespace cw::daemon {

/// The kind a method's blocking job is posted under.
constexpr WorkKind work_kind(cw::ipc::Method method) {
    switch (method) {
        case cw::ipc::Method::file_read_window:
        case cw::ipc::Method::file_search:
            return WorkKind::file_read;
        case cw::ipc::Method::command_start_combed:
            return WorkKind::command_start;
        default:
            return WorkKind::other;
    }
}

namespace detail {

template <class Job>
decltype(auto) invoke_job(Job& job, const JobCancel& cancel) {
    if constexpr (std::is_invocable_v<Job&, const JobCancel&>) {
        return job(cancel);
    } else {
        return job();
    }
}

template <class Job>
using job_result_t =
    std::decay_t<decltype(invoke_job(std::declval<Job&>(), std::declval<const JobCancel&>()))>;

}  // namespace detail

/// Runs `job()` (or `job(cancel)`) on `work` under `kind` and completes on the caller's executor with
/// its result, or with none when the caller was cancelled before the job started (it did not run).
template <class Job>
boost::asio::awaitable<std::optional<detail::job_result_t<Job>>> run_blocking(BlockingWork& work,
                                                                              WorkKind kind, Job job) {
    namespace asio = boost::asio;
    using Answer = std::optional<detail::job_result_t<Job>>;
    return asio::async_initiate<const asio::use_awaitable_t<>, void(Answer)>(
        [&work, kind, job = std::move(job)](auto handler) mutable {
            using Handler = decltype(handler);
            auto cancel = std::make_shared<JobCancel>();
            // The slot's handler only raises the flag: the pool has no strand, so nothing else of the
            // job may run beside it. It is cleared on the caller's executor before the completion.
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.assign([cancel](asio::cancellation_type) { cancel->request(); });
            // The caller's context keeps running while the job is away.
            auto back = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
            auto held = std::make_shared<Handler>(std::move(handler));
            work.post(kind, [cancel, back = std::move(back), held, job = std::move(job)]() mutable {
                Answer answer;
                if (!cancel->requested()) answer.emplace(detail::invoke_job(job, *cancel));
                asio::post(back, [held, answer = std::move(answer)]() mutable {
                    auto own_slot = asio::get_associated_cancellation_slot(*held);
                    if (own_slot.is_connected()) own_slot.clear();
                    std::move (*held)(std::move(answer));
                });
            });
        },
        asio::use_awaitable);
}

/// Runs `job(*held, *params)` (or `job(*held, *params, cancel)`) on `pool` under the method's kind and
/// completes with its result on the calling coroutine's executor. The job holds `held` and the record
/// until it has run; it takes the record as `params_t<M>&` and may move out of it. A job its request
/// was cancelled before is not run, and the request is answered (for its audit row: its client is
/// gone) that it was not.
template <cw::ipc::Method M, class Held, class Job>
boost::asio::awaitable<cw::ipc::IpcResult> run_on_pool(std::shared_ptr<BlockingWork> pool,
                                                       std::shared_ptr<Held> held,
                                                       std::shared_ptr<cw::ipc::params_t<M>> params,
                                                       Job job) {
    // Built in a statement of its own, then awaited (see above).
    auto pending = run_blocking(*pool, work_kind(M), [held, params, job](const JobCancel& cancel) {
        if constexpr (std::is_invocable_v<Job&, Held&, cw::ipc::params_t<M>&, const JobCancel&>) {
            return cw::ipc::IpcResult(job(*held, *params, cancel));
        } else {
            return cw::ipc::IpcResult(job(*held, *params));
        }
    });
    std::optional<cw::ipc::IpcResult> result = co_await std::move(pending);
    if (result) co_return std::move(*result);
    co_return std::unexpected(
        cw::ipc::IpcError{cw::ipc::IpcErrorCode::Internal,
                          fmt::format("{} was not run: its request was cancelled before a worker took it",
                                      cw::ipc::method_name(M))});
}

/// Installs the arm of `M` that copies the request's record behind a shared pointer (class-type values
/// reach a coroutine that way only) and runs `job(*held, record)` on `pool`; a job that also takes a
/// `const JobCancel&` is handed its request's cancellation.
template <cw::ipc::Method M, class Held, class Job>
void serve_blocking(MethodTable& table, std::shared_ptr<BlockingWork> pool, std::shared_ptr<Held> held,
                    Job job) {
    static_assert(
        std::is_invocable_r_v<cw::ipc::IpcResult, Job&, Held&, cw::ipc::params_t<M>&> ||
            std::is_invocable_r_v<cw::ipc::IpcResult, Job&, Held&, cw::ipc::params_t<M>&, const JobCancel&>,
        "the job takes what it holds and the method's own parameter record");
    table.set(M, [pool = std::move(pool), held = std::move(held), job](const cw::ipc::IpcRequest& request,
                                                                       const RequestContext&) {
        return run_on_pool<M>(pool, held, std::make_shared<cw::ipc::params_t<M>>(request.params<M>()), job);
    });
}

}  // namespace cw::daemon
