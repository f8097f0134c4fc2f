/*
 * Serves the subscription methods over one SubscriptionRegistry shared by every arm. open gives
 * each in-scope bucket a cursor at its current tail. list reports subscriptions in id order. seek
 * moves one bucket's cursor to a sequence clamped into the bucket's retained range. close drops a
 * subscription. These four run synchronously when their arm is called, not on the blocking pool,
 * and hand back an already-finished awaitable. Only pull is delegated, to subscriptions::pull,
 * which waits on the buckets.
 */
#include "daemon/handlers/subscription_handlers.h"

#include <algorithm>
#include <limits>

#include "core/bucket.h"
#include "daemon/server/method_table.h"
#include "daemon/services/error_replies.h"
#include "daemon/services/predicate_hash.h"
#include "daemon/services/source_index.h"
#include "daemon/services/state.h"
#include "platform/saturating.h"

namespace cw::daemon::handlers::subscription {

using cw::ipc::IpcResult;
namespace subs = cw::daemon::subscriptions;

IpcResult open(const DaemonState& state, SubscriptionRegistry& registry,
               const cw::ipc::SubscriptionOpenParams& params) {
    // Keyed by bucket id. A bucket whose snapshot cannot be read still gets a cursor, starting at
    // 0.
    SubscriptionCursors cursors;
    // Every bucket is visited, and one with no registered source or outside the predicate's scope
    // gets no cursor. The source index is read here, before the registry is entered.
    for (const auto& bucket_id : state.buckets->list_ids()) {
        auto source = state.sources->get(bucket_id);
        if (!source || !subs::in_scope(params.predicate, bucket_id, *source)) continue;
        auto snapshot = state.buckets->snapshot(bucket_id);
        cursors.emplace(bucket_id, snapshot ? snapshot->tail_seq : 0);
    }
    // Counted before the cursors are moved into the registry, then saturated to uint32 in the
    // reply.
    const std::size_t matched = cursors.size();
    auto opened = registry.open(params.predicate, std::move(cursors));
    // The registry's error is returned unchanged, and no subscription is reported.
    if (!opened) return std::unexpected(std::move(opened.error()));
    cw::ipc::SubscriptionOpenResponse response;
    response.sub_id = subs::uuid_text(*opened);
    response.boot_id = subs::uuid_text(state.boot_id);
    // The hash is sent as decimal text, not as a number.
    response.predicate_hash = std::to_string(subs::predicate_hash(params.predicate));
    response.created_at_ms = subs::unix_millis(std::chrono::system_clock::now());
    response.matched_sources = platform::saturating_cast<std::uint32_t>(matched);
    return response;
}

IpcResult list(const SubscriptionRegistry& registry, const cw::ipc::SubscriptionListParams& params) {
    // An absent limit, or one above kMaxSubscriptions, becomes kMaxSubscriptions, and 0 gives an
    // empty page. The min is taken in 64 bits before narrowing, so a huge requested limit cannot
    // wrap in the cast.
    const std::size_t limit = static_cast<std::size_t>(
        std::min<std::uint64_t>(params.limit.value_or(kMaxSubscriptions), kMaxSubscriptions));
    auto listed = registry.list();
    // Sorting by id makes a truncated page the same prefix on every call.
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.sub_id < b.sub_id; });
    cw::ipc::SubscriptionListResponse response;
    // With five subscriptions and limit 3, the first three by id are returned and truncated is
    // true. With limit 5, all five come back and truncated is false.
    response.truncated = limit < listed.size();
    for (std::size_t i = 0; i < listed.size() && i < limit; ++i) {
        const auto& entry = listed[i];
        std::optional<std::uint64_t> last_pull;
        // Stays absent for a subscription that was never pulled.
        if (entry.last_pull_at) last_pull = subs::unix_millis(*entry.last_pull_at);
        response.subscriptions.push_back({subs::uuid_text(entry.sub_id), std::to_string(entry.predicate_hash),
                                          platform::saturating_cast<std::uint32_t>(entry.source_count),
                                          subs::unix_millis(entry.created_at), last_pull});
    }
    return response;
}

IpcResult seek(const DaemonState& state, SubscriptionRegistry& registry,
               const cw::ipc::SubscriptionSeekParams& params) {
    // An id that does not parse is answered the same way as one the registry does not know.
    auto parsed = core::parse_uuid(params.sub_id);
    if (!parsed) return std::unexpected(subs::unknown_subscription(params.sub_id));
    auto snapshot = state.buckets->snapshot(params.bucket_id);
    // An unknown or unreadable bucket fails here, before the registry is touched.
    if (!snapshot) return std::unexpected(error_reply(snapshot.error()));
    // With head_seq 10 and tail_seq 20, low is 9: seq 3 becomes 9 and is flagged, 15 stays 15, and
    // 25 becomes 20 unflagged. A head_seq of 0 gives low 0 instead of wrapping to the maximum.
    const std::uint64_t low = snapshot->head_seq == 0 ? 0 : snapshot->head_seq - 1;
    const std::uint64_t clamped = std::min(std::max(params.seq, low), snapshot->tail_seq);
    // Taken before the registry's lock: the two locks are never held together.
    const auto source = state.sources->get(params.bucket_id);
    // The registry gets the possibly empty source and the clamped value, and its error passes back
    // unchanged.
    if (auto sought = registry.seek(*parsed, params.bucket_id, source, clamped); !sought) {
        return std::unexpected(std::move(sought.error()));
    }
    // The flag marks only a request below the retained range. Clamping down to the tail is not
    // flagged.
    return cw::ipc::SubscriptionSeekResponse{clamped, params.seq < low};
}

IpcResult close(SubscriptionRegistry& registry, const cw::ipc::SubscriptionCloseParams& params) {
    auto parsed = core::parse_uuid(params.sub_id);
    // Short-circuits, so an unparseable id never reaches the registry and is reported as not
    // closed.
    return cw::ipc::SubscriptionCloseResponse{parsed && registry.close(*parsed)};
}

}  // namespace cw::daemon::handlers::subscription

namespace cw::daemon {

namespace {

namespace asio = boost::asio;
using cw::ipc::IpcResult;
using cw::ipc::Method;

// The result travels behind a shared pointer: g++ 12 relocates class-type coroutine arguments byte for
// byte, which breaks short strings.
asio::awaitable<IpcResult> ready(std::shared_ptr<IpcResult> result) {
    // The result was computed before this coroutine was created, so it completes without
    // suspending.
    co_return std::move(*result);
}

std::shared_ptr<IpcResult> shared(IpcResult result) {
    return std::make_shared<IpcResult>(std::move(result));
}

}  // namespace

void register_subscription_handlers(MethodTable& table, std::shared_ptr<DaemonState> state,
                                    std::shared_ptr<SubscriptionRegistry> registry,
                                    std::shared_ptr<const subscriptions::PullHooks> hooks) {
    // All five arms capture this same pointer, so a subscription opened through one arm is seen by
    // the others.
    if (!registry) registry = std::make_shared<SubscriptionRegistry>();
    namespace sub = handlers::subscription;
    table.set(Method::subscription_open, [state, registry](const cw::ipc::IpcRequest& request,
                                                           const RequestContext&) {
        // The result is computed right here, before any co_await, and only wrapped by ready.
        return ready(shared(sub::open(*state, *registry, request.params<Method::subscription_open>())));
    });
    table.set(Method::subscription_list,
              [registry](const cw::ipc::IpcRequest& request, const RequestContext&) {
                  return ready(shared(sub::list(*registry, request.params<Method::subscription_list>())));
              });
    table.set(Method::subscription_seek, [state, registry](const cw::ipc::IpcRequest& request,
                                                           const RequestContext&) {
        return ready(shared(sub::seek(*state, *registry, request.params<Method::subscription_seek>())));
    });
    table.set(Method::subscription_close,
              [registry](const cw::ipc::IpcRequest& request, const RequestContext&) {
                  return ready(shared(sub::close(*registry, request.params<Method::subscription_close>())));
              });
    table.set(Method::subscription_pull,
              [state, registry, hooks](const cw::ipc::IpcRequest& request, const RequestContext&) {
                  // The request's params are copied into a shared const record that pull holds for
                  // as long as it waits.
                  return subscriptions::pull(state, registry,
                                             std::make_shared<const cw::ipc::SubscriptionPullParams>(
                                                 request.params<Method::subscription_pull>()),
                                             hooks);
              });
}

}  // namespace cw::daemon
