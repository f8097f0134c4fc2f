#pragma once

// subscription_pull: the events that arrived in a subscription's buckets since its cursors, shared
// fairly among the buckets, waiting up to a deadline when there are none yet. The reply is budgeted to
// the frame while it is collected, so the cursors committed are exactly those of what is sent.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/bucket.h"
#include "daemon/services/subscriptions.h"
#include "ipc/params_records.h"
#include "ipc/response_subscription.h"
#include "ipc/result.h"

namespace cw::daemon {
struct DaemonState;
class CommandRuntime;
}  // namespace cw::daemon

namespace cw::daemon::subscriptions {

inline constexpr std::uint64_t kPullMaxEvents = 50;
inline constexpr std::uint64_t kPullDefaultTimeoutMs = 5'000;
inline constexpr std::uint64_t MAX_PULL_TIMEOUT_MS = 8'000;

/// Absent or 0: 50; else at most 50.
std::uint64_t clamp_pull_max(std::optional<std::uint64_t> max);
/// Absent: 5,000 ms; 0: 1 ms; else at most 8,000 ms.
std::uint64_t clamp_pull_timeout(std::optional<std::uint64_t> timeout_ms);

/// Each source's share of `max` by its backlog (at least 1, floor); `max / n` (at least 1) for every
/// source when there is no backlog at all.
std::vector<std::uint64_t> pull_quotas(const std::vector<std::uint64_t>& backlogs, std::uint64_t max);

/// An upper bound of the bytes `item` takes in a reply, found without encoding it: every text byte
/// counted as its longest escape (\u00XX), every number and name at its longest. A reply whose bounds
/// fit the frame needs no exact sizing.
std::size_t encoded_size_bound(const cw::ipc::SubscriptionEvent& item);

struct CollectedEvents {
    std::vector<cw::ipc::SubscriptionEvent> events;
    std::uint64_t next_rotation = 0;
    bool lagged = false;
};

/// One fair read over `sources` starting at `rotation`: each source's quota is its share of the total
/// backlog (at least 1), at most `max` events in all, and their encoded size (each plus a separator)
/// stays within `room_bytes`. An event that does not fit is left for the next pull (its bucket's cursor
/// stops before it); one that could not fit even an empty reply is skipped and reported as lag.
/// Moves `cursors` past what is returned and what the predicate filtered out.
std::expected<CollectedEvents, cw::ipc::IpcError> collect_bucket_events(
    core::BucketManager& buckets, const std::vector<PullSource>& sources, SubscriptionCursors& cursors,
    const cw::ipc::SubscriptionPredicate& predicate, std::uint64_t max, std::uint64_t rotation,
    std::size_t room_bytes);

/// The state of each source, in order: a watch's (or a job-less) bucket is running; a command's follows
/// its job, dropped when the job is unknown.
std::vector<cw::ipc::SourceLiveness> source_liveness(const CommandRuntime& commands,
                                                     const std::vector<PullSource>& sources);

/// The bytes a pull reply with these liveness entries and no events takes in its frame, for any
/// correlation id.
std::size_t pull_reply_base_bytes(const std::vector<cw::ipc::SourceLiveness>& liveness);

/// Test seam: runs after a round armed its waiters and found nothing, before it waits.
struct PullHooks {
    std::function<void()> before_wait;
};

/// The whole pull. A pull cancelled while it waits (its connection gone, the daemon draining) commits
/// nothing.
boost::asio::awaitable<cw::ipc::IpcResult> pull(std::shared_ptr<DaemonState> state,
                                                std::shared_ptr<SubscriptionRegistry> registry,
                                                std::shared_ptr<const cw::ipc::SubscriptionPullParams> params,
                                                std::shared_ptr<const PullHooks> hooks = nullptr);

}  // namespace cw::daemon::subscriptions
