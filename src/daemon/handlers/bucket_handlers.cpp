/*
 * Serves the bucket reads over the router: cursor pages of events, a bucket's summary, and the
 * output lines around one event, with router failures turned into error replies. Each page is cut
 * to what fits one reply frame, and the cut moves next_cursor back so the next request resumes at
 * the first event left out. event_context first finds the event by paging the bucket, then asks
 * the router for the frames around the event's pointer.
 */
#include "daemon/handlers/bucket_handlers.h"

#include <limits>

#include <fmt/format.h>

#include "daemon/handlers/frame_fit.h"
#include "daemon/handlers/run_blocking.h"
#include "daemon/server/method_table.h"
#include "daemon/services/blocking_work.h"
#include "daemon/services/bucket_router.h"
#include "daemon/services/error_replies.h"
#include "daemon/services/state.h"
#include "platform/saturating.h"

namespace cw::daemon::handlers {

using cw::ipc::IpcError;
using cw::ipc::IpcErrorCode;
using cw::ipc::IpcResult;

std::uint64_t clamp_read_limit(std::optional<std::uint64_t> limit) {
    return limit ? std::min(*limit, core::EVENTS_MAX_LIMIT) : core::EVENTS_DEFAULT_LIMIT;
}

std::uint64_t clamp_wait_timeout(std::optional<std::uint64_t> timeout_ms) {
    return timeout_ms ? std::min(*timeout_ms, kWaitMaxTimeoutMs) : kWaitDefaultTimeoutMs;
}

IpcResult bucket_events_since(Router& router, const cw::ipc::BucketEventsSinceParams& params) {
    // The clamped limit passes through event_read_limit before the query is built, so the router
    // does not see the caller's raw value.
    core::EventsQuery query{params.cursor, params.severity_min, params.kind_filter,
                            event_read_limit(clamp_read_limit(params.limit))};
    auto page = router.bucket_events_since(params.bucket_id, query);
    if (!page) return std::unexpected(error_reply(page.error()));
    cw::ipc::BucketEventsSinceResponse response{params.bucket_id, page->cursor_in,     page->next_cursor,
                                                page->has_more,   page->dropped_count, {}};
    // The page ends where the next event would take the reply past its frame; the next page starts
    // with that event.
    response.next_cursor = std::numeric_limits<std::uint64_t>::max();
    response.has_more = false;
    // The size is taken while next_cursor holds its largest value and has_more is false; the real
    // values are set only after items_that_fit has counted, so the fit does not depend on where
    // the page ends.
    const std::size_t fit = items_that_fit(reply_payload_bytes(response), page->events);
    response.next_cursor = page->next_cursor;
    response.has_more = page->has_more;
    // When the cut drops events, next_cursor becomes the last kept event's seq and has_more is
    // forced true; e.g. 120 events with 90 fitting gives the 90th event's seq.
    if (fit < page->events.size()) {
        page->events.resize(fit);
        response.next_cursor = page->events.back().seq;
        response.has_more = true;
    }
    response.events = std::move(page->events);
    return response;
}

IpcResult bucket_summary(Router& router, const cw::ipc::BucketSummaryParams& params) {
    auto summary = router.bucket_summary(params.bucket_id);
    if (!summary) return std::unexpected(error_reply(summary.error()));
    const auto& s = summary->by_severity;
    // The seven histogram fields take by_severity entries 0 through 6 in index order.
    cw::ipc::SeverityHistogram histogram{s[0], s[1], s[2], s[3], s[4], s[5], s[6]};
    return cw::ipc::BucketSummaryResponse{params.bucket_id,     summary->head_seq,      summary->tail_seq,
                                          summary->event_count, summary->dropped_count, histogram};
}

IpcResult event_context(Router& router, const cw::ipc::EventContextParams& params) {
    std::optional<core::SignalEvent> found;
    core::EventsQuery query;
    // The lookup pages from a default-constructed query with only the limit set, moving the cursor
    // on until the event turns up or has_more is false.
    query.limit = kContextSearchPage;
    for (;;) {
        auto page = router.bucket_events_since(params.bucket_id, query);
        if (!page) return std::unexpected(error_reply(page.error()));
        for (auto& event : page->events) {
            if (event.event_id == params.event_id) {
                found = std::move(event);
                break;
            }
        }
        if (found || !page->has_more) break;
        query.cursor = page->next_cursor;
    }
    if (!found) {
        return std::unexpected(
            IpcError{IpcErrorCode::EventNotFound,
                     fmt::format("event {} not found in bucket {}", params.event_id.to_string(),
                                 params.bucket_id.to_string())});
    }
    cw::ipc::EventContextResponse response;
    response.bucket_id = params.bucket_id;
    response.event_id = params.event_id;
    response.pointer_unavailable_reason = found->pointer_unavailable_reason;
    // Without a pointer there is no window to read: the event counts as synthetic if it already
    // carries an unavailable reason or is Medium severity or above, otherwise the reason is
    // NoPointer.
    if (!found->pointer) {
        const bool synthetic = found->pointer_unavailable_reason || found->severity >= core::Severity::Medium;
        response.unavailable_reason = synthetic ? core::PointerUnavailableReason::SyntheticEvent
                                                : core::PointerUnavailableReason::NoPointer;
        return response;
    }
    // Line counts default to 5 and are capped at 1,024 each; bytes default to and are capped at
    // 65,536, so a request for 200,000 bytes asks for 65,536.
    const std::uint32_t before = std::min(params.before.value_or(kContextDefaultLines), kContextMaxLines);
    const std::uint32_t after = std::min(params.after.value_or(kContextDefaultLines), kContextMaxLines);
    const std::uint64_t max_bytes = std::min(params.max_bytes.value_or(kContextMaxBytes), kContextMaxBytes);
    const core::ProbeId probe_id = found->source.probe_id;
    auto window = router.event_context(probe_id, found->pointer->frame_id, before, after, max_bytes);
    // A failure here becomes Internal, unlike the paging above, whose errors go through
    // error_reply.
    if (!window) return std::unexpected(IpcError{IpcErrorCode::Internal, window.error().display()});
    // When the anchor frame is gone the reply keeps the event's ids but carries no frames.
    if (window->anchor_missing) {
        response.anchor_missing = true;
        response.unavailable_reason = core::PointerUnavailableReason::AnchorEvicted;
        return response;
    }
    response.frames.reserve(window->frames.size());
    for (auto& frame : window->frames) {
        response.total_bytes =
            platform::saturating_add<std::uint64_t>(response.total_bytes, frame.text.size());
        response.frames.push_back(cw::ipc::IpcContextFrame{probe_id, frame.frame_id, frame.stream, frame.line,
                                                           std::move(frame.text)});
    }
    // A shortfall on either side, a byte cut or the frame cap marks the reply truncated.
    response.truncated =
        window->before_short || window->after_short || window->bytes_truncated || window->frame_cap_reached;
    return response;
}

}  // namespace cw::daemon::handlers

namespace cw::daemon {

namespace {

namespace asio = boost::asio;
using cw::ipc::Method;

}  // namespace

void register_bucket_handlers(MethodTable& table, std::shared_ptr<DaemonState> state,
                              std::shared_ptr<const handlers::BucketWaitHooks> hooks) {
    // The reads run on the blocking pool: each one's audit row is a store round trip.
    serve_blocking<Method::bucket_events_since>(table, state->blocking, state->router,
                                                &handlers::bucket_events_since);
    serve_blocking<Method::bucket_summary>(table, state->blocking, state->router, &handlers::bucket_summary);
    serve_blocking<Method::event_context>(table, state->blocking, state->router, &handlers::event_context);
    table.set(Method::bucket_wait, [state, hooks](const cw::ipc::IpcRequest& request, const RequestContext&) {
        // The params are copied into a shared object because bucket_wait is a coroutine and must
        // not keep a reference into the request across its suspensions.
        return handlers::bucket_wait(
            state, std::make_shared<const cw::ipc::BucketWaitParams>(request.params<Method::bucket_wait>()),
            hooks);
    });
}

}  // namespace cw::daemon
