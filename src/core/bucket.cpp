/*
 * Keeps each bucket's events in memory and finds buckets by id. A `Bucket` holds a ring of packed
 * events in seq order, plus running counters (severity and kind histograms, head and tail seq,
 * event and dropped counts). Every append, eviction and patch keeps these counters in step with
 * the ring under the bucket's mutex. Appends and patches advance the bucket's notification while
 * locked and run the returned callbacks only after unlocking. `events_since` and `summary` first
 * evict by age at the given clock reading; `snapshot` does not. `BucketManager` holds its map lock
 * only for lookup or insert and calls into a bucket after releasing it.
 */
#include "core/bucket.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/saturating.h"

namespace cw::core {

using platform::saturating_add;
using platform::saturating_sub;

Bucket::Bucket(BucketId id, BucketConfig config, Timestamp created_at)
    : id_(id), config_(config), notify_(std::make_shared<BucketNotify>()) {
    state_.bucket_id = id;
    state_.config = config;
    state_.created_at = created_at;
    // The limit is `max_events` clamped to `SIZE_MAX`, so the cast cannot wrap where `size_t` is
    // narrower than 64 bits.
    state_.ring.set_limit(static_cast<std::size_t>(std::min<std::uint64_t>(config.max_events, SIZE_MAX)));
}

namespace {

void count_severity(BucketState& state, Severity severity) {
    auto& count = state.by_severity[severity_rank(severity)];
    // Saturating, so a counter pinned at the maximum stays there instead of wrapping to 0.
    count = saturating_add(count, std::uint64_t{1});
}

void uncount_severity(BucketState& state, Severity severity) {
    auto& count = state.by_severity[severity_rank(severity)];
    // Saturating, so a counter that is already 0 stays at 0.
    count = saturating_sub(count, std::uint64_t{1});
}

void count_kind(BucketState& state, std::string_view kind) {
    // The lookup takes a `string_view` because `KindCounts` compares with `std::less<>`; a string
    // is built only when a kind is new to the map.
    if (auto it = state.by_kind.find(kind); it != state.by_kind.end()) {
        it->second = saturating_add(it->second, std::uint64_t{1});
    } else {
        state.by_kind.emplace(std::string(kind), 1);
    }
}

void uncount_kind(BucketState& state, std::string_view kind) {
    if (auto it = state.by_kind.find(kind); it != state.by_kind.end()) {
        // A count of 1 erases the entry, so a kind with no retained events leaves `by_kind`. A
        // kind not in the map is ignored.
        if (it->second <= 1) {
            state.by_kind.erase(it);
        } else {
            --it->second;
        }
    }
}

}  // namespace

// Undoes the front event's share of both histograms and counts it as dropped. Head, tail and
// `event_count` are left as they were, so callers must run `refresh_bounds_locked` once they
// finish removing events.
void Bucket::remove_front_locked() {
    const PackedEvent& front = state_.ring.front();
    uncount_severity(state_, front.severity());
    uncount_kind(state_, front.kind());
    state_.dropped_count = saturating_add(state_.dropped_count, std::uint64_t{1});
    state_.ring.pop_front();
}

void Bucket::refresh_bounds_locked() {
    state_.event_count = state_.ring.size();
    if (state_.ring.empty()) {
        // On an empty ring, head is set equal to tail, and tail keeps the last seq assigned. For
        // example, after events 1..5 age out, head = tail = 5, and the next automatic seq is still
        // 6.
        state_.head_seq = state_.tail_seq;
        state_.last_event_at.reset();
        return;
    }
    state_.head_seq = state_.ring.front().seq();
    state_.tail_seq = state_.ring.back().seq();
    state_.last_event_at = state_.ring.back().timestamp();
}

std::expected<std::uint64_t, CoreError> Bucket::append(const SignalEvent& event) {
    std::vector<BucketNotify::Callback> wake;
    std::uint64_t seq = 0;
    // Packed before the lock: the copy into the event's block is the bulk of an append.
    PackedEvent packed(event, id_);
    {
        std::lock_guard lock(mutex_);
        // Seq 0 asks for tail + 1, so the first event of a new bucket (tail 0) gets seq 1. A tail
        // already at the maximum cannot advance and yields `SeqExhausted`.
        if (event.seq == 0) {
            if (state_.tail_seq == std::numeric_limits<std::uint64_t>::max()) {
                return std::unexpected(CoreError(CoreError::SeqExhausted{id_, state_.tail_seq}));
            }
            seq = state_.tail_seq + 1;
        } else {
            // A preset seq needs at least one held event and must exceed the tail. With tail 7, a
            // preset of 7 gives `SeqNotGreater`, while a preset of 9 is stored at 9 and leaves seq
            // 8 unused.
            if (state_.event_count == 0) {
                return std::unexpected(CoreError(CoreError::PresetSeqOnEmpty{event.seq, id_}));
            }
            if (event.seq <= state_.tail_seq) {
                return std::unexpected(CoreError(CoreError::SeqNotGreater{event.seq, state_.tail_seq}));
            }
            seq = event.seq;
        }
        // The seq is set on the packed copy before insertion. Since it exceeds the tail, the ring
        // stays in strictly increasing seq order.
        packed.set_seq(seq);
        if (config_.max_events != 0 && state_.ring.size() == config_.max_events) {
            // Full: the front leaves as this event comes, and a severity or kind both share keeps its
            // count (a full bucket of one rule's events touches neither histogram).
            const PackedEvent& front = state_.ring.front();
            // The histograms change only where the two events differ; equal severities would add
            // one and remove one.
            if (front.severity() != event.severity) {
                count_severity(state_, event.severity);
                uncount_severity(state_, front.severity());
            }
            if (const std::string_view front_kind = front.kind(); front_kind != event.kind) {
                count_kind(state_, event.kind);
                uncount_kind(state_, front_kind);
            }
            // One event leaves as one comes, so `event_count` is unchanged; head becomes the new
            // front's seq.
            state_.dropped_count = saturating_add(state_.dropped_count, std::uint64_t{1});
            state_.ring.pop_front();
            state_.ring.push_back(std::move(packed));
            state_.tail_seq = seq;
            state_.head_seq = state_.ring.front().seq();
            state_.last_event_at = state_.ring.back().timestamp();
        } else {
            count_severity(state_, event.severity);
            count_kind(state_, event.kind);
            state_.ring.push_back(std::move(packed));
            // The tail moves with the accepted event even when count eviction removes it at once.
            state_.tail_seq = seq;
            // This runs when the ring grows past `max_events`, for example when `max_events` is 0.
            // In that case the event just pushed is counted, then removed and counted as dropped,
            // leaving an empty ring with head = tail = its seq.
            if (state_.ring.size() > config_.max_events) {
                do {
                    remove_front_locked();
                } while (state_.ring.size() > config_.max_events);
                refresh_bounds_locked();
            } else {
                // Nothing evicted: only the back is new, and the front with it when it is the only event.
                if (state_.ring.size() == 1) state_.head_seq = seq;
                state_.event_count = state_.ring.size();
                state_.last_event_at = state_.ring.back().timestamp();
            }
        }
        // The generation moves under the bucket's lock, so a reader that took its page before this
        // append sees a different generation when it registers its wait.
        wake = notify_->advance();
    }
    // Callbacks run only after the lock is released, so they may read the bucket again without
    // deadlocking.
    for (auto& callback : wake) callback();
    return seq;
}

void Bucket::evict_expired_locked(Timestamp now) {
    // The ttl is clamped to the signed 64-bit range before subtracting. For example, with now =
    // 1000 s and ttl = 60, the cutoff is 940: an event at 939 goes and one at 940 stays. A ttl of
    // 0 makes the cutoff `now` itself.
    const std::uint64_t ttl = std::min<std::uint64_t>(config_.ttl, std::numeric_limits<std::int64_t>::max());
    // A cutoff before the representable range: nothing can be that old.
    const std::optional<Timestamp> cutoff = now.checked_sub_seconds(ttl);
    if (cutoff) {
        while (!state_.ring.empty() && state_.ring.front().timestamp() < *cutoff) remove_front_locked();
    }
    // Runs even when nothing was removed, so `event_count` and the bounds always match the ring
    // afterwards.
    refresh_bounds_locked();
}

void Bucket::evict_expired(Timestamp now) {
    std::lock_guard lock(mutex_);
    evict_expired_locked(now);
}

std::expected<EventsPage, CoreError> Bucket::events_since(const EventsQuery& query, Timestamp now) {
    std::lock_guard lock(mutex_);
    evict_expired_locked(now);
    // An absent limit gives 200, 0 gives 1, and 50,000 gives 10,000.
    std::uint64_t limit = query.limit.value_or(EVENTS_DEFAULT_LIMIT);
    limit = std::clamp<std::uint64_t>(limit, 1, EVENTS_MAX_LIMIT);

    EventsPage page;
    page.bucket_id = id_;
    page.cursor_in = query.cursor;
    // An empty page hands back the cursor it was given, so the caller can repeat the same read
    // later.
    page.next_cursor = query.cursor;
    page.dropped_count = state_.dropped_count;
    page.tail_seq = state_.tail_seq;
    // The generation is read under the same lock as the page, which is what lets a waiter use it
    // for register-then-recheck.
    page.generation = notify_->generation();

    // The ring is in seq order: start at the first event past the cursor.
    const std::size_t first = state_.ring.upper_bound(query.cursor);
    // Sized up front only when every event counts: a filtered read may keep few of many.
    if (!query.severity_min && !query.kind_filter)
        page.events.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(limit, state_.ring.size() - first)));
    // Events that fail a filter are skipped without counting toward the limit. `has_more` is set
    // only on meeting one more matching event past the limit. For example, with cursor 10, limit 2
    // and matches at 12, 15 and 20, the page returns 12 and 15, `next_cursor` is 15, and
    // `has_more` is true.
    for (std::size_t at = first; at < state_.ring.size(); ++at) {
        const PackedEvent& event = state_.ring[at];
        if (query.severity_min && severity_rank(event.severity()) < severity_rank(*query.severity_min))
            continue;
        if (query.kind_filter && event.kind() != *query.kind_filter) continue;
        if (page.events.size() >= limit) {
            page.has_more = true;
            break;
        }
        page.events.push_back(event.unpack(id_));
        page.next_cursor = event.seq();
    }
    return page;
}

BucketSummary Bucket::summary(Timestamp now) {
    std::lock_guard lock(mutex_);
    // Age eviction runs first, so the histograms and counts describe only events within the ttl.
    evict_expired_locked(now);
    BucketSummary summary;
    summary.bucket_id = id_;
    summary.created_at = state_.created_at;
    summary.last_event_at = state_.last_event_at;
    summary.head_seq = state_.head_seq;
    summary.tail_seq = state_.tail_seq;
    summary.event_count = state_.event_count;
    summary.by_severity = state_.by_severity;
    summary.by_kind = state_.by_kind;
    summary.dropped_count = state_.dropped_count;
    summary.patches_applied = state_.patches_applied;
    return summary;
}

BucketSnapshot Bucket::snapshot() const {
    // No eviction here, so the counters may still include events older than the ttl.
    std::lock_guard lock(mutex_);
    BucketSnapshot snapshot;
    snapshot.bucket_id = id_;
    snapshot.created_at = state_.created_at;
    snapshot.last_event_at = state_.last_event_at;
    snapshot.head_seq = state_.head_seq;
    snapshot.tail_seq = state_.tail_seq;
    snapshot.event_count = state_.event_count;
    snapshot.dropped_count = state_.dropped_count;
    return snapshot;
}

std::expected<void, CoreError> Bucket::patch_aggregation(std::uint64_t seq, std::uint32_t count,
                                                         std::optional<Timestamp> first_seen,
                                                         std::optional<Timestamp> last_seen) {
    std::vector<BucketNotify::Callback> wake;
    {
        std::unique_lock lock(mutex_);
        const std::size_t at = state_.ring.find(seq);
        // An event that was evicted, or a seq never assigned, is not in the ring and gives
        // `SeqNotFound`.
        if (at == state_.ring.size()) {
            return std::unexpected(CoreError(CoreError::SeqNotFound{seq, id_}));
        }
        state_.ring[at].set_aggregation(count, first_seen, last_seen);
        state_.patches_applied = saturating_add(state_.patches_applied, std::uint64_t{1});
        // A patch advances the generation just as an append does, so waiters also wake on changed
        // aggregation fields.
        wake = notify_->advance();
    }
    for (auto& callback : wake) callback();
    return {};
}

BucketManager::BucketManager(Clock clock) : clock_(std::move(clock)) {}

std::expected<void, CoreError> BucketManager::create(const BucketId& bucket_id, BucketConfig config) {
    // The clock is read before the map lock is taken, so a slow clock does not hold up other
    // lookups.
    const Timestamp now = clock_();
    std::unique_lock lock(mutex_);
    if (buckets_.contains(bucket_id)) return std::unexpected(CoreError(CoreError::BucketExists{bucket_id}));
    buckets_.emplace(bucket_id, std::make_shared<Bucket>(bucket_id, config, now));
    return {};
}

std::expected<std::shared_ptr<Bucket>, CoreError> BucketManager::get(const BucketId& bucket_id) const {
    std::shared_lock lock(mutex_);
    auto it = buckets_.find(bucket_id);
    if (it == buckets_.end()) return std::unexpected(CoreError(CoreError::BucketNotFound{bucket_id}));
    // Returns a copy of the shared handle, so the bucket can be used after the map lock is
    // released.
    return it->second;
}

std::vector<BucketId> BucketManager::list_ids() const {
    std::shared_lock lock(mutex_);
    std::vector<BucketId> ids;
    ids.reserve(buckets_.size());
    // The order is whatever the hash map iterates in.
    for (const auto& entry : buckets_) ids.push_back(entry.first);
    return ids;
}

std::expected<std::uint64_t, CoreError> BucketManager::append(const BucketId& bucket_id,
                                                              const SignalEvent& event) {
    if (event.bucket_id != bucket_id) {
        return std::unexpected(CoreError(CoreError::BucketMismatch{event.bucket_id, bucket_id}));
    }
    if (auto checked = check_pointer(event); !checked) {
        // A failed `check_pointer` is returned as `Other`, before any bucket is looked up.
        return std::unexpected(CoreError(CoreError::Other{std::move(checked.error())}));
    }
    // Buckets are never removed and the map owns them as long as the manager lives, so the append
    // needs no reference of its own (no count taken and dropped on every event).
    Bucket* bucket = nullptr;
    {
        std::shared_lock lock(mutex_);
        auto it = buckets_.find(bucket_id);
        if (it == buckets_.end()) return std::unexpected(CoreError(CoreError::BucketNotFound{bucket_id}));
        bucket = it->second.get();
    }
    // The map lock is already released here, so the map lock and a bucket's lock are never held
    // together.
    return bucket->append(event);
}

std::expected<EventsPage, CoreError> BucketManager::events_since(const BucketId& bucket_id,
                                                                 const EventsQuery& query) {
    auto bucket = get(bucket_id);
    if (!bucket) return std::unexpected(std::move(bucket.error()));
    // The clock is read after the lookup and passed in, so the bucket's age eviction uses this one
    // reading.
    return (*bucket)->events_since(query, clock_());
}

std::expected<BucketSummary, CoreError> BucketManager::summary(const BucketId& bucket_id) {
    auto bucket = get(bucket_id);
    if (!bucket) return std::unexpected(std::move(bucket.error()));
    return (*bucket)->summary(clock_());
}

std::expected<BucketSnapshot, CoreError> BucketManager::snapshot(const BucketId& bucket_id) const {
    auto bucket = get(bucket_id);
    if (!bucket) return std::unexpected(std::move(bucket.error()));
    return (*bucket)->snapshot();
}

std::expected<void, CoreError> BucketManager::patch_aggregation(const BucketId& bucket_id, std::uint64_t seq,
                                                                std::uint32_t count,
                                                                std::optional<Timestamp> first_seen,
                                                                std::optional<Timestamp> last_seen) {
    // As in `append`: the map owns its buckets for the manager's life, so no reference is taken.
    Bucket* bucket = nullptr;
    {
        std::shared_lock lock(mutex_);
        auto it = buckets_.find(bucket_id);
        if (it == buckets_.end()) return std::unexpected(CoreError(CoreError::BucketNotFound{bucket_id}));
        bucket = it->second.get();
    }
    return bucket->patch_aggregation(seq, count, first_seen, last_seen);
}

std::expected<std::shared_ptr<BucketNotify>, CoreError> BucketManager::bucket_notify(
    const BucketId& bucket_id) const {
    auto bucket = get(bucket_id);
    if (!bucket) return std::unexpected(std::move(bucket.error()));
    return (*bucket)->notify();
}

}  // namespace cw::core
