#pragma once

// Open subscriptions: which buckets each one follows and how far it has read in each. Nothing here is
// stored on disk; a subscription lives until it is closed or the daemon ends.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/bucket.h"
#include "core/ids.h"
#include "daemon/services/source_index.h"
#include "ipc/error_code.h"
#include "ipc/params_records.h"

namespace cw::daemon {

/// Per bucket, the last seq handed out (or skipped) by a subscription.
using SubscriptionCursors = std::unordered_map<core::BucketId, std::uint64_t>;

/// The in-scope buckets of a subscription as computed at one generation of the source table.
struct SourceCache {
    std::vector<core::BucketId> buckets;  ///< sorted by the id's text
    std::uint64_t generation = 0;
    bool truncated = false;  ///< more than `kMaxPullSources` buckets were in scope
};

struct Subscription {
    core::UuidBytes sub_id{};
    cw::ipc::SubscriptionPredicate predicate;
    SubscriptionCursors cursors;
    std::uint64_t predicate_hash = 0;
    std::chrono::system_clock::time_point created_at;
    std::optional<SourceCache> source_cache;
    std::uint64_t rotation = 0;
    std::optional<std::chrono::system_clock::time_point> last_pull_at;
};

/// What `subscription_list` shows of one subscription.
struct SubscriptionListing {
    core::UuidBytes sub_id{};
    std::uint64_t predicate_hash = 0;
    std::size_t source_count = 0;
    std::chrono::system_clock::time_point created_at;
    std::optional<std::chrono::system_clock::time_point> last_pull_at;
};

/// One bucket a pull reads, with where it came from.
struct PullSource {
    core::BucketId bucket_id;
    BucketSource source;
};

/// What one pull round starts from: copies, so the round holds no lock.
struct PullSnapshot {
    std::vector<PullSource> sources;
    SubscriptionCursors cursors;
    cw::ipc::SubscriptionPredicate predicate;
    std::uint64_t rotation = 0;
    bool truncated = false;
};

inline constexpr std::size_t kMaxSubscriptions = 64;
inline constexpr std::size_t kMaxPullSources = 200;

namespace subscriptions {

/// The lowercase hyphenated 36-character form.
std::string uuid_text(const core::UuidBytes& bytes);

/// "unknown subscription: {}".
cw::ipc::IpcError unknown_subscription(std::string_view shown);

/// The bucket is in the predicate's scope: it has a source, the tag (when asked for) is the source's,
/// and the source selector takes it. Severity and kinds filter events, not buckets.
bool in_scope(const cw::ipc::SubscriptionPredicate& predicate, const core::BucketId& bucket_id,
              const BucketSource& source);

/// Milliseconds since the Unix epoch, 0 before it.
std::uint64_t unix_millis(std::chrono::system_clock::time_point at);

}  // namespace subscriptions

/// The open subscriptions, at most 64: one reader-writer lock over a map by id, never held across a
/// wait nor together with the bucket-source table's or the bucket manager's locks. Thread-safe.
class SubscriptionRegistry {
  public:
    /// A new subscription with a random version-4 id, or subscription_limit_exceeded when 64 are open.
    std::expected<core::UuidBytes, cw::ipc::IpcError> open(cw::ipc::SubscriptionPredicate predicate,
                                                           SubscriptionCursors cursors);
    std::vector<SubscriptionListing> list() const;
    bool close(const core::UuidBytes& sub_id);
    std::expected<void, cw::ipc::IpcError> touch(const core::UuidBytes& sub_id);
    /// Sets the cursor of every bucket in `cursors` (others keep theirs), the rotation and the pull time.
    std::expected<void, cw::ipc::IpcError> commit_cursors(const core::UuidBytes& sub_id,
                                                          const SubscriptionCursors& cursors,
                                                          std::uint64_t rotation);
    /// The sources, cursors and predicate of one pull round. The in-scope list is recomputed (and
    /// cached in the subscription) only when the source table's generation moved since it was cached.
    std::expected<PullSnapshot, cw::ipc::IpcError> pull_snapshot(const core::UuidBytes& sub_id,
                                                                 const core::BucketManager& buckets,
                                                                 const BucketSources& sources);
    /// Sets the bucket's cursor to `seq` when the bucket is in scope (`source` is its record, taken
    /// before) or the subscription already holds a cursor for it; unknown_subscription when not open.
    std::expected<void, cw::ipc::IpcError> seek(const core::UuidBytes& sub_id,
                                                const core::BucketId& bucket_id,
                                                const std::optional<BucketSource>& source, std::uint64_t seq);
    /// The subscription's cursors, for tests and listings.
    std::optional<SubscriptionCursors> cursors(const core::UuidBytes& sub_id) const;

  private:
    struct IdHash {
        std::size_t operator()(const core::UuidBytes& id) const noexcept;
    };

    mutable std::shared_mutex mutex_;
    std::unordered_map<core::UuidBytes, Subscription, IdHash> subscriptions_;
};

}  // namespace cw::daemon
