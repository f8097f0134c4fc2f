#pragma once

// The bucket and event reads: cursor pages, summaries, the output lines around one event, and the
// real-time wait on one bucket.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "daemon/services/bucket_router.h"
#include "ipc/params_records.h"
#include "ipc/result.h"

namespace cw::daemon {
struct DaemonState;
class MethodTable;
}  // namespace cw::daemon

namespace cw::daemon::handlers {

inline constexpr std::uint32_t kContextDefaultLines = 5;
inline constexpr std::uint32_t kContextMaxLines = 1024;
inline constexpr std::uint64_t kContextMaxBytes = 65'536;
inline constexpr std::uint64_t kContextSearchPage = 10'000;
inline constexpr std::uint64_t kWaitDefaultTimeoutMs = 5'000;
inline constexpr std::uint64_t kWaitMaxTimeoutMs = 30'000;

/// A read limit: absent 200, else at most 10,000 (0 passes on; the bucket reads it as 1).
std::uint64_t clamp_read_limit(std::optional<std::uint64_t> limit);
/// A wait's timeout in milliseconds: absent 5,000, else at most 30,000 (0 stays 0).
std::uint64_t clamp_wait_timeout(std::optional<std::uint64_t> timeout_ms);

cw::ipc::IpcResult bucket_events_since(Router& router, const cw::ipc::BucketEventsSinceParams& params);
cw::ipc::IpcResult bucket_summary(Router& router, const cw::ipc::BucketSummaryParams& params);
cw::ipc::IpcResult event_context(Router& router, const cw::ipc::EventContextParams& params);

/// Test seams of `bucket_wait`: called after the first read found nothing, before the wait begins.
struct BucketWaitHooks {
    std::function<void(const core::BucketId&)> after_first_read;
    /// Each time the wait is registered with the bucket: an append from here on wakes it.
    std::function<void(const core::BucketId&)> waiting;
};

/// Replies at once when events after the cursor pass the filters; otherwise waits, without holding a
/// thread, until such events arrive or the timeout passes (a change wins a tie), then answers them or a
/// heartbeat. A change that brings none (a repeat counted into an event already there, events the
/// filters exclude) goes back to waiting.
boost::asio::awaitable<cw::ipc::IpcResult> bucket_wait(
    std::shared_ptr<DaemonState> state, std::shared_ptr<const cw::ipc::BucketWaitParams> params,
    std::shared_ptr<const BucketWaitHooks> hooks = nullptr);

}  // namespace cw::daemon::handlers

namespace cw::daemon {
/// bucket_events_since, bucket_wait, bucket_summary, event_context.
void register_bucket_handlers(MethodTable& table, std::shared_ptr<DaemonState> state,
                              std::shared_ptr<const handlers::BucketWaitHooks> hooks = nullptr);
}  // namespace cw::daemon
