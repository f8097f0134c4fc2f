/*
 * Keeps the daemon's open subscriptions in one map keyed by a random UUID behind a reader-writer
 * lock. `open` adds an entry, `commit_cursors` and `touch` update it, `seek` moves one cursor, and
 * `close` drops it. `pull_snapshot` copies the predicate, cursors and rotation under a shared
 * lock. It then either reuses the cached in-scope bucket list, when the source table's generation
 * is unchanged, or recomputes it with no lock held. The new list is stored back under an exclusive
 * lock. The helpers format ids, build the unknown-subscription error, test scope and convert times
 * to epoch milliseconds.
 */
#include "daemon/services/subscriptions.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "daemon/services/predicate_hash.h"
#include "daemon/services/uuid_v4.h"
#include "sifters/noise.h"

namespace cw::daemon {

using cw::ipc::IpcError;
using cw::ipc::IpcErrorCode;

namespace subscriptions {

// Hyphens are inserted right to left so each insert leaves the later positions unshifted: 32 hex
// digits become the 8-4-4-4-12 groups, 36 characters in all.
std::string uuid_text(const core::UuidBytes& bytes) {
    std::string hex = core::uuid_to_hex(bytes);
    for (const std::size_t at : {20u, 16u, 12u, 8u}) hex.insert(at, 1, '-');
    return hex;
}

IpcError unknown_subscription(std::string_view shown) {
    return {IpcErrorCode::UnknownSubscription, fmt::format("unknown subscription: {}", shown)};
}

bool in_scope(const cw::ipc::SubscriptionPredicate& predicate, const core::BucketId& bucket_id,
              const BucketSource& source) {
    // A tag in the predicate excludes every source with no tag or a different one; a predicate
    // without a tag skips this check.
    if (predicate.tag && (!source.tag || *source.tag != *predicate.tag)) return false;
    using Sel = cw::ipc::SubscriptionSourceSel;
    // Exactly one selector alternative decides; the Jobs branch and the final branch (probes)
    // reject a source lacking that id, so a bucket whose source has no job id never matches a job
    // list.
    return std::visit(
        [&]<class S>(const S& sel) {
            if constexpr (std::is_same_v<S, Sel::All>) {
                return true;
            } else if constexpr (std::is_same_v<S, Sel::Buckets>) {
                return std::find(sel.buckets.begin(), sel.buckets.end(), bucket_id) != sel.buckets.end();
            } else if constexpr (std::is_same_v<S, Sel::Jobs>) {
                return source.job_id &&
                       std::find(sel.jobs.begin(), sel.jobs.end(), *source.job_id) != sel.jobs.end();
            } else {
                return source.probe_id &&
                       std::find(sel.probes.begin(), sel.probes.end(), *source.probe_id) != sel.probes.end();
            }
        },
        predicate.sources.value);
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point at) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    // Times before the epoch give a negative count, which clamps to 0 instead of wrapping to a
    // huge unsigned value.
    return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

}  // namespace subscriptions

std::size_t SubscriptionRegistry::IdHash::operator()(const core::UuidBytes& id) const noexcept {
    // Keyed once per process from a fresh random UUID, so hash values differ from run to run; a
    // function-local static is initialized once even when first calls race.
    static const sifters::SeededKeyHash keyed = [] {
        const auto seed = new_uuid_v4();
        sifters::SeededKeyHash hash;
        // The 16 seed bytes split into the two 64-bit keys, bytes 0-7 into k0 and 8-15 into k1.
        std::memcpy(&hash.k0, seed.data(), 8);
        std::memcpy(&hash.k1, seed.data() + 8, 8);
        return hash;
    }();
    // The id's 16 raw bytes are hashed as a byte string.
    return keyed(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

std::expected<core::UuidBytes, IpcError> SubscriptionRegistry::open(cw::ipc::SubscriptionPredicate predicate,
                                                                    SubscriptionCursors cursors) {
    Subscription subscription;
    // Hashed before the predicate is moved into the subscription; the whole record is built before
    // the lock is taken.
    subscription.predicate_hash = subscriptions::predicate_hash(predicate);
    subscription.predicate = std::move(predicate);
    subscription.cursors = std::move(cursors);
    subscription.created_at = std::chrono::system_clock::now();
    std::unique_lock lock(mutex_);
    // Checked under the exclusive lock, so two concurrent opens at 63 open subscriptions cannot
    // both pass and leave 65.
    if (subscriptions_.size() >= kMaxSubscriptions) {
        return std::unexpected(IpcError{
            IpcErrorCode::SubscriptionLimitExceeded,
            fmt::format("subscription registry full ({} open); close one and retry", kMaxSubscriptions)});
    }
    // A repeat of a random 122-bit id is not expected, but it must not replace an open subscription.
    core::UuidBytes id = new_uuid_v4();
    while (subscriptions_.contains(id)) id = new_uuid_v4();
    subscription.sub_id = id;
    subscriptions_.emplace(id, std::move(subscription));
    return id;
}

// Copies a summary of each subscription under the shared lock; the order follows the hash map and
// is unspecified.
std::vector<SubscriptionListing> SubscriptionRegistry::list() const {
    std::shared_lock lock(mutex_);
    std::vector<SubscriptionListing> out;
    out.reserve(subscriptions_.size());
    for (const auto& [id, sub] : subscriptions_) {
        out.push_back({id, sub.predicate_hash, sub.cursors.size(), sub.created_at, sub.last_pull_at});
    }
    return out;
}

bool SubscriptionRegistry::close(const core::UuidBytes& sub_id) {
    std::unique_lock lock(mutex_);
    // False when the id is not open, so a second close of the same id returns false.
    return subscriptions_.erase(sub_id) > 0;
}

std::expected<void, IpcError> SubscriptionRegistry::touch(const core::UuidBytes& sub_id) {
    std::unique_lock lock(mutex_);
    auto found = subscriptions_.find(sub_id);
    if (found == subscriptions_.end())
        return std::unexpected(subscriptions::unknown_subscription(subscriptions::uuid_text(sub_id)));
    found->second.last_pull_at = std::chrono::system_clock::now();
    return {};
}

std::expected<void, IpcError> SubscriptionRegistry::commit_cursors(const core::UuidBytes& sub_id,
                                                                   const SubscriptionCursors& cursors,
                                                                   std::uint64_t rotation) {
    std::unique_lock lock(mutex_);
    auto found = subscriptions_.find(sub_id);
    if (found == subscriptions_.end())
        return std::unexpected(subscriptions::unknown_subscription(subscriptions::uuid_text(sub_id)));
    // Merges rather than replaces: stored {A:5, B:9} committed with {B:12, C:3} gives {A:5, B:12,
    // C:3}.
    for (const auto& [bucket, seq] : cursors) found->second.cursors[bucket] = seq;
    found->second.rotation = rotation;
    found->second.last_pull_at = std::chrono::system_clock::now();
    return {};
}

// The lock is dropped between the copy and the write-back, so the bucket walk holds none; if the
// subscription is closed meanwhile, the second lookup fails and the computed snapshot is discarded
// with unknown_subscription.
std::expected<PullSnapshot, IpcError> SubscriptionRegistry::pull_snapshot(const core::UuidBytes& sub_id,
                                                                          const core::BucketManager& buckets,
                                                                          const BucketSources& sources) {
    PullSnapshot snapshot;
    std::optional<SourceCache> cache;
    {
        std::shared_lock lock(mutex_);
        auto found = subscriptions_.find(sub_id);
        if (found == subscriptions_.end())
            return std::unexpected(subscriptions::unknown_subscription(subscriptions::uuid_text(sub_id)));
        snapshot.predicate = found->second.predicate;
        snapshot.cursors = found->second.cursors;
        snapshot.rotation = found->second.rotation;
        cache = found->second.source_cache;
    }
    // Read before the walk: a registration during the walk leaves the cache stale, not wrong.
    const std::uint64_t generation = sources.generation();
    if (cache && cache->generation == generation) {
        // A cached bucket whose source has since gone is skipped, so the snapshot can hold fewer
        // sources than the cache lists.
        for (const auto& bucket_id : cache->buckets) {
            if (auto source = sources.get(bucket_id))
                snapshot.sources.push_back({bucket_id, std::move(*source)});
        }
        snapshot.truncated = cache->truncated;
        return snapshot;
    }

    std::vector<PullSource> matched;
    // Only buckets that have a source record can be in scope.
    for (const auto& bucket_id : buckets.list_ids()) {
        auto source = sources.get(bucket_id);
        if (source && subscriptions::in_scope(snapshot.predicate, bucket_id, *source))
            matched.push_back({bucket_id, std::move(*source)});
    }
    // Sorted before the cut, so the same 200 buckets are followed from one recomputation to the next.
    std::sort(matched.begin(), matched.end(), [](const PullSource& a, const PullSource& b) {
        return a.bucket_id.bytes() < b.bucket_id.bytes();
    });
    SourceCache fresh;
    fresh.generation = generation;
    // For example, 250 matching buckets set truncated and keep the 200 lowest by id bytes; exactly
    // 200 keeps all with truncated false.
    fresh.truncated = matched.size() > kMaxPullSources;
    if (fresh.truncated) matched.resize(kMaxPullSources);
    fresh.buckets.reserve(matched.size());
    for (const auto& source : matched) fresh.buckets.push_back(source.bucket_id);
    snapshot.truncated = fresh.truncated;
    snapshot.sources = std::move(matched);
    {
        std::unique_lock lock(mutex_);
        auto found = subscriptions_.find(sub_id);
        if (found == subscriptions_.end())
            return std::unexpected(subscriptions::unknown_subscription(subscriptions::uuid_text(sub_id)));
        // Stored under the exclusive lock; the next pull at the same generation reuses it instead
        // of walking every bucket.
        found->second.source_cache = std::move(fresh);
    }
    return snapshot;
}

std::expected<void, IpcError> SubscriptionRegistry::seek(const core::UuidBytes& sub_id,
                                                         const core::BucketId& bucket_id,
                                                         const std::optional<BucketSource>& source,
                                                         std::uint64_t seq) {
    std::unique_lock lock(mutex_);
    auto found = subscriptions_.find(sub_id);
    if (found == subscriptions_.end())
        return std::unexpected(subscriptions::unknown_subscription(subscriptions::uuid_text(sub_id)));
    Subscription& sub = found->second;
    auto cursor = sub.cursors.find(bucket_id);
    // An existing cursor is moved even if the bucket has left scope. A new one is added only when
    // the bucket's record is given and in scope. Otherwise the call still succeeds with nothing
    // changed.
    if (cursor != sub.cursors.end()) {
        cursor->second = seq;
    } else if (source && subscriptions::in_scope(sub.predicate, bucket_id, *source)) {
        sub.cursors.emplace(bucket_id, seq);
    }
    return {};
}

std::optional<SubscriptionCursors> SubscriptionRegistry::cursors(const core::UuidBytes& sub_id) const {
    std::shared_lock lock(mutex_);
    auto found = subscriptions_.find(sub_id);
    if (found == subscriptions_.end()) return std::nullopt;
    // Returned as a copy taken under the shared lock; nullopt when the id is not open.
    return found->second.cursors;
}

}  // namespace cw::daemon
