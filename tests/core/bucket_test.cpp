/*
 * Tests BucketManager, which keeps per-bucket event stores bounded by an event count and an age in
 * seconds. It assigns each appended event a rising seq and serves cursor pages, summaries,
 * snapshots and aggregation patches. The fixture gives the manager a clock that reads the
 * fixture's now field, so a test moves time by assigning now before the next call. Count eviction
 * happens on append, and age eviction on reads such as summary and events_since but not on
 * snapshot. Each bucket's BucketNotify carries a generation so readers can wait for the next
 * append, which the last two tests exercise across threads.
 */
#include "core/bucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime keeps its own count of the heap (its header is not installed with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace cw::core {
namespace {

class BucketTest : public ::testing::Test {
  protected:
    // The clock lambda reads now on every call; now is declared before manager, so it is set
    // before the manager is built.
    BucketTest() : manager([this] { return now; }) {}

    // Builds an event for the fixture's bucket, stamped with the current now and a fresh event id,
    // with seq left unset for the manager to assign.
    SignalEvent event(std::string kind = "k", Severity severity = Severity::Info) {
        SignalEvent e;
        e.event_id = EventId::generate();
        e.bucket_id = id;
        e.timestamp = now;
        e.severity = severity;
        e.kind = std::move(kind);
        e.summary = "s";
        return e;
    }

    // Returns the assigned seq, or 0 after recording a failure, so a test keeps running when one
    // append is refused.
    std::uint64_t append(SignalEvent e) {
        auto seq = manager.append(id, std::move(e));
        EXPECT_TRUE(seq.has_value()) << seq.error().display();
        return seq.value_or(0);
    }

    std::vector<std::uint64_t> seqs(const EventsPage& page) {
        std::vector<std::uint64_t> out;
        for (const auto& e : page.events) out.push_back(e.seq);
        return out;
    }

    Timestamp now = Timestamp::from_civil(2026, 3, 1, 12, 0, 0);
    BucketManager manager;
    BucketId id = BucketId::generate();
};

TEST_F(BucketTest, SeqStartsAtOneAndContinuesAfterEverythingIsEvicted) {
    ASSERT_TRUE(manager.create(id, {10, 60}));
    EXPECT_EQ(append(event()), 1u);
    EXPECT_EQ(append(event()), 2u);
    // One hour later, both events are past the 60 s limit. The summary drops them, leaves head and
    // tail at the last seq 2 and clears last_event_at. The next append still gets 3 rather than
    // restarting at 1.
    now = Timestamp::from_civil(2026, 3, 1, 13, 0, 0);
    auto summary = manager.summary(id).value();
    EXPECT_EQ(summary.event_count, 0u);
    EXPECT_EQ(summary.dropped_count, 2u);
    EXPECT_EQ(summary.head_seq, 2u);
    EXPECT_EQ(summary.tail_seq, 2u);
    EXPECT_FALSE(summary.last_event_at.has_value());
    EXPECT_EQ(append(event()), 3u);
}

TEST_F(BucketTest, CountEvictionKeepsNewestAndCounters) {
    ASSERT_TRUE(manager.create(id, {3, 3600}));
    append(event("a", Severity::Trace));
    append(event("b", Severity::Debug));
    append(event("a", Severity::Info));
    append(event("c", Severity::Info));
    append(event("c", Severity::Low));
    auto summary = manager.summary(id).value();
    EXPECT_EQ(summary.head_seq, 3u);
    EXPECT_EQ(summary.tail_seq, 5u);
    EXPECT_EQ(summary.event_count, 3u);
    EXPECT_EQ(summary.dropped_count, 2u);
    // With room for three, seqs 1 and 2 are evicted. The counts cover only the held Info, Info and
    // Low events (slots 2 and 3 of seven), and kind a counts 1 because its Trace event is gone.
    EXPECT_EQ(summary.by_severity, (std::array<std::uint64_t, 7>{0, 0, 2, 1, 0, 0, 0}));
    EXPECT_EQ(summary.by_kind, (KindCounts{{"a", 1}, {"c", 2}}));
    EXPECT_EQ(seqs(manager.events_since(id, {}).value()), (std::vector<std::uint64_t>{3, 4, 5}));
}

// A zero limit still assigns each seq and then evicts the event at once, so head and tail both sit
// at 2 and no kind counts remain.
TEST_F(BucketTest, MaxEventsZeroEvictsAtOnce) {
    ASSERT_TRUE(manager.create(id, {0, 3600}));
    EXPECT_EQ(append(event()), 1u);
    EXPECT_EQ(append(event()), 2u);
    auto snapshot = manager.snapshot(id).value();
    EXPECT_EQ(snapshot.event_count, 0u);
    EXPECT_EQ(snapshot.dropped_count, 2u);
    EXPECT_EQ(snapshot.head_seq, 2u);
    EXPECT_EQ(snapshot.tail_seq, 2u);
    EXPECT_FALSE(snapshot.last_event_at.has_value());
    EXPECT_TRUE(manager.summary(id)->by_kind.empty());
}

// Four refusals: an event naming another bucket, a High event with neither pointer nor reason, a
// preset seq on an empty bucket, and an unknown bucket.
TEST_F(BucketTest, AppendRefusalsChangeNothing) {
    const BucketId other = BucketId::generate();
    ASSERT_TRUE(manager.create(id, {10, 3600}));
    ASSERT_TRUE(manager.create(other, {10, 3600}));

    SignalEvent foreign = event();
    foreign.bucket_id = other;
    auto mismatch = manager.append(id, foreign);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().display(),
              fmt::format("event bucket mismatch: event.bucket_id={} but appending to {}", other.to_string(),
                          id.to_string()));

    SignalEvent loud = event("k", Severity::High);
    auto missing = manager.append(id, loud);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              fmt::format(
                  "core error: event '{}' (severity high) has neither pointer nor pointer_unavailable_reason",
                  loud.event_id.to_string()));

    SignalEvent preset = event();
    preset.seq = 4;
    auto on_empty = manager.append(id, preset);
    ASSERT_FALSE(on_empty);
    EXPECT_EQ(
        on_empty.error().display(),
        fmt::format("caller pre-set a nonzero seq 4 on the first event of empty bucket '{}' (the manager "
                    "assigns seq monotonically from 1; do not pre-set)",
                    id.to_string()));

    const BucketId unknown = BucketId::generate();
    SignalEvent lost = event();
    lost.bucket_id = unknown;
    EXPECT_EQ(manager.append(unknown, lost).error().display(),
              fmt::format("bucket '{}' not found", unknown.to_string()));
    EXPECT_TRUE(manager.append(unknown, lost).error().is<CoreError::BucketNotFound>());

    // A tail of 0 in both buckets shows that no refusal used up a seq or stored anything.
    EXPECT_EQ(manager.snapshot(id)->tail_seq, 0u);
    EXPECT_EQ(manager.snapshot(other)->tail_seq, 0u);

    // Once the High event carries a reason it appends as seq 1, while a Low event needs neither
    // pointer nor reason.
    loud.pointer_unavailable_reason = "no pointer here";
    EXPECT_EQ(append(loud), 1u);
    EXPECT_EQ(append(event("k", Severity::Low)), 2u);
}

TEST_F(BucketTest, CallerSetSeqRules) {
    ASSERT_TRUE(manager.create(id, {10, 3600}));
    for (int i = 0; i < 5; ++i) append(event());
    SignalEvent seven = event();
    seven.seq = 7;
    // A caller may skip ahead on a non-empty bucket: after seqs 1 to 5, a preset 7 is kept and the
    // next assigned seq continues from it as 8.
    EXPECT_EQ(append(seven), 7u);
    EXPECT_EQ(append(event()), 8u);
    SignalEvent five = event();
    five.seq = 5;
    // A preset must exceed the tail, so 5 is refused when the tail is 8.
    EXPECT_EQ(
        manager.append(id, five).error().display(),
        "event seq 5 is not greater than the bucket tail seq 8 (manager assigns seq monotonically; do not "
        "pre-set)");
    SignalEvent last = event();
    last.seq = std::numeric_limits<std::uint64_t>::max();
    // u64 max is accepted as a preset, after which no larger seq exists and an unset seq cannot be
    // assigned.
    EXPECT_EQ(append(last), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(manager.append(id, event()).error().display(),
              fmt::format(
                  "bucket '{}' seq space exhausted at u64::MAX (tail 18446744073709551615); cannot assign a "
                  "new monotonic seq",
                  id.to_string()));
}

TEST_F(BucketTest, CursorReadLimitsAndHasMore) {
    ASSERT_TRUE(manager.create(id, {20'000, 3600}));
    for (int i = 0; i < 12'000; ++i) append(event());
    struct Case {
        std::optional<std::uint64_t> limit;
        std::uint64_t cursor;
        std::size_t size;
        bool has_more;
        std::uint64_t next_cursor;
    };
    // The cursor is exclusive and next_cursor is the last seq returned. No limit gives 200 events,
    // limit 0 still returns 1, and 20,000 is clamped to 10,000. From 11,995, a limit of 5 or 6
    // returns the last five with has_more false. From the tail, the page is empty and next_cursor
    // stays at 12,000.
    const Case cases[] = {
        {std::nullopt, 0, 200, true, 200}, {0, 0, 1, true, 1},
        {20'000, 0, 10'000, true, 10'000}, {5, 11'995, 5, false, 12'000},
        {5, 12'000, 0, false, 12'000},     {6, 11'995, 5, false, 12'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cursor);
        auto page = manager.events_since(id, {c.cursor, std::nullopt, std::nullopt, c.limit}).value();
        EXPECT_EQ(page.events.size(), c.size);
        EXPECT_EQ(page.has_more, c.has_more);
        EXPECT_EQ(page.next_cursor, c.next_cursor);
        EXPECT_EQ(page.cursor_in, c.cursor);
        EXPECT_EQ(page.tail_seq, 12'000u);
    }
}

TEST_F(BucketTest, FiltersSkipWithoutMovingTheCursor) {
    ASSERT_TRUE(manager.create(id, {100, 3600}));
    SignalEvent loud_match = event("build_error", Severity::High);
    loud_match.pointer_unavailable_reason = "test";
    SignalEvent loud_other = event("other", Severity::Critical);
    loud_other.pointer_unavailable_reason = "test";
    append(loud_match);                             // 1
    append(event("Build_error", Severity::Low));    // 2
    append(event("build_error_2", Severity::Low));  // 3
    append(event("build_error", Severity::Low));    // 4
    append(loud_other);                             // 5
    // Kind matches the whole name with case, so Build_error and build_error_2 are skipped.
    EventsQuery by_kind{0, std::nullopt, "build_error", std::nullopt};
    auto page = manager.events_since(id, by_kind).value();
    EXPECT_EQ(seqs(page), (std::vector<std::uint64_t>{1, 4}));
    // next_cursor stops at 4, the last event returned, not at the skipped seq 5, and has_more is
    // false because nothing after 4 matches.
    EXPECT_EQ(page.next_cursor, 4u);
    EXPECT_FALSE(page.has_more);

    // Medium acts as a floor: the High and Critical events pass and the Low ones do not.
    EventsQuery loud{0, Severity::Medium, std::nullopt, std::nullopt};
    page = manager.events_since(id, loud).value();
    EXPECT_EQ(seqs(page), (std::vector<std::uint64_t>{1, 5}));
    EXPECT_EQ(page.next_cursor, 5u);
    EventsQuery loud_kind{0, Severity::Medium, "build_error", std::nullopt};
    EXPECT_EQ(seqs(manager.events_since(id, loud_kind).value()), (std::vector<std::uint64_t>{1}));
    // Kind filter with limit 1: the page stops on the next matching event, not on skipped ones.
    EventsQuery one{1, std::nullopt, "build_error", 1};
    page = manager.events_since(id, one).value();
    // has_more stays false because seq 5 does not match the kind. From cursor 4 nothing matches,
    // so next_cursor stays 4.
    EXPECT_EQ(seqs(page), (std::vector<std::uint64_t>{4}));
    EXPECT_FALSE(page.has_more);
    EXPECT_EQ(manager.events_since(id, {4, std::nullopt, "build_error", 1})->next_cursor, 4u);
}

TEST_F(BucketTest, TtlBoundaryAndSnapshotWithoutEviction) {
    ASSERT_TRUE(manager.create(id, {100, 60}));
    // With now at 12:00:00 and a 60 s limit, 11:58:59 is 61 s old and expires, while 11:59:00,
    // exactly 60 s old, stays.
    SignalEvent old_one = event();
    old_one.timestamp = Timestamp::from_civil(2026, 3, 1, 11, 58, 59);
    SignalEvent kept = event();
    kept.timestamp = Timestamp::from_civil(2026, 3, 1, 11, 59, 0);
    append(old_one);
    append(kept);
    // snapshot counts both events because it does not age them out. events_since drops and reports
    // the old one, and the later head_seq of 2 shows the drop was kept.
    EXPECT_EQ(manager.snapshot(id)->event_count, 2u);
    auto page = manager.events_since(id, {}).value();
    EXPECT_EQ(seqs(page), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(page.dropped_count, 1u);
    EXPECT_EQ(manager.snapshot(id)->head_seq, 2u);
}

TEST_F(BucketTest, OnlyTheFrontIsAgedAndHugeTtlNeverExpires) {
    const BucketId forever = BucketId::generate();
    ASSERT_TRUE(manager.create(id, {100, 60}));
    ASSERT_TRUE(manager.create(forever, {100, std::numeric_limits<std::uint64_t>::max()}));
    SignalEvent fresh = event();
    SignalEvent stale = event();
    // This stale event sits behind a fresh one, so aging from the front does not reach it and the
    // count stays 2.
    stale.timestamp = Timestamp::from_civil(2000, 1, 1);
    append(fresh);
    append(stale);
    EXPECT_EQ(manager.summary(id)->event_count, 2u);

    SignalEvent ancient = event();
    ancient.bucket_id = forever;
    // Under a u64 max age limit, even an event dated year 1 is kept.
    ancient.timestamp = Timestamp::from_civil(1, 1, 1);
    ASSERT_TRUE(manager.append(forever, ancient));
    EXPECT_EQ(manager.summary(forever)->event_count, 1u);
}

TEST_F(BucketTest, ExpiredEventsReportedBySnapshotDroppedBySummary) {
    ASSERT_TRUE(manager.create(id, {100, 60}));
    append(event());
    // Five minutes past a 60 s limit, snapshot still counts the event, while summary drops it and
    // counts it as dropped.
    now = Timestamp::from_civil(2026, 3, 1, 12, 5, 0);
    EXPECT_EQ(manager.snapshot(id)->event_count, 1u);
    auto summary = manager.summary(id).value();
    EXPECT_EQ(summary.event_count, 0u);
    EXPECT_EQ(summary.dropped_count, 1u);
}

TEST_F(BucketTest, PatchAggregation) {
    ASSERT_TRUE(manager.create(id, {2, 3600}));
    append(event());
    append(event());
    append(event());
    const Timestamp first = Timestamp::from_civil(2026, 3, 1, 11, 0, 0);
    // With room for two, seqs 2 and 3 are held. Patching seq 3 sets its count, first_seen and
    // last_seen, and the read from cursor 2 returns just that event.
    ASSERT_TRUE(manager.patch_aggregation(id, 3, 7, first, now));
    auto page = manager.events_since(id, {2, std::nullopt, std::nullopt, std::nullopt}).value();
    ASSERT_EQ(page.events.size(), 1u);
    EXPECT_EQ(page.events[0].count, 7u);
    EXPECT_EQ(page.events[0].first_seen, first);
    EXPECT_EQ(page.events[0].last_seen, now);
    EXPECT_EQ(manager.summary(id)->patches_applied, 1u);
    // Seq 1 was evicted by count, so patching it fails.
    EXPECT_EQ(manager.patch_aggregation(id, 1, 2, std::nullopt, std::nullopt).error().display(),
              fmt::format("event seq 1 not found in bucket '{}'", id.to_string()));
}

// A patch finds its event by seq wherever the seqs skip (a caller may set them), and finds none between
// them, before the front or past the tail.
TEST_F(BucketTest, PatchFindsItsSeqAcrossSkippedSeqs) {
    ASSERT_TRUE(manager.create(id, {4, 3600}));
    std::vector<std::uint64_t> held;
    // Zero means assigned: the seqs come out 1, 2, 9, 10, 20 and 21, since each preset is kept and
    // the next assigned seq follows it.
    for (const std::uint64_t seq : {0, 0, 9, 0, 20, 0}) {
        SignalEvent e = event();
        e.seq = seq;
        held.push_back(append(std::move(e)));
    }
    held.erase(held.begin(), held.begin() + 2);  // count eviction: the newest four stay
    ASSERT_EQ(held, (std::vector<std::uint64_t>{9, 10, 20, 21}));
    // Every seq from 0 to 23 is tried. Only the four held ones succeed, and each is patched with
    // its own seq as count so the final read can check each patch landed on its event.
    for (std::uint64_t seq = 0; seq <= 23; ++seq) {
        const bool stored = std::find(held.begin(), held.end(), seq) != held.end();
        EXPECT_EQ(
            manager.patch_aggregation(id, seq, static_cast<std::uint32_t>(seq), std::nullopt, std::nullopt)
                .has_value(),
            stored)
            << seq;
    }
    auto page = manager.events_since(id, {}).value();
    for (const auto& e : page.events) EXPECT_EQ(e.count, e.seq);
}

TEST_F(BucketTest, CreateTwiceKeepsTheExistingBucket) {
    ASSERT_TRUE(manager.create(id, {10, 60}));
    append(event());
    auto again = manager.create(id, {1, 1});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), fmt::format("bucket '{}' already exists", id.to_string()));
    // The refused create leaves the first config {10, 60}, its one event, and a single listed id.
    EXPECT_EQ(manager.get(id).value()->config(), (BucketConfig{10, 60}));
    EXPECT_EQ(manager.snapshot(id)->event_count, 1u);
    EXPECT_EQ(manager.list_ids(), std::vector<BucketId>{id});
}

TEST_F(BucketTest, ReadsReturnDeepCopies) {
    ASSERT_TRUE(manager.create(id, {10, 3600}));
    SignalEvent e = event();
    e.captures = CaptureMap{{"b", "2"}, {"a", "1"}};
    e.tags = std::vector<std::string>{"x"};
    append(e);
    auto page = manager.events_since(id, {}).value();
    // Changing the returned captures must not reach the stored event; the reread still has two
    // entries, in insertion order with b before a.
    page.events[0].captures->insert_or_assign("c", "3");
    auto again = manager.events_since(id, {}).value();
    EXPECT_EQ(again.events[0].captures->size(), 2u);
    EXPECT_EQ(again.events[0].captures->entries().front().first, "b");
}

// Register-then-recheck: an append racing with a reader that is about to wait must never be missed.
// Growing and wrapping storage: after every append the bucket holds the newest events, in order.
TEST_F(BucketTest, EventsStayInOrderAsTheStoreGrowsAndWraps) {
    // Limits of 1, 5, 8 and 100 against 40 appends make the store wrap many times or never fill.
    // The deque models the newest seqs that each limit allows.
    for (const std::uint64_t max_events : {1u, 5u, 8u, 100u}) {
        const BucketId bucket = BucketId::generate();
        ASSERT_TRUE(manager.create(bucket, {max_events, 3600}));
        std::deque<std::uint64_t> expected;
        for (std::uint64_t n = 1; n <= 40; ++n) {
            SignalEvent e = event();
            e.bucket_id = bucket;
            ASSERT_EQ(manager.append(bucket, e).value_or(0), n);
            expected.push_back(n);
            if (expected.size() > max_events) expected.pop_front();
            // A limit of 1000 exceeds what any bucket here holds, so one page covers the whole
            // bucket.
            const auto page = manager.events_since(bucket, {0, std::nullopt, std::nullopt, 1000}).value();
            ASSERT_EQ(seqs(page), std::vector<std::uint64_t>(expected.begin(), expected.end()))
                << max_events << " at " << n;
        }
        // A patch finds its event wherever the storage put it.
        ASSERT_TRUE(manager.patch_aggregation(bucket, expected.front(), 7, std::nullopt, std::nullopt));
        EXPECT_EQ(manager.events_since(bucket, {0, std::nullopt, std::nullopt, 1}).value().events[0].count,
                  7u);
    }
}

// Heap bytes in use (the sanitizer's allocator keeps its own count).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    // uordblks is glibc's total of bytes in allocated chunks.
    return mallinfo2().uordblks;
#endif
}

// A short command's bucket ends with an event or two and is kept for reads for the daemon's life: it must
// cost little more than what it holds.
TEST_F(BucketTest, ABucketHoldingOneEventCostsLittleMoreThanTheEvent) {
    constexpr std::size_t kBuckets = 256;
    std::vector<BucketId> ids(kBuckets);
    std::vector<SignalEvent> events;
    // Events are built before the first measurement, so their own allocations are not counted.
    for (auto& bucket : ids) {
        bucket = BucketId::generate();
        events.push_back(event("command_exited"));
        events.back().bucket_id = bucket;
    }
    const std::size_t before = heap_in_use();
    for (std::size_t i = 0; i < kBuckets; ++i) {
        // Each bucket allows 10,000 events but holds one, so storage reserved up front for the
        // limit would break the bound.
        ASSERT_TRUE(manager.create(ids[i], {10'000, 3600}));
        ASSERT_TRUE(manager.append(ids[i], events[i]));
    }
    // Average heap growth per bucket, which covers the bucket and the event it stores.
    const std::size_t per_bucket = (heap_in_use() - before) / kBuckets;
    EXPECT_LE(per_bucket, 1024u);
}

TEST(BucketWaiters, NoLostWakeUpUnderConcurrentAppendAndWait) {
    BucketManager manager;
    const BucketId id = BucketId::generate();
    // A limit of one million keeps all 20,000 events, so cursors reach the final seq.
    ASSERT_TRUE(manager.create(id, {1'000'000, 3600}));
    constexpr std::uint64_t kRounds = 20000;
    std::atomic<std::uint64_t> consumed{0};

    // On an empty page the reader waits from that page's generation. An append landing between the
    // read and the wait has already moved the generation, so the wait must return at once.
    std::thread reader([&] {
        std::uint64_t cursor = 0;
        auto notify = manager.bucket_notify(id).value();
        while (cursor < kRounds) {
            auto page = manager.events_since(id, {cursor, std::nullopt, std::nullopt, 10'000}).value();
            if (!page.events.empty()) {
                cursor = page.next_cursor;
                consumed.store(cursor);
                continue;
            }
            // A lost wake-up would hang here until the generous deadline and fail the test.
            ASSERT_TRUE(notify->wait_until(page.generation,
                                           std::chrono::steady_clock::now() + std::chrono::seconds(20)))
                << "lost wake-up at cursor " << cursor;
        }
    });
    // Same loop through on_change: the callback sets woken, and the thread polls it every 50 µs
    // until the 20 s deadline.
    std::thread async_reader([&] {
        std::uint64_t cursor = 0;
        auto notify = manager.bucket_notify(id).value();
        while (cursor < kRounds) {
            auto page = manager.events_since(id, {cursor, std::nullopt, std::nullopt, 10'000}).value();
            if (!page.events.empty()) {
                cursor = page.next_cursor;
                continue;
            }
            std::atomic<bool> woken{false};
            notify->on_change(page.generation, [&] {
                woken.store(true);
                woken.notify_one();
            });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!woken.load() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            ASSERT_TRUE(woken.load()) << "lost callback at cursor " << cursor;
        }
    });
    // Appends use an unset seq and yield on every seventh round so the readers interleave with the
    // writer.
    for (std::uint64_t i = 0; i < kRounds; ++i) {
        SignalEvent e;
        e.bucket_id = id;
        e.timestamp = Timestamp::now();
        e.kind = "k";
        ASSERT_TRUE(manager.append(id, std::move(e)));
        if (i % 7 == 0) std::this_thread::yield();
    }
    reader.join();
    async_reader.join();
    // consumed is written only by the blocking reader, whose final cursor must equal 20,000, the
    // last seq.
    EXPECT_EQ(consumed.load(), kRounds);
}

TEST(BucketWaiters, CancelledCallbackNeverRuns) {
    BucketNotify notify;
    bool ran = false;
    // A registered callback gets a nonzero token, and cancelling it before the notify keeps it
    // from running.
    const auto token = notify.on_change(notify.generation(), [&] { ran = true; });
    EXPECT_NE(token, 0u);
    EXPECT_TRUE(notify.cancel(token));
    notify.notify_waiters();
    EXPECT_FALSE(ran);
    // Registering with an old generation runs at once.
    EXPECT_EQ(notify.on_change(0, [&] { ran = true; }), 0u);
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace cw::core
