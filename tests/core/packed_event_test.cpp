/*
 * Tests a compact stored form of events, the ring that holds these packed events, and the bucket
 * manager's reads and counts built on that ring. The first test packs events whose fields are
 * varied one way and another, and checks that unpacking against the same home bucket gives back an
 * equal event and that the direct accessors agree. The second drives a bucket far past its
 * capacity, comparing pages, patches and summary counts against a deque that keeps only the newest
 * events. The third pushes and pops on the ring with a seeded generator until it has grown many
 * times, and checks order, indexing and seq lookup.
 */
#include "core/packed_event.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "core/bucket.h"

namespace cw::core {
namespace {

// Sets only the id, bucket, a timestamp with nanoseconds and one-character kind and summary; every
// other field keeps its default, so later cases change one field at a time.
SignalEvent bare(const BucketId& bucket) {
    SignalEvent event;
    event.event_id = EventId::generate();
    event.bucket_id = bucket;
    event.timestamp = Timestamp::from_unix(1'767'225'600, 123'456'789);
    event.kind = "k";
    event.summary = "s";
    return event;
}

// Every field, each optional both absent and present (empty where it can be), the repeated-value case of
// the captures and texts past a one-byte length: a stored event reads back equal.
TEST(PackedEvent, EveryFieldReadsBackAsStored) {
    const BucketId home = BucketId::generate();
    // 70,000 characters is more than 65,535, so this length does not fit in two bytes.
    const std::string long_text(70'000, 'x');
    std::vector<std::pair<std::string, SignalEvent>> cases;
    cases.emplace_back("bare", bare(home));
    {
        // Each optional is present but empty, which must read back as present and not as absent.
        SignalEvent e = bare(home);
        e.kind.clear();
        e.summary.clear();
        e.captures = CaptureMap{};
        e.tags = std::vector<std::string>{};
        e.pointer_unavailable_reason = std::string();
        e.pointer = SourcePointer{};
        cases.emplace_back("empty but present", e);
    }
    {
        SignalEvent e = bare(home);
        e.severity = Severity::Critical;
        e.kind = "compile_error_with_a_kind_past_the_short_string_size";
        e.summary = long_text;
        e.rule = RuleRef{RuleId::derive("gcc.error"), 4'000'000'000u};
        // Every optional member of the source is filled, with its enums at Other.
        e.source = EventSource{ProbeId::generate(), SourceType::Other, Stream::Other, JobId::generate()};
        e.captures =
            CaptureMap{{"file", "a.c"},  {"message", long_text}, {"line", long_text}, {"match", long_text},
                       {"0", long_text}, {"empty", ""},          {"after", ""}};
        // Pointer offsets at both ends of the uint64 range: 0 and the maximum.
        e.pointer = SourcePointer{FrameId::generate(), 0, 18'446'744'073'709'551'615u, 7, Stream::Meta, true};
        e.pointer_unavailable_reason = "anchor_evicted";
        e.tags = std::vector<std::string>{"", "b", long_text};
        // The count is at the uint32 maximum, and the two times lie far before and far after the
        // epoch; the first has 999,999,999 ns.
        e.count = 4'294'967'295u;
        e.first_seen = Timestamp::from_unix(-62'135'596'800, 999'999'999);
        e.last_seen = Timestamp::from_unix(253'402'300'799, 0);
        e.suppressed = true;
        cases.emplace_back("everything", e);
    }
    {
        // The event's bucket differs from the home bucket used to pack it, and unpacking against
        // home must still give this bucket back.
        SignalEvent e = bare(BucketId::generate());
        e.severity = Severity::Trace;
        // Only some pointer members are set, so absent and present members are mixed within one
        // pointer.
        e.pointer = SourcePointer{FrameId::generate(), std::nullopt, 5, std::nullopt, std::nullopt, false};
        e.first_seen = Timestamp::from_unix(0, 0);
        cases.emplace_back("another bucket, partial pointer", e);
    }
    {
        // Every short length the copier treats apart; values repeating the one before at entries 21, 42
        // and 63 (two empty ones) and at 79, past the 64 the sizing pass notes.
        SignalEvent e = bare(home);
        CaptureMap captures;
        for (std::size_t i = 0; i < 80; ++i) {
            // Every third entry (i % 3 == 2) is empty, and the rest have length i % 21. So i = 20
            // is empty, and i = 21 also gets length 21 % 21 = 0, repeating it; the same happens at
            // 41/42 and 62/63.
            const std::size_t length = i % 3 == 2 ? 0 : i % 21;
            captures.insert_or_assign("key" + std::to_string(i),
                                      std::string(length, static_cast<char>('a' + i % 26)));
        }
        // key78 holds 15 'a's (78 % 21 = 15, 78 % 26 = 0); key79 is given the same value.
        captures.insert_or_assign("key79", *captures.find("key78"));
        e.captures = captures;
        e.summary = "0123456789abcdefg";
        cases.emplace_back("many captures of short lengths", e);
    }
    for (auto& [name, event] : cases) {
        event.seq = 17;
        // Packing is relative to `home`, and unpack takes the same bucket to restore the event.
        const PackedEvent packed(event, home);
        EXPECT_EQ(packed.unpack(home), event) << name;
        EXPECT_EQ(packed.kind(), event.kind) << name;
        EXPECT_EQ(packed.seq(), 17u) << name;
        EXPECT_EQ(packed.severity(), event.severity) << name;
        EXPECT_EQ(packed.timestamp(), event.timestamp) << name;
    }
}

// The ring against a deque through many chunk wraps, with reads, searches and patches between.
TEST(PackedEvent, BucketMatchesAQueueThroughManyWraps) {
    // The clock is fixed. The bucket keeps at most KEEP events, as the model's popping and the
    // final dropped_count show.
    BucketManager manager([] { return Timestamp::from_unix(1'767'225'600); });
    const BucketId id = BucketId::generate();
    constexpr std::uint64_t KEEP = 150;
    ASSERT_TRUE(manager.create(id, {KEEP, 3600}));
    std::deque<SignalEvent> model;
    for (std::uint64_t i = 1; i <= 1000; ++i) {
        SignalEvent e = bare(id);
        e.kind = "kind" + std::to_string(i % 3);
        // Runs of one severity and kind as well as changes, so a full bucket both keeps and moves counts.
        e.severity = (i / 5) % 4 == 0 ? Severity::Trace : Severity::Low;
        // From 401 to 699 every kind is steady. These events are all evicted by the end, since the
        // last 150 are seqs 851 to 1000.
        if (i > 400 && i < 700) e.kind = "steady";
        // One second apart, all before the fixed clock; the 7 ns checks that the fraction
        // survives.
        e.timestamp = Timestamp::from_unix(1'767'225'600 - 1000 + static_cast<std::int64_t>(i), 7);
        e.captures = CaptureMap{{"n", std::to_string(i)}};
        // append returns the seq it assigned: 1 for the first event, then one more for each.
        ASSERT_EQ(manager.append(id, e), i);
        e.seq = i;
        model.push_back(e);
        if (model.size() > KEEP) model.pop_front();
        // Every seventh event, the middle retained event gets a new count and first_seen and has
        // last_seen cleared, and the model is changed the same way. A patch aimed at the seq just
        // before the oldest retained one must fail.
        if (i % 7 == 0) {
            const std::uint64_t target = model[model.size() / 2].seq;
            ASSERT_TRUE(manager.patch_aggregation(id, target, static_cast<std::uint32_t>(i), e.timestamp,
                                                  std::nullopt));
            model[model.size() / 2].count = static_cast<std::uint32_t>(i);
            model[model.size() / 2].first_seen = e.timestamp;
            model[model.size() / 2].last_seen.reset();
            EXPECT_FALSE(manager.patch_aggregation(id, model.front().seq - 1, 1, std::nullopt, std::nullopt));
        }
        // Every 61st event, a page from a cursor a third of the way in must hold exactly the kind1
        // events with seq greater than the cursor. The summary's per-kind and per-severity counts
        // must match what remains after eviction.
        if (i % 61 == 0) {
            const std::uint64_t cursor = model[model.size() / 3].seq;
            auto page = manager.events_since(id, {cursor, std::nullopt, std::string("kind1"), 10'000});
            ASSERT_TRUE(page.has_value());
            std::vector<SignalEvent> expected;
            for (const auto& m : model)
                if (m.seq > cursor && m.kind == "kind1") expected.push_back(m);
            EXPECT_EQ(page->events, expected) << "after " << i;
            const auto summary = manager.summary(id).value();
            KindCounts kinds;
            std::array<std::uint64_t, SEVERITY_COUNT> severities{};
            for (const auto& m : model) {
                ++kinds[m.kind];
                ++severities[severity_rank(m.severity)];
            }
            EXPECT_EQ(summary.by_kind, kinds) << "after " << i;
            EXPECT_EQ(summary.by_severity, severities) << "after " << i;
            EXPECT_EQ(summary.event_count, model.size());
            EXPECT_EQ(summary.head_seq, model.front().seq);
            EXPECT_EQ(summary.tail_seq, i);
            EXPECT_EQ(summary.last_event_at, model.back().timestamp);
        }
    }
    // A cursor of 0 returns every retained event, oldest first.
    auto page = manager.events_since(id, {0, std::nullopt, std::nullopt, 10'000});
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->events, std::vector<SignalEvent>(model.begin(), model.end()));
    const auto summary = manager.summary(id).value();
    EXPECT_EQ(summary.head_seq, model.front().seq);
    // 1000 appended with 150 kept, so 850 were dropped.
    EXPECT_EQ(summary.dropped_count, 1000 - KEEP);
    // All retained seqs are 851-1000, outside the steady run, so the three cycling kinds sum to
    // KEEP; at() would throw if any of them were missing.
    EXPECT_EQ(summary.by_kind.at("kind0") + summary.by_kind.at("kind1") + summary.by_kind.at("kind2"), KEEP);
}

TEST(EventRing, KeepsItsOrderAcrossEveryGrowthWhereverItsFrontStands) {
    // Pushes outrun pops, so the ring grows past several blocks, and pops come in bursts, so that a growth
    // finds the front at many places of its block (and at its start); after each step the ring holds what a
    // queue holds, in order, and finds each seq.
    const BucketId home = BucketId::generate();
    EventRing ring;
    std::deque<std::uint64_t> model;
    std::uint64_t next = 1;
    std::uint32_t state = 12345;
    // A linear congruential generator with a fixed seed, so every run sees the same sequence; it
    // uses bits 16 and up of the state.
    const auto random = [&] { return (state = state * 1103515245u + 12345u) >> 16; };
    std::size_t growths = 0;
    // Runs until the ring has grown to twelve blocks.
    while (ring.capacity() < 12 * EventRing::kBlockEvents) {
        // About one step in 32 pops a burst of up to 19, so the front sits at many positions when
        // a growth comes.
        const std::size_t pops = random() % 32 == 0 ? random() % 20 : 0;
        for (std::size_t k = 0; k < pops && !model.empty(); ++k) {
            ring.pop_front();
            model.pop_front();
        }
        const std::size_t capacity = ring.capacity();
        SignalEvent event = bare(home);
        event.seq = next;
        PackedEvent packed(event, home);
        // The seq is also set on the packed form, and the ring's checks read it from there.
        packed.set_seq(next);
        ring.push_back(std::move(packed));
        model.push_back(next++);
        // A change in capacity marks a growth, and only then is the whole content compared against
        // the model; the ends are checked after every push.
        if (ring.capacity() != capacity) {
            ++growths;
            ASSERT_EQ(ring.size(), model.size());
            for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(ring[i].seq(), model[i]) << i;
        }
        ASSERT_EQ(ring.back().seq(), model.back());
        ASSERT_EQ(ring.front().seq(), model.front());
    }
    // Many growths mean many different front positions have been met.
    EXPECT_GT(growths, 15u);
    for (std::size_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(ring[i].seq(), model[i]);
        // find gives the index of a seq, and upper_bound gives the index after it.
        ASSERT_EQ(ring.find(model[i]), i);
        ASSERT_EQ(ring.upper_bound(model[i]), i + 1);
    }
    // A seq below the front is not found, and find signals this by returning size().
    EXPECT_EQ(ring.find(model.front() - 1), ring.size());
}

}  // namespace
}  // namespace cw::core
