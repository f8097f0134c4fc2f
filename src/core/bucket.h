#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/bucket_notify.h"
#include "core/core_error.h"
#include "core/event.h"
#include "core/ids.h"
#include "core/packed_event.h"
#include "core/severity.h"
#include "core/time.h"

namespace cw::core {

/// Retention of one bucket, given at creation and never changed: the most events kept, and the age
/// (whole seconds) after which an event may be evicted on a read.
struct BucketConfig {
    std::uint64_t max_events = 0;
    std::uint64_t ttl = 0;  ///< whole seconds
    friend bool operator==(const BucketConfig&, const BucketConfig&) = default;
};

/// Retained events per kind, in ascending byte order of the kind; a kind whose count reaches 0 is gone.
using KindCounts = std::map<std::string, std::uint64_t, std::less<>>;

/// The bucket's counters without eviction.
struct BucketSnapshot {
    BucketId bucket_id;
    Timestamp created_at;
    std::optional<Timestamp> last_event_at;
    std::uint64_t head_seq = 0;
    std::uint64_t tail_seq = 0;
    std::uint64_t event_count = 0;
    std::uint64_t dropped_count = 0;
    friend bool operator==(const BucketSnapshot&, const BucketSnapshot&) = default;
};

/// The bucket's counters and histograms, taken after age eviction. `by_severity` is indexed by rank.
struct BucketSummary {
    BucketId bucket_id;
    Timestamp created_at;
    std::optional<Timestamp> last_event_at;
    std::uint64_t head_seq = 0;
    std::uint64_t tail_seq = 0;
    std::uint64_t event_count = 0;
    std::array<std::uint64_t, SEVERITY_COUNT> by_severity{};
    KindCounts by_kind;
    std::uint64_t dropped_count = 0;
    std::uint64_t patches_applied = 0;
    friend bool operator==(const BucketSummary&, const BucketSummary&) = default;
};

/// Input of a cursor read: events with seq above `cursor`, filtered by minimum severity and exact
/// kind when given; `limit` absent means 200, 0 means 1, above 10,000 means 10,000.
struct EventsQuery {
    std::uint64_t cursor = 0;
    std::optional<Severity> severity_min;
    std::optional<std::string> kind_filter;
    std::optional<std::uint64_t> limit;
};

inline constexpr std::uint64_t EVENTS_DEFAULT_LIMIT = 200;
inline constexpr std::uint64_t EVENTS_MAX_LIMIT = 10'000;

/// Result of a cursor read. The first six fields are the wire reply's; `tail_seq` and `generation`
/// are taken under the same lock as the page, for waiters (see `BucketNotify`): an empty page with
/// `generation` G means nothing was appended before G.
struct EventsPage {
    BucketId bucket_id;
    std::uint64_t cursor_in = 0;
    std::uint64_t next_cursor = 0;
    bool has_more = false;
    std::uint64_t dropped_count = 0;
    std::vector<SignalEvent> events;  ///< copies, oldest first
    std::uint64_t tail_seq = 0;
    BucketNotify::Generation generation = 0;
};

/// The state of one bucket, guarded by the bucket's own lock.
struct BucketState {
    BucketId bucket_id;
    BucketConfig config;
    Timestamp created_at;
    std::optional<Timestamp> last_event_at;
    std::uint64_t head_seq = 0;
    std::uint64_t tail_seq = 0;
    std::uint64_t event_count = 0;
    std::uint64_t dropped_count = 0;
    std::array<std::uint64_t, SEVERITY_COUNT> by_severity{};
    KindCounts by_kind;
    std::uint64_t patches_applied = 0;
    EventRing ring;  ///< oldest first, seq strictly increasing
};

/// One bounded in-memory queue of events. Shared by `std::shared_ptr`, so a caller can keep working
/// on it after the manager's map lock is gone. Every operation locks the bucket itself; appends and
/// patches wake the waiters of `notify()` after the lock is released.
class Bucket {
  public:
    Bucket(BucketId id, BucketConfig config, Timestamp created_at);
    Bucket(const Bucket&) = delete;
    Bucket& operator=(const Bucket&) = delete;

    const BucketId& id() const noexcept { return id_; }
    const BucketConfig& config() const noexcept { return config_; }
    /// A new reference to the waiter notification.
    std::shared_ptr<BucketNotify> notify() const noexcept { return notify_; }

    /// Stores one event: seq 0 is assigned tail + 1; a non-zero seq is kept only on a bucket that holds
    /// events and above the tail. Count eviction follows; age eviction never runs here.
    std::expected<std::uint64_t, CoreError> append(const SignalEvent& event);
    std::expected<EventsPage, CoreError> events_since(const EventsQuery& query, Timestamp now);
    BucketSummary summary(Timestamp now);
    BucketSnapshot snapshot() const;
    std::expected<void, CoreError> patch_aggregation(std::uint64_t seq, std::uint32_t count,
                                                     std::optional<Timestamp> first_seen,
                                                     std::optional<Timestamp> last_seen);
    /// Age eviction at `now`: drops front events stamped strictly before now - ttl.
    void evict_expired(Timestamp now);

  private:
    void evict_expired_locked(Timestamp now);
    void remove_front_locked();
    void refresh_bounds_locked();

    const BucketId id_;
    const BucketConfig config_;
    const std::shared_ptr<BucketNotify> notify_;
    mutable std::mutex mutex_;  ///< every operation but the snapshot writes, so no reader-writer lock
    BucketState state_;
};

/// All buckets of the daemon: a reader-writer lock over a map from id to shared bucket, held only to
/// find or insert; never held together with a bucket's lock. Nothing removes a bucket. All
/// operations are synchronous and thread-safe. The clock is read by `create` and by the reads that
/// run age eviction.
class BucketManager {
  public:
    explicit BucketManager(Clock clock = system_clock());

    /// Adds an empty bucket; `BucketExists` (the existing bucket untouched) if the id is taken.
    std::expected<void, CoreError> create(const BucketId& bucket_id, BucketConfig config);
    /// The bucket's shared handle, or `BucketNotFound`.
    std::expected<std::shared_ptr<Bucket>, CoreError> get(const BucketId& bucket_id) const;
    /// Every bucket id, in no defined order.
    std::vector<BucketId> list_ids() const;

    /// In order: `BucketMismatch` when the event names another bucket, the pointer check (`Other`),
    /// `BucketNotFound`, then the bucket's append. Returns the seq the event was stored at.
    std::expected<std::uint64_t, CoreError> append(const BucketId& bucket_id, const SignalEvent& event);
    /// Runs age eviction, then the cursor read.
    std::expected<EventsPage, CoreError> events_since(const BucketId& bucket_id, const EventsQuery& query);
    /// Runs age eviction, then copies the summary.
    std::expected<BucketSummary, CoreError> summary(const BucketId& bucket_id);
    /// The counters as they are (no eviction).
    std::expected<BucketSnapshot, CoreError> snapshot(const BucketId& bucket_id) const;
    /// Replaces `count`, `first_seen`, `last_seen` of the stored event with that seq; `SeqNotFound`
    /// when it is not retained. Wakes the waiters.
    std::expected<void, CoreError> patch_aggregation(const BucketId& bucket_id, std::uint64_t seq,
                                                     std::uint32_t count, std::optional<Timestamp> first_seen,
                                                     std::optional<Timestamp> last_seen);
    /// A new reference to the bucket's waiter notification.
    std::expected<std::shared_ptr<BucketNotify>, CoreError> bucket_notify(const BucketId& bucket_id) const;

    /// Age eviction of one bucket at the given clock reading.
    static void evict_expired(Bucket& bucket, Timestamp now) { bucket.evict_expired(now); }

  private:
    Clock clock_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<BucketId, std::shared_ptr<Bucket>> buckets_;
};

}  // namespace cw::core
