#include <atomic>
#include <chrono>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/bucket.h"
#include "daemon/handlers/bucket_handlers.h"
#include "daemon/handlers/frame_fit.h"
#include "daemon/handlers/run_blocking.h"
#include "daemon/services/blocking_work.h"
#include "daemon/services/bucket_router.h"
#include "daemon/services/bucket_wake.h"
#include "daemon/services/error_replies.h"
#include "daemon/services/state.h"

namespace cw::daemon::handlers {

namespace asio = boost::asio;
using cw::ipc::IpcResult;

namespace {

/// The page as a reply, cut where the next event would take it past its frame: the next wait from
/// `next_cursor` starts with that event.
cw::ipc::BucketWaitResponse reply_of(const cw::ipc::BucketWaitParams& params, core::EventsPage page) {
    cw::ipc::BucketWaitResponse response;
    response.bucket_id = params.bucket_id;
    response.cursor_in = params.cursor;
    response.next_cursor = std::numeric_limits<std::uint64_t>::max();
    response.dropped_count = page.dropped_count;
    response.heartbeat = false;
    const std::size_t fit = items_that_fit(reply_payload_bytes(response), page.events);
    response.next_cursor = page.next_cursor;
    if (fit < page.events.size()) {
        page.events.resize(fit);
        response.next_cursor = page.events.back().seq;
    }
    response.heartbeat = page.events.empty();
    response.events = std::move(page.events);
    return response;
}

cw::ipc::IpcError cancelled_reply() {
    return {cw::ipc::IpcErrorCode::ShuttingDown, "bucket_wait cancelled"};
}

}  // namespace

asio::awaitable<IpcResult> bucket_wait(std::shared_ptr<DaemonState> state,
                                       std::shared_ptr<const cw::ipc::BucketWaitParams> shared_params,
                                       std::shared_ptr<const BucketWaitHooks> hooks) {
    const cw::ipc::BucketWaitParams& params = *shared_params;
    const std::uint64_t timeout_ms = clamp_wait_timeout(params.timeout_ms);
    const core::EventsQuery query{params.cursor, params.severity_min, params.kind_filter,
                                  event_read_limit(clamp_read_limit(params.limit))};

    // The job's closure is built outside the co_await expression (see run_blocking.h).
    auto audited = run_blocking(*state->blocking, WorkKind::other,
                                [router = state->router, subject = params.bucket_id.to_string()] {
                                    router->audit_info("bucket_wait", subject);
                                    return true;
                                });
    co_await std::move(audited);

    auto bucket = state->buckets->get(params.bucket_id);
    if (!bucket) co_return std::unexpected(error_reply(bucket.error()));
    const std::shared_ptr<core::BucketNotify> notify = (*bucket)->notify();
    bucket->reset();

    // The page carries the generation it was read at: an append after the read has moved it, so
    // the wait below returns at once instead of missing it.
    auto page = state->buckets->events_since(params.bucket_id, query);
    if (!page) co_return std::unexpected(error_reply(page.error()));
    if (!page->events.empty()) co_return reply_of(params, std::move(*page));
    if (hooks && hooks->after_first_read) hooks->after_first_read(params.bucket_id);

    // A cancellation that came while the request was not waiting (the peer hung up during the audit
    // step) must not sit out the whole timeout.
    const auto early_cancel = (co_await asio::this_coro::cancellation_state).cancelled();
    if (early_cancel != asio::cancellation_type::none) co_return std::unexpected(cancelled_reply());

    const auto executor = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto seen = page->generation;
    // Plain statements around each co_await: g++ 12 miscompiles a co_await inside a conditional or a
    // co_return expression.
    for (;;) {
        // A notification that comes before the wait begins is kept by the wake, which then ends at once.
        auto wake = std::make_shared<BucketWake>(executor);
        wake->timer.expires_at(deadline);
        const auto token = notify->on_change(seen, wake->callback(wake));
        // token 0: the bucket changed since the read and the callback has already run; no wait.
        if (token != 0) {
            if (hooks && hooks->waiting) hooks->waiting(params.bucket_id);
            boost::system::error_code ignored;
            co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            notify->cancel(token);
            const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
            if (cancelled != asio::cancellation_type::none) co_return std::unexpected(cancelled_reply());
        }

        // Woken, or the deadline: one more read. At the deadline the page and the tail come from one
        // lock, so a heartbeat never moves the cursor past an event it did not return.
        auto last = state->buckets->events_since(params.bucket_id, query);
        if (!last) co_return std::unexpected(error_reply(last.error()));
        if (!last->events.empty()) co_return reply_of(params, std::move(*last));
        // A change that brought nothing to answer with (a repeat counted into an event already
        // delivered, an event the filters exclude) does not end the wait before its deadline.
        if (wake->notified() && std::chrono::steady_clock::now() < deadline) {
            seen = last->generation;
            continue;
        }
        last->next_cursor = std::max(params.cursor, last->tail_seq);
        co_return reply_of(params, std::move(*last));
    }
}

}  // namespace cw::daemon::handlers
