/*
 * Tests for event subscriptions: predicate hashing, the clamps and per-source quotas of a pull,
 * the bound on an event's encoded size, and the open, pull, seek, list and close handlers. The
 * Subscriptions fixture builds a DaemonState with an in-memory audit sink and a separate registry.
 * Its helpers create and fill buckets through the router and run each pull coroutine to completion
 * on its own io_context. A pull reads past each in-scope bucket's cursor, filters, shares its
 * event budget among sources, and either replies or waits for an append until its timeout. Some
 * tests use PullHooks to run code between the empty read and the wait.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "daemon/handlers/subscription_handlers.h"
#include "daemon/services/bucket_router.h"
#include "daemon/services/predicate_hash.h"
#include "daemon/services/state.h"
#include "ipc/frame_codec.h"
#include "server_fixture.h"

namespace cw::daemon {
namespace {

namespace asio = boost::asio;
namespace sub = handlers::subscription;
using cw::ipc::IpcErrorCode;
using cw::ipc::IpcResult;
using cw::ipc::SubscriptionPredicate;
using cw::ipc::SubscriptionPullResponse;
using Sel = cw::ipc::SubscriptionSourceSel;
using namespace std::chrono_literals;

// The hash works on a normalized predicate: kind lists are compared as sets, so order and
// duplicates do not matter, and neither does the order of a job list.
TEST(PredicateHash, KnownAnswerAndOrderIndependence) {
    EXPECT_EQ(subscriptions::siphash13_zero_keys("abc"), 13851880170939887858ull);

    SubscriptionPredicate a;
    a.kind = std::vector<std::string>{"b", "a", "a"};
    SubscriptionPredicate b;
    b.kind = std::vector<std::string>{"a", "b"};
    EXPECT_EQ(subscriptions::predicate_hash(a), subscriptions::predicate_hash(b));

    const auto j1 = core::JobId::generate();
    const auto j2 = core::JobId::generate();
    SubscriptionPredicate jobs_12;
    jobs_12.sources = Sel{Sel::Jobs{{j1, j2}}};
    SubscriptionPredicate jobs_21;
    jobs_21.sources = Sel{Sel::Jobs{{j2, j1}}};
    EXPECT_EQ(subscriptions::predicate_hash(jobs_12), subscriptions::predicate_hash(jobs_21));

    // Every field takes part: each of these differs from the empty predicate and from the others.
    SubscriptionPredicate empty_kinds;
    empty_kinds.kind = std::vector<std::string>{};
    SubscriptionPredicate tagged;
    tagged.tag = "";
    SubscriptionPredicate severe;
    severe.severity_min = core::Severity::Trace;
    SubscriptionPredicate no_buckets;
    no_buckets.sources = Sel{Sel::Buckets{}};
    std::set<std::uint64_t> hashes;
    // Seven distinct hashes show that an empty list differs from an absent one, an empty tag from
    // no tag, and an empty bucket selector from no selector.
    for (const auto* p : {&b, &jobs_12, &empty_kinds, &tagged, &severe, &no_buckets}) {
        hashes.insert(subscriptions::predicate_hash(*p));
    }
    hashes.insert(subscriptions::predicate_hash(SubscriptionPredicate{}));
    EXPECT_EQ(hashes.size(), 7u);
    // The byte layout itself, for one predicate: severity 1+rank, no kinds, tag "x" 0xFF, all.
    SubscriptionPredicate layout;
    layout.severity_min = core::Severity::High;
    layout.tag = "x";
    EXPECT_EQ(subscriptions::predicate_hash_input(layout), std::string("\x01\x05\x00\x01x\xff\x00", 7));
}

// The cases pin the clamps: a missing, zero or oversized max becomes 50, and a timeout defaults to
// 5000 ms, rises to 1 ms from 0 and is capped at 8000 ms.
TEST(PullLimits, ClampsAndQuotas) {
    EXPECT_EQ(subscriptions::clamp_pull_max(std::nullopt), 50u);
    EXPECT_EQ(subscriptions::clamp_pull_max(0), 50u);
    EXPECT_EQ(subscriptions::clamp_pull_max(500), 50u);
    EXPECT_EQ(subscriptions::clamp_pull_max(7), 7u);
    EXPECT_EQ(subscriptions::clamp_pull_timeout(std::nullopt), 5'000u);
    EXPECT_EQ(subscriptions::clamp_pull_timeout(0), 1u);
    EXPECT_EQ(subscriptions::clamp_pull_timeout(60'000), 8'000u);

    struct Case {
        std::vector<std::uint64_t> backlogs;
        std::uint64_t max;
        std::vector<std::uint64_t> quotas;
    };
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    // Quotas follow the backlogs: 90 and 10 share 50 as 45 and 5; empty backlogs still split
    // evenly, with 50 over three giving 16 each; a backlog of 1 keeps its 1 beside 1000; huge
    // backlogs split 25 and 25 without overflow; and with max 1 each source still gets 1, so the
    // total may pass max.
    const Case cases[] = {
        {{90, 10}, 50, {45, 5}},      {{0, 0, 0}, 50, {16, 16, 16}}, {{1000, 1}, 50, {49, 1}},
        {{huge, huge}, 50, {25, 25}}, {{5, 5}, 1, {1, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(subscriptions::pull_quotas(c.backlogs, c.max), c.quotas);
}

// encoded_size_bound must never be smaller than the real JSON size, because pulls use it to keep
// replies within one frame; the test tries a bare event, one with every field filled with costly
// text, and a long plain summary.
TEST(PullReplySize, BoundCoversTheEncodedEvent) {
    const auto encoded = [](const cw::ipc::SubscriptionEvent& item) {
        json::Writer out(cw::ipc::wire_write_options());
        json::write(out, item);
        return out.text().size();
    };
    const auto worst_text = [](std::size_t n) {
        // Control bytes take the longest escape, lone continuation bytes the UTF-8 repair.
        std::string text;
        // Cycles through six bytes: two control bytes, a quote, a backslash and two bytes that are
        // not valid UTF-8 on their own, so each escape and repair path is exercised.
        for (std::size_t i = 0; i < n; ++i) text.push_back("\x01\x1f\"\\\x80\xff"[i % 6]);
        return text;
    };
    cw::ipc::SubscriptionEvent bare;
    cw::ipc::SubscriptionEvent full;
    full.bucket_id = core::BucketId::generate();
    full.job_id = core::JobId::generate();
    full.seq = std::numeric_limits<std::uint64_t>::max();
    core::SignalEvent& e = full.event;
    e.event_id = core::EventId::generate();
    e.seq = full.seq;
    // Maximal or unusual numbers (the largest uint64 seq, a far-future timestamp, the largest rule
    // revision, an offset of 2^31) make numeric fields print at full width.
    e.timestamp = core::Timestamp::from_unix(253'402'300'799, 1);
    e.severity = core::Severity::Critical;
    e.kind = worst_text(40);
    e.summary = worst_text(8192);
    e.rule = core::RuleRef{core::RuleId::derive("r"), std::numeric_limits<std::uint32_t>::max()};
    e.source = {core::ProbeId::generate(), core::SourceType::Directory, core::Stream::Stderr,
                core::JobId::generate()};
    std::vector<core::CaptureMap::Entry> captures;
    // Alternates empty and costly keys and values over 80 captures, so the bound is tested with
    // many entries of mixed size.
    for (int i = 0; i < 80; ++i)
        captures.emplace_back(i % 2 ? worst_text(i) : "", i % 3 ? worst_text(i) : "");
    e.captures = core::CaptureMap::from_entries(std::move(captures));
    e.pointer = core::SourcePointer{core::FrameId::generate(), 1u << 31, 7, 9, core::Stream::Stdout, true};
    e.pointer_unavailable_reason = worst_text(5);
    e.tags = std::vector<std::string>{"", worst_text(3), "ci"};
    e.count = 12;
    e.first_seen = e.timestamp;
    e.last_seen = core::Timestamp::from_unix(0, 999'999'999);
    e.suppressed = true;
    cw::ipc::SubscriptionEvent plain = bare;
    plain.event.summary = std::string(8192, 'x');
    plain.event.kind = "build";

    for (const auto* item : {&bare, &full, &plain}) {
        EXPECT_GE(subscriptions::encoded_size_bound(*item), encoded(*item)) << item->event.summary.size();
    }
}

// Each test gets fresh state and a fresh registry, so subscription counts and cursors never leak
// between tests.
class Subscriptions : public ::testing::Test {
  protected:
    std::shared_ptr<DaemonState> state =
        std::make_shared<DaemonState>(RouterPolicy{}, std::nullopt, std::make_shared<testing::MemoryAudit>());
    std::shared_ptr<SubscriptionRegistry> registry = std::make_shared<SubscriptionRegistry>();

    /// A bucket as a command start leaves it: created and registered with its source.
    core::BucketId bucket(std::optional<std::string> tag = {}, std::optional<core::JobId> job = {},
                          core::BucketConfig config = {10'000, 3600}) {
        // The bucket is created through the router and then registered as a source; without the
        // source entry no predicate can bring it into scope.
        const auto id = core::BucketId::generate();
        EXPECT_TRUE(state->router->bucket_create(id, config));
        state->sources->register_source(
            id, BucketSource{std::move(tag), job.value_or(core::JobId::generate()), core::ProbeId::generate(),
                             false, std::nullopt});
        return id;
    }

    void append(const core::BucketId& id, int count = 1, std::string kind = "build",
                core::Severity severity = core::Severity::Info, std::string summary = "line") {
        // Each event is stamped now and appended through the router, so seqs in a bucket run 1, 2,
        // 3 in call order.
        for (int i = 0; i < count; ++i) {
            core::PendingEvent event;
            event.bucket_id = id;
            event.timestamp = core::Timestamp::now();  // older than the ttl would be evicted on read
            event.kind = kind;
            event.summary = summary;
            event.severity = severity;
            event.pointer_unavailable_reason = "test event";
            EXPECT_TRUE(state->router->bucket_append(id, core::SignalEvent::from_pending(std::move(event))));
        }
    }

    // On failure this records the error and returns an empty id, so later calls fail on an unknown
    // subscription instead of crashing.
    std::string open(SubscriptionPredicate predicate = {}) {
        auto opened = sub::open(*state, *registry, {std::move(predicate)});
        EXPECT_TRUE(opened) << opened.error().message;
        return opened ? std::get<cw::ipc::SubscriptionOpenResponse>(*opened).sub_id : std::string();
    }

    /// Runs one pull to its end on a fresh single-threaded context (a strand by construction).
    IpcResult pull_result(const std::string& sub_id, std::optional<std::uint64_t> max = {},
                          std::optional<std::uint64_t> timeout_ms = 1,
                          std::shared_ptr<subscriptions::PullHooks> hooks = nullptr) {
        // A fresh io_context per pull runs on one thread only, which gives the single-strand
        // execution the pull expects; io.run returns once the coroutine finishes.
        asio::io_context io;
        std::optional<IpcResult> out;
        asio::co_spawn(io,
                       subscriptions::pull(state, registry,
                                           std::make_shared<const cw::ipc::SubscriptionPullParams>(
                                               cw::ipc::SubscriptionPullParams{sub_id, max, timeout_ms}),
                                           hooks),
                       [&](std::exception_ptr, IpcResult result) { out = std::move(result); });
        io.run();
        EXPECT_TRUE(out.has_value());
        return out ? std::move(*out) : IpcResult{};
    }

    SubscriptionPullResponse pull(const std::string& sub_id, std::optional<std::uint64_t> max = {},
                                  std::optional<std::uint64_t> timeout_ms = 1) {
        auto result = pull_result(sub_id, max, timeout_ms);
        EXPECT_TRUE(result) << result.error().message;
        return result ? std::get<SubscriptionPullResponse>(*result) : SubscriptionPullResponse{};
    }

    // Returns 0 for a bucket with no cursor, the same value as a cursor at the start, so tests
    // check existence separately where that matters.
    std::uint64_t cursor(const std::string& sub_id, const core::BucketId& id) {
        auto cursors = registry->cursors(*core::parse_uuid(sub_id));
        if (!cursors || !cursors->contains(id)) return 0;
        return cursors->at(id);
    }

    // Counts events per bucket, so tests can check how a pull shared its budget without depending
    // on event order.
    static std::map<core::BucketId, int> per_bucket(const SubscriptionPullResponse& reply) {
        std::map<core::BucketId, int> counts;
        for (const auto& event : reply.events) ++counts[event.bucket_id];
        return counts;
    }
};

// Opening sets each existing bucket's cursor at its last seq, so events already there are not
// delivered, while a bucket created later is read from seq 1.
TEST_F(Subscriptions, OpenStartsAtTheTailAndSeesBucketsThatComeLater) {
    const auto old = bucket();
    append(old, 10);
    auto opened = sub::open(*state, *registry, {});
    ASSERT_TRUE(opened);
    const auto& response = std::get<cw::ipc::SubscriptionOpenResponse>(*opened);
    EXPECT_EQ(response.matched_sources, 1u);
    // 36 characters is the hyphenated UUID text; position 14 holds the version digit.
    EXPECT_EQ(response.sub_id.size(), 36u);
    EXPECT_EQ(response.sub_id[14], '4');  // version 4
    EXPECT_EQ(response.boot_id, subscriptions::uuid_text(state->boot_id));
    EXPECT_EQ(response.predicate_hash, std::to_string(subscriptions::predicate_hash({})));
    EXPECT_EQ(cursor(response.sub_id, old), 10u);
    EXPECT_TRUE(pull(response.sub_id).events.empty());

    // A command started after the open: its bucket comes into scope with the source table's
    // generation and is read from its first event.
    const auto fresh = bucket();
    append(fresh, 3);
    append(old, 1);
    // The old bucket yields only its one new event, seq 11, and the fresh one all three of its
    // events, so both buckets appear in liveness.
    const auto reply = pull(response.sub_id);
    EXPECT_EQ(per_bucket(reply), (std::map<core::BucketId, int>{{old, 1}, {fresh, 3}}));
    EXPECT_EQ(reply.liveness.size(), 2u);
    EXPECT_EQ(cursor(response.sub_id, fresh), 3u);
    EXPECT_EQ(cursor(response.sub_id, old), 11u);
}

// With 90 and 10 events waiting and the default max of 50, the pull shares its budget 45 to 5,
// matching the pull_quotas case.
TEST_F(Subscriptions, FairShareAndRotation) {
    const auto a = bucket();
    const auto b = bucket();
    const std::string id = open();
    append(a, 90);
    append(b, 10);
    EXPECT_EQ(per_bucket(pull(id)), (std::map<core::BucketId, int>{{a, 45}, {b, 5}}));

    // One event per pull: consecutive pulls start at consecutive sources (sorted by id text).
    const auto [first, second] = a.to_string() < b.to_string() ? std::pair{a, b} : std::pair{b, a};
    // A second subscription opened after the first batch starts at the tail, so it sees only the
    // five events added to each bucket next.
    const std::string one = open();
    append(a, 5);
    append(b, 5);
    std::vector<core::BucketId> order;
    // With max 1 each pull carries one event, and the starting source moves on by one each time,
    // so a bucket with more backlog cannot take every pull.
    for (int i = 0; i < 4; ++i) order.push_back(pull(one, 1).events.at(0).bucket_id);
    EXPECT_EQ(order, (std::vector<core::BucketId>{first, second, first, second}));
}

// A bucket holding 5 events that took 10 has dropped seqs 1 to 5 before the first pull, so the
// reply is marked lagged and starts at seq 6.
TEST_F(Subscriptions, EvictedBeforePulledIsLagged) {
    const auto small = bucket({}, {}, {5, 3600});
    const std::string id = open();
    append(small, 10);  // head_seq 6: events 1 to 5 are gone
    const auto reply = pull(id);
    EXPECT_TRUE(reply.lagged);
    ASSERT_EQ(reply.events.size(), 5u);
    EXPECT_EQ(reply.events.front().seq, 6u);
    EXPECT_EQ(reply.events.back().seq, 10u);
}

TEST_F(Subscriptions, PullFiltersBySeverityAndKinds) {
    const auto b = bucket();
    SubscriptionPredicate two_kinds;
    two_kinds.kind = std::vector<std::string>{"x", "y"};
    two_kinds.severity_min = core::Severity::Low;
    const std::string id = open(two_kinds);
    append(b, 1, "x", core::Severity::Info);
    append(b, 1, "y", core::Severity::High);
    append(b, 1, "z", core::Severity::High);
    append(b, 1, "x", core::Severity::Critical);
    // Seq 1 fails the severity floor and seq 3 the kind list, leaving seqs 2 and 4; the cursor
    // still moves to 4, past every event read.
    const auto reply = pull(id);
    ASSERT_EQ(reply.events.size(), 2u);
    EXPECT_EQ(reply.events[0].seq, 2u);
    EXPECT_EQ(reply.events[1].seq, 4u);
    EXPECT_EQ(cursor(id, b), 4u);
}

// Liveness comes from the job table: exit code 0 gives Exited, a nonzero one Failed, and a job
// marked running gives Running.
TEST_F(Subscriptions, LivenessFollowsTheJob) {
    const auto exited = state->jobs->insert({{"true"}, core::JobId::generate(), {}, {}, 0});
    const auto failed = state->jobs->insert({{"false"}, core::JobId::generate(), {}, {}, 0});
    const auto running = state->jobs->insert({{"sleep"}, core::JobId::generate(), {}, {}, 0});
    state->jobs->mark_running(running);
    state->jobs->finish(exited, 0, std::nullopt);
    state->jobs->finish(failed, 2, std::nullopt);
    const auto unknown = core::JobId::generate();

    std::vector<PullSource> sources;
    for (const auto& job : {exited, failed, running, unknown})
        sources.push_back({core::BucketId::generate(), BucketSource{{}, job, {}, false, {}}});
    sources.push_back({core::BucketId::generate(), BucketSource{{}, unknown, {}, true, {}}});  // a watch
    const auto liveness = subscriptions::source_liveness(*state->commands, sources);
    ASSERT_EQ(liveness.size(), 5u);
    EXPECT_EQ(liveness[0].liveness, core::Liveness{core::Liveness::Exited{0}});
    EXPECT_EQ(liveness[1].liveness, (core::Liveness{core::Liveness::Failed{2, std::nullopt}}));
    EXPECT_EQ(liveness[2].liveness, core::Liveness{core::Liveness::Running{}});
    // A job the table does not know is reported as Dropped with 0.
    EXPECT_EQ(liveness[3].liveness, core::Liveness{core::Liveness::Dropped{0}});
    // The fifth source has its watch flag set, so it reports Running even though its job is
    // unknown.
    EXPECT_EQ(liveness[4].liveness, core::Liveness{core::Liveness::Running{}});
}

// Opening kMaxSubscriptions subscriptions fills the registry; the next open is refused with a
// message giving the limit, and closing one frees a slot.
TEST_F(Subscriptions, SixtyFifthOpenIsRefusedUntilOneCloses) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kMaxSubscriptions; ++i) ids.push_back(open());
    auto refused = sub::open(*state, *registry, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, IpcErrorCode::SubscriptionLimitExceeded);
    EXPECT_EQ(refused.error().message, "subscription registry full (64 open); close one and retry");

    // Close reports whether it removed anything: true the first time, false for a repeat and for
    // text that is not a UUID, with no error either way.
    auto closed = sub::close(*registry, {ids.back()});
    EXPECT_TRUE(std::get<cw::ipc::SubscriptionCloseResponse>(*closed).closed);
    auto again = sub::close(*registry, {ids.back()});
    EXPECT_FALSE(std::get<cw::ipc::SubscriptionCloseResponse>(*again).closed);
    EXPECT_FALSE(std::get<cw::ipc::SubscriptionCloseResponse>(*sub::close(*registry, {"not a uuid"})).closed);
    EXPECT_TRUE(sub::open(*state, *registry, {}));
}

// List returns subscriptions sorted by id text and sets truncated when a limit cuts the list
// short; a limit of 0 gives an empty, truncated list.
TEST_F(Subscriptions, ListIsSortedAndLimited) {
    for (int i = 0; i < 3; ++i) open();
    const auto all = std::get<cw::ipc::SubscriptionListResponse>(*sub::list(*registry, {}));
    ASSERT_EQ(all.subscriptions.size(), 3u);
    EXPECT_FALSE(all.truncated);
    EXPECT_TRUE(std::is_sorted(all.subscriptions.begin(), all.subscriptions.end(),
                               [](const auto& x, const auto& y) { return x.sub_id < y.sub_id; }));
    EXPECT_FALSE(all.subscriptions[0].last_pull_at_ms.has_value());
    const auto none = std::get<cw::ipc::SubscriptionListResponse>(*sub::list(*registry, {0}));
    EXPECT_TRUE(none.subscriptions.empty());
    EXPECT_TRUE(none.truncated);
    // A pull records its time, which list then shows in last_pull_at_ms.
    pull(all.subscriptions[0].sub_id);
    const auto after = std::get<cw::ipc::SubscriptionListResponse>(*sub::list(*registry, {1}));
    EXPECT_TRUE(after.subscriptions.at(0).last_pull_at_ms.has_value());
}

// Seek moves one bucket's cursor, clamped into what the bucket still holds.
TEST_F(Subscriptions, SeekClampsIntoTheRetainedRange) {
    const auto followed = bucket();
    const auto small = bucket({}, {}, {5, 3600});
    const auto other = bucket("elsewhere");
    SubscriptionPredicate two_buckets;
    two_buckets.sources = Sel{Sel::Buckets{{followed, small}}};
    const std::string id = open(two_buckets);
    append(followed, 3);
    // With room for 5, the 9 events leave seqs 5 to 9, so head_seq is 5 and the lowest useful
    // cursor is 4.
    append(small, 9);  // head_seq 5
    append(other, 3);

    struct Case {
        core::BucketId bucket;
        std::uint64_t seq;
        std::uint64_t clamped;
        bool lagged;
        std::uint64_t cursor_after;
    };
    // A seek past the end clamps to the last seq, 3; one inside the range is kept as given; a seek
    // below head_seq clamps to head_seq minus 1 and reports lagged; a bucket outside the scope is
    // answered with 0 and gets no cursor. The following pull then yields seqs 2 and 3 of the
    // followed bucket and 5 to 9 of the small one.
    const Case cases[] = {
        {followed, 99, 3, false, 3},
        {followed, 1, 1, false, 1},
        {small, 0, 4, true, 4},
        {other, 0, 0, false, 0},  // outside the scope: answered, no cursor made
    };
    for (const auto& c : cases) {
        auto sought = sub::seek(*state, *registry, {id, c.bucket, c.seq});
        ASSERT_TRUE(sought) << sought.error().message;
        const auto& reply = std::get<cw::ipc::SubscriptionSeekResponse>(*sought);
        EXPECT_EQ(reply.clamped_seq, c.clamped);
        EXPECT_EQ(reply.lagged, c.lagged);
        EXPECT_EQ(cursor(id, c.bucket), c.cursor_after);
    }
    EXPECT_FALSE(registry->cursors(*core::parse_uuid(id))->contains(other));
    // Seeking to head_seq - 1 replays every retained event.
    EXPECT_EQ(pull(id).events.size(), 2u + 5u);

    // A bucket id the router does not know is an error, unlike a known bucket outside the scope.
    auto unknown_bucket = sub::seek(*state, *registry, {id, core::BucketId::generate(), 0});
    EXPECT_EQ(unknown_bucket.error().code, IpcErrorCode::BucketNotFound);
    // An id that does not parse is reported as unknown, with the text echoed as given.
    auto bad_id = sub::seek(*state, *registry, {"nope", followed, 0});
    EXPECT_EQ(bad_id.error().message, "unknown subscription: nope");
}

TEST_F(Subscriptions, UnknownAndClosedSubscriptions) {
    EXPECT_EQ(pull_result("xyz").error().message, "unknown subscription: xyz");
    const std::string id = open();
    sub::close(*registry, {id});
    // Given in another accepted form, the error names the id in its hyphenated text.
    std::string braces = "{" + id + "}";
    // The braced UUID is parsed like the plain one, and the error names the canonical form, not
    // the text sent.
    const auto closed = pull_result(braces);
    EXPECT_EQ(closed.error().code, IpcErrorCode::UnknownSubscription);
    EXPECT_EQ(closed.error().message, "unknown subscription: " + id);
    // A predicate asking for a tag matches no source that has none.
    EXPECT_FALSE(subscriptions::in_scope(
        [] {
            SubscriptionPredicate tagged;
            tagged.tag = "build";
            return tagged;
        }(),
        core::BucketId::generate(), BucketSource{}));
}

// Other buckets in scope check that an append to any one of them wakes the pull.
TEST_F(Subscriptions, AppendWhileWaitingWakesThePull) {
    bucket();
    bucket();
    const auto target = bucket();
    const std::string id = open();
    // The producer appends 200 ms into an 8 s pull, so a reply that arrives at once carrying the
    // event shows the append woke the waiter.
    std::thread producer([&] {
        std::this_thread::sleep_for(200ms);
        append(target, 1, "late");
    });
    // An 8 s wait unless woken; the reply must carry the event, not be the heartbeat.
    const auto reply = pull(id, {}, 8'000);
    producer.join();
    ASSERT_EQ(reply.events.size(), 1u);
    EXPECT_EQ(reply.events[0].event.kind, "late");

    // An append between the empty read and the wait is not lost either.
    auto hooks = std::make_shared<subscriptions::PullHooks>();
    // The hook appends after the pull found nothing but before it waits, so a pull that subscribed
    // to wakeups too late would sleep the full 8 s and answer empty.
    hooks->before_wait = [&] { append(target, 1, "racing"); };
    auto raced = pull_result(id, {}, 8'000, hooks);
    ASSERT_TRUE(raced);
    const auto& racing = std::get<SubscriptionPullResponse>(*raced);
    ASSERT_EQ(racing.events.size(), 1u);
    EXPECT_EQ(racing.events[0].event.kind, "racing");
}

// Patching the aggregation of an event already delivered changes no undelivered event, so the pull
// keeps waiting instead of answering empty.
TEST_F(Subscriptions, ARepeatCountedIntoADeliveredEventDoesNotEndThePull) {
    const auto target = bucket();
    const std::string id = open();
    append(target, 1, "first");
    ASSERT_EQ(pull(id, {}, 0).events.size(), 1u);
    // Each round that finds nothing: first the repeat, then an event the pull answers with.
    int rounds = 0;
    auto hooks = std::make_shared<subscriptions::PullHooks>();
    hooks->before_wait = [&] {
        if (++rounds == 1) {
            // Counts a repeat into event 1, which the earlier pull already delivered.
            ASSERT_TRUE(state->buckets->patch_aggregation(target, 1, 2, std::nullopt, std::nullopt));
        } else if (rounds == 2) {
            append(target, 1, "real");
        }
    };
    auto result = pull_result(id, {}, 8'000, hooks);
    ASSERT_TRUE(result);
    const auto& reply = std::get<SubscriptionPullResponse>(*result);
    ASSERT_EQ(reply.events.size(), 1u);
    EXPECT_EQ(reply.events[0].event.kind, "real");
    // Exactly two rounds show the repeat woke the pull without ending it, and the next round's
    // append was delivered.
    EXPECT_EQ(rounds, 2);
}

// A pull cancelled mid-wait returns an error and leaves the cursor alone, while one that times out
// with nothing passing the filter still moves the cursor past the events it read.
TEST_F(Subscriptions, HeartbeatCommitsButACancelledPullCommitsNothing) {
    const auto b = bucket();
    SubscriptionPredicate severe;
    severe.severity_min = core::Severity::High;
    const std::string id = open(severe);
    append(b, 4, "noise", core::Severity::Info);

    asio::io_context io;
    asio::cancellation_signal cancel;
    std::optional<IpcResult> out;
    asio::co_spawn(io,
                   subscriptions::pull(state, registry,
                                       std::make_shared<const cw::ipc::SubscriptionPullParams>(
                                           cw::ipc::SubscriptionPullParams{id, {}, 8'000})),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, IpcResult result) {
                       out = std::move(result);
                   }));
    asio::steady_timer later(io, 100ms);
    // Terminal cancellation fires 100 ms into an 8 s wait, while the pull is surely parked
    // waiting.
    later.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    io.run();
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(*out);
    // The four Info events were read but filtered out; cancellation discards that progress.
    EXPECT_EQ(cursor(id, b), 0u);

    // A timeout of 0 is clamped to 1 ms, so this pull returns a heartbeat at once: no events, but
    // liveness for the one source and a cursor moved to 4.
    const auto heartbeat = pull(id, {}, 0);
    EXPECT_TRUE(heartbeat.events.empty());
    EXPECT_EQ(heartbeat.liveness.size(), 1u);
    EXPECT_EQ(cursor(id, b), 4u);  // past the events the filter left out
}

// Events of about 24 KB each cannot all fit one reply, so they spread over several pulls, with
// every encoded reply within the frame limit and seqs 1 to 50 each seen once, in order.
TEST_F(Subscriptions, LargeEventsSplitAcrossPullsWithinTheFrame) {
    const auto b = bucket();
    const std::string id = open();
    const std::string big(8192, 'x');
    for (int i = 0; i < 50; ++i) {
        core::PendingEvent event;
        event.bucket_id = b;
        event.timestamp = core::Timestamp::now();
        event.kind = "build";
        event.summary = big;
        event.captures = core::CaptureMap{{"line", big}, {"match", big}};
        event.pointer_unavailable_reason = "test event";
        ASSERT_TRUE(state->router->bucket_append(b, core::SignalEvent::from_pending(std::move(event))));
    }
    std::vector<std::uint64_t> seen;
    int pulls = 0;
    // The cap of 50 pulls stops the loop even if a pull makes no progress.
    while (seen.size() < 50 && pulls < 50) {
        ++pulls;
        auto reply = pull(id);
        ASSERT_FALSE(reply.events.empty());
        for (const auto& event : reply.events) seen.push_back(event.seq);
        const cw::ipc::ResponseEnvelope envelope{std::numeric_limits<std::uint64_t>::max(), std::move(reply)};
        auto frame = cw::ipc::encode_response_frame(envelope);
        ASSERT_TRUE(frame) << frame.error().message;
        // The limit covers the payload plus the length prefix, which encode_response_frame
        // includes in its output.
        EXPECT_LE(frame->size(), cw::ipc::MAX_FRAME_BYTES + cw::ipc::kFramePrefixBytes);
    }
    EXPECT_GT(pulls, 1);
    std::vector<std::uint64_t> expected(50);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(seen, expected);
}

// Packing is checked against the exact encoded size, not only the worst-case bound, so the first
// pull carries the 3 small events and 15 large ones and the second the other 5.
TEST_F(Subscriptions, EventsThatFitOnlyByExactSizeShareOnePull) {
    // 16 KB lines: fifteen of them fit one frame, though the worst-case bound of each proves only two.
    const auto b = bucket();
    const std::string id = open();
    append(b, 3);
    append(b, 20, "build", core::Severity::Info, std::string(16'000, 'y'));
    const auto first = pull(id);
    const auto second = pull(id);
    ASSERT_EQ(first.events.size(), 3u + 15u);
    ASSERT_EQ(second.events.size(), 5u);
    // The split falls between seqs 18 and 19, so no event is lost or repeated across the two
    // pulls.
    EXPECT_EQ(first.events.back().seq, 18u);
    EXPECT_EQ(second.events.front().seq, 19u);
    const cw::ipc::ResponseEnvelope envelope{std::numeric_limits<std::uint64_t>::max(), first};
    auto frame = cw::ipc::encode_response_frame(envelope);
    ASSERT_TRUE(frame) << frame.error().message;
    EXPECT_LE(frame->size(), cw::ipc::MAX_FRAME_BYTES + cw::ipc::kFramePrefixBytes);
}

}  // namespace
}  // namespace cw::daemon
