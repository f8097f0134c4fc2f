/*
 * Tests the daemon's bucket reads: bucket_events_since, bucket_wait, bucket_summary and
 * event_context. The BucketReads fixture fills buckets straight through state->buckets for bulk
 * data, wraps the events_since call, and reads the audit log back. The cases cover limits and
 * cursors, pages bounded by the IPC frame size, a single event too large for any frame, unknown
 * buckets and the audit rows they leave, and context windows taken from a probe's frame ring
 * around an event's pointer.
 */
#include <gtest/gtest.h>

#include <thread>

#include "daemon_fixture.h"

namespace cw::daemon {
namespace {

using cw::ipc::IpcErrorCode;
using cw::ipc::IpcRequest;
using cw::ipc::Method;
using testing::DaemonFixture;

class BucketReads : public DaemonFixture {
  protected:
    /// Events straight into the bucket (no audit row each), for pages of thousands.
    void fill(const core::BucketId& bucket, std::size_t count) {
        // Each append takes the bucket's next seq. On a fresh bucket, filling n events gives seqs
        // 1 to n, so the tail cursor is n. An ASSERT failure stops the helper at the first failed
        // append.
        for (std::size_t i = 0; i < count; ++i) {
            core::PendingEvent event;
            event.bucket_id = bucket;
            event.timestamp = core::Timestamp::now();
            event.kind = "bulk";
            ASSERT_TRUE(state->buckets->append(bucket, core::SignalEvent::from_pending(std::move(event))));
        }
    }
    cw::ipc::BucketEventsSinceResponse since(int fd, cw::ipc::BucketEventsSinceParams params) {
        return expect_ok<Method::bucket_events_since, cw::ipc::BucketEventsSinceResponse>(
            call(fd, IpcRequest::make<Method::bucket_events_since>(std::move(params))));
    }
    // Reads up to 10,000 audit rows from cursor 0 with no filters. On a failed read it records a
    // test failure and returns an empty list.
    std::vector<store::AuditRow> audit_rows() {
        auto rows = audit->since(store::AuditQuery{0, {}, {}, 10'000});
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<store::AuditRow>{};
    }
};

TEST_F(BucketReads, EventsSinceLimitsCursorAndFilters) {
    const auto bucket = make_bucket({20'000, 3600});
    // 10,050 events leaves rows beyond even a 10,000-event page.
    fill(bucket, 10'050);
    auto fd = connect();
    struct Case {
        std::optional<std::uint64_t> limit;
        std::size_t events;
    };
    // The limits, straight from the handler.
    for (const auto& c : {Case{std::nullopt, 200}, Case{0, 1}, Case{7, 7}}) {
        auto result = handlers::bucket_events_since(*state->router, {bucket, 0, {}, {}, c.limit});
        ASSERT_TRUE(result);
        const auto& page = std::get<cw::ipc::BucketEventsSinceResponse>(*result);
        EXPECT_EQ(page.events.size(), c.events);
        EXPECT_TRUE(page.has_more);
        EXPECT_EQ(page.next_cursor, c.events);
        EXPECT_EQ(page.bucket_id, bucket);
    }
    EXPECT_EQ(since(fd.get(), {bucket, 0, {}, {}, {}}).events.size(), 200u);
    // 10,000 events are more than one frame holds: the page stops at the frame.
    for (const std::uint64_t limit : {10'000, 50'000}) {
        // A page that stops at the frame still reports has_more, and its next_cursor is the seq of
        // the last event that fit.
        const auto whole = since(fd.get(), {bucket, 0, {}, {}, limit});
        EXPECT_GT(whole.events.size(), 200u);
        EXPECT_LT(whole.events.size(), 10'000u);
        EXPECT_TRUE(whole.has_more);
        EXPECT_EQ(whole.next_cursor, whole.events.size());
    }
    // At the tail the page is empty, the cursor stays at 10,050, and has_more is false.
    const auto at_tail = since(fd.get(), {bucket, 10'050, {}, {}, {}});
    EXPECT_TRUE(at_tail.events.empty());
    EXPECT_EQ(at_tail.next_cursor, 10'050u);
    EXPECT_EQ(at_tail.cursor_in, 10'050u);
    EXPECT_FALSE(at_tail.has_more);

    // These take seqs 10,051 ("bulk2"), 10,052 ("Bulk") and 10,053 ("bulk", High).
    append(bucket, "bulk2");
    append(bucket, "Bulk");
    append(bucket, "bulk", core::Severity::High);
    // The kind filter matches exactly: neither the longer "bulk2" nor the differently cased "Bulk"
    // passes, so only seq 10,053 comes back.
    const auto kinds = since(fd.get(), {bucket, 10'050, {}, std::string("bulk"), {}});
    ASSERT_EQ(kinds.events.size(), 1u);
    EXPECT_EQ(kinds.events[0].seq, 10'053u);
    // Out of all 10,053 events, only the single High one passes the Medium severity filter.
    const auto severe = since(fd.get(), {bucket, 0, core::Severity::Medium, {}, {}});
    ASSERT_EQ(severe.events.size(), 1u);
    EXPECT_EQ(severe.events[0].severity, core::Severity::High);
}

/// Events the size a compiler error makes: a summary, three captures, a pointer.
void fill_ordinary(Router& router, const core::BucketId& bucket, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        core::PendingEvent event;
        event.bucket_id = bucket;
        event.timestamp = core::Timestamp::now();
        event.severity = core::Severity::High;
        event.kind = "compile_error";
        event.summary = "src/module_" + std::to_string(i) +
                        ".c:120: error: 'counter' undeclared (first use in "
                        "this function); did you mean 'count'?";
        event.rule = core::RuleRef{core::RuleId::derive("gcc.error"), 1};
        event.source = {core::ProbeId::generate(), core::SourceType::Process, core::Stream::Stderr, {}};
        core::CaptureMap captures;
        captures.insert_or_assign("file", "src/module_" + std::to_string(i) + ".c");
        captures.insert_or_assign("line", "120");
        captures.insert_or_assign("message", "'counter' undeclared (first use in this function)");
        event.captures = std::move(captures);
        event.pointer = core::SourcePointer{core::FrameId::generate(), i + 1, i * 90, i * 90 + 90,
                                            core::Stream::Stderr,      true};
        ASSERT_TRUE(router.buckets()->append(bucket, core::SignalEvent::from_pending(std::move(event))));
    }
}

TEST_F(BucketReads, EveryPageFitsItsFrameAndPagingDeliversEveryEventOnce) {
    const auto bucket = make_bucket();
    fill_ordinary(*state->router, bucket, 3'000);
    auto fd = connect();
    // Paging on from each reply's next_cursor, by each read and limit, until the bucket is drained.
    struct Case {
        Method method;
        std::uint64_t limit;
    };
    // Every case pages from cursor 0 through the same 3,000 events. The cap of 100 pages ends the
    // loop even if a reply never signals the end.
    for (const auto& c : {Case{Method::bucket_events_since, 400}, Case{Method::bucket_events_since, 10'000},
                          Case{Method::bucket_wait, 400}, Case{Method::bucket_wait, 10'000}}) {
        SCOPED_TRACE(std::string(cw::ipc::kMethodNames[static_cast<std::size_t>(c.method)]) + " limit " +
                     std::to_string(c.limit));
        std::uint64_t cursor = 0;
        std::vector<std::uint64_t> seqs;
        std::size_t pages = 0;
        for (; pages < 100; ++pages) {
            const auto request =
                c.method == Method::bucket_wait
                    ? IpcRequest::make<Method::bucket_wait>({bucket, cursor, {}, {}, c.limit, 0})
                    : IpcRequest::make<Method::bucket_events_since>({bucket, cursor, {}, {}, c.limit});
            const auto reply = call(fd.get(), request);
            ASSERT_TRUE(reply.result) << reply.result.error().message;
            std::vector<core::SignalEvent> events;
            std::uint64_t next = 0;
            bool more = false;
            // A bucket_events_since reply says has_more directly. A bucket_wait reply marks the
            // end with a heartbeat, so "no heartbeat" counts as more.
            if (const auto* page = std::get_if<cw::ipc::BucketEventsSinceResponse>(&*reply.result)) {
                events = page->events;
                next = page->next_cursor;
                more = page->has_more;
            } else {
                const auto& waited = std::get<cw::ipc::BucketWaitResponse>(*reply.result);
                events = waited.events;
                next = waited.next_cursor;
                more = !waited.heartbeat;
            }
            for (const auto& event : events) seqs.push_back(event.seq);
            if (!events.empty()) {
                EXPECT_EQ(next, events.back().seq);
            }
            cursor = next;
            // Paging stops on the first reply that reports nothing more or carries no events.
            if (!more || events.empty()) break;
        }
        ASSERT_EQ(seqs.size(), 3'000u);
        // Seqs 1 to 3,000 in order prove that no event was skipped, repeated or reordered across
        // pages.
        for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i + 1);
        // Even the 10,000 limit must take at least two pages, because the frame size caps each
        // page.
        EXPECT_GE(pages, 2u) << "3,000 such events do not fit one frame";
    }
}

TEST_F(BucketReads, APageStopsBeforeAnEventThatDoesNotFitAndThatEventAloneKeepsTheFrameError) {
    const auto bucket = make_bucket();
    // Seqs 1 to 3 are ordinary events, seq 4 is the oversized one, and seq 5 is ordinary again.
    fill_ordinary(*state->router, bucket, 3);
    core::PendingEvent huge;
    huge.bucket_id = bucket;
    huge.timestamp = core::Timestamp::now();
    huge.kind = "huge";
    // The summary alone is MAX_FRAME_BYTES long, so this event cannot fit one frame together with
    // its encoding.
    huge.summary = std::string(cw::ipc::MAX_FRAME_BYTES, 'x');
    ASSERT_TRUE(state->buckets->append(bucket, core::SignalEvent::from_pending(std::move(huge))));
    fill_ordinary(*state->router, bucket, 1);
    auto fd = connect();

    // From cursor 0 the page stops before seq 4: it returns three events with next_cursor 3 and
    // has_more set, rather than failing.
    const auto before = since(fd.get(), {bucket, 0, {}, {}, 10});
    ASSERT_EQ(before.events.size(), 3u);
    EXPECT_EQ(before.next_cursor, 3u);
    EXPECT_TRUE(before.has_more);
    const auto waited = expect_ok<Method::bucket_wait, cw::ipc::BucketWaitResponse>(
        call(fd.get(), IpcRequest::make<Method::bucket_wait>({bucket, 0, {}, {}, 10, 0})));
    EXPECT_EQ(waited.events.size(), 3u);
    EXPECT_EQ(waited.next_cursor, 3u);
    // From cursor 3 the oversized event comes first, with nothing before it to return, so both
    // reads fail with FrameTooLarge.
    for (const auto& request : {IpcRequest::make<Method::bucket_events_since>({bucket, 3, {}, {}, 10}),
                                IpcRequest::make<Method::bucket_wait>({bucket, 3, {}, {}, 10, 0})}) {
        const auto alone = call(fd.get(), request);
        ASSERT_FALSE(alone.result) << request.name();
        EXPECT_EQ(alone.result.error().code, IpcErrorCode::FrameTooLarge);
    }
    // A cursor past seq 4 reads on normally from seq 5.
    const auto after = since(fd.get(), {bucket, 4, {}, {}, 10});
    ASSERT_EQ(after.events.size(), 1u);
    EXPECT_EQ(after.events[0].seq, 5u);
}

TEST_F(BucketReads, SummaryAndUnknownBuckets) {
    const auto bucket = make_bucket();
    append(bucket, "a", core::Severity::Info);
    append(bucket, "b", core::Severity::Critical);
    auto fd = connect();
    const auto summary = expect_ok<Method::bucket_summary, cw::ipc::BucketSummaryResponse>(
        call(fd.get(), IpcRequest::make<Method::bucket_summary>({bucket})));
    EXPECT_EQ(summary.tail_seq, 2u);
    EXPECT_EQ(summary.event_count, 2u);
    // One Info and one Critical event give one count in each of those two severities' slots.
    EXPECT_EQ(summary.by_severity, (cw::ipc::SeverityHistogram{0, 0, 1, 0, 0, 0, 1}));

    const auto unknown = core::BucketId::generate();
    // All four reads report an unknown bucket with the same code and the same message text.
    const std::string text = "bucket '" + unknown.to_string() + "' not found";
    const IpcRequest requests[] = {
        IpcRequest::make<Method::bucket_summary>({unknown}),
        IpcRequest::make<Method::bucket_events_since>({unknown, 0, {}, {}, {}}),
        IpcRequest::make<Method::event_context>({unknown, core::EventId::generate(), {}, {}, {}}),
        IpcRequest::make<Method::bucket_wait>({unknown, 0, {}, {}, {}, 0}),
    };
    for (const auto& request : requests) {
        const auto reply = call(fd.get(), request);
        ASSERT_FALSE(reply.result) << request.name();
        EXPECT_EQ(reply.result.error().code, IpcErrorCode::BucketNotFound);
        EXPECT_EQ(reply.result.error().message, text);
    }
    // Each read left its router row naming the bucket, then the dispatcher's row with "error".
    std::vector<std::string> trail;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop re-reads every 20 ms, for up to 10 seconds, until five entries appear.
    do {  // the dispatcher's row may be written after the reply
        trail.clear();
        for (const auto& row : audit_rows()) {
            if (row.subject == unknown.to_string() || row.action.starts_with("ipc_bucket_wait")) {
                trail.push_back(row.action + ":" + row.decision);
            }
        }
    } while (trail.size() < 5 && std::chrono::steady_clock::now() < deadline &&
             (std::this_thread::sleep_for(std::chrono::milliseconds(20)), true));
    EXPECT_EQ(trail, (std::vector<std::string>{"bucket_summary:info", "bucket_events_since:info",
                                               "bucket_events_since:info", "bucket_wait:info",
                                               "ipc_bucket_wait:error"}));
}

TEST_F(BucketReads, EventContext) {
    const auto bucket = make_bucket();
    const auto probe = core::ProbeId::generate();
    ASSERT_TRUE(state->contexts->create(probe, 8, 1 << 20));
    std::vector<core::FrameId> frames;
    for (int i = 1; i <= 8; ++i) {
        core::ContextFrame frame;
        frame.line = i;
        frame.text = "line " + std::to_string(i);
        frame.probe_id = probe;
        frame.frame_id = core::FrameId::generate();
        frames.push_back(*state->contexts->push(probe, frame));
    }
    // Appends an event through the router whose pointer names `frame` on this probe's ring, and
    // returns the id the router assigned.
    const auto pointed = [&](const core::FrameId& frame) {
        core::PendingEvent event;
        event.bucket_id = bucket;
        event.timestamp = core::Timestamp::now();
        event.kind = "k";
        event.source.probe_id = probe;
        event.pointer = core::SourcePointer{frame, {}, {}, {}, {}, true};
        return state->router->bucket_append(bucket, core::SignalEvent::from_pending(std::move(event)))
            ->event_id;
    };
    // Appends an event with no pointer. The optional reason decides which unavailable_reason
    // event_context reports.
    const auto bare = [&](core::Severity severity, std::optional<std::string> reason) {
        core::PendingEvent event;
        event.bucket_id = bucket;
        event.timestamp = core::Timestamp::now();
        event.kind = "k";
        event.severity = severity;
        event.pointer_unavailable_reason = std::move(reason);
        return state->router->bucket_append(bucket, core::SignalEvent::from_pending(std::move(event)))
            ->event_id;
    };
    const auto middle = pointed(frames[4]);
    const auto no_pointer = bare(core::Severity::Info, std::nullopt);
    const auto synthetic = bare(core::Severity::High, "synthetic command-exit lifecycle event");
    auto fd = connect();
    const auto context = [&](const core::EventId& id, std::optional<std::uint32_t> before = {},
                             std::optional<std::uint32_t> after = {}) {
        return expect_ok<Method::event_context, cw::ipc::EventContextResponse>(
            call(fd.get(), IpcRequest::make<Method::event_context>({bucket, id, before, after, {}})));
    };

    const auto around = context(middle, 2, 1);
    std::vector<std::string> texts;
    for (const auto& f : around.frames) texts.push_back(f.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"line 3", "line 4", "line 5", "line 6"}));
    EXPECT_EQ(around.total_bytes, 24u);
    EXPECT_FALSE(around.truncated);
    EXPECT_EQ(around.frames[0].probe_id, probe);
    EXPECT_EQ(context(middle).frames.size(), 8u);  // 5 before wanted, 4 there: short on one side
    EXPECT_TRUE(context(middle).truncated);
    // Asking for far more frames than the ring holds still returns only the eight frames present.
    EXPECT_EQ(context(middle, 5000, 5000).frames.size(), 8u);

    // With no pointer, no frames come back. A given reason turns NoPointer into SyntheticEvent,
    // and the reason text is echoed back.
    const auto plain = context(no_pointer);
    EXPECT_TRUE(plain.frames.empty());
    EXPECT_EQ(plain.unavailable_reason, core::PointerUnavailableReason::NoPointer);
    EXPECT_EQ(context(synthetic).unavailable_reason, core::PointerUnavailableReason::SyntheticEvent);
    EXPECT_EQ(context(synthetic).pointer_unavailable_reason, "synthetic command-exit lifecycle event");

    // Push the anchor out of the ring.
    const auto early = pointed(frames[0]);
    core::ContextFrame newer;
    newer.probe_id = probe;
    newer.frame_id = core::FrameId::generate();
    newer.text = "newer";
    ASSERT_TRUE(state->contexts->push(probe, newer));
    const auto evicted = context(early);
    EXPECT_TRUE(evicted.anchor_missing);
    EXPECT_EQ(evicted.unavailable_reason, core::PointerUnavailableReason::AnchorEvicted);

    // A known bucket with an unknown event id fails with EventNotFound rather than BucketNotFound.
    const auto missing = call(
        fd.get(), IpcRequest::make<Method::event_context>({bucket, core::EventId::generate(), {}, {}, {}}));
    ASSERT_FALSE(missing.result);
    EXPECT_EQ(missing.result.error().code, IpcErrorCode::EventNotFound);
}

TEST_F(BucketReads, EventContextSearchesBeyondTheFirstPage) {
    const auto bucket = make_bucket({20'000, 3600});
    // The late event sits behind 10,001 others, more than a 10,000-event page. event_context still
    // finds it and answers NoPointer instead of EventNotFound.
    fill(bucket, 10'001);
    const auto late = append(bucket, "late");
    // The read starts one below the late seq with a limit of 1, which fetches exactly the late
    // event and its id.
    auto page = state->buckets->events_since(bucket, {late - 1, {}, {}, 1});
    ASSERT_TRUE(page && page->events.size() == 1);
    auto fd = connect();
    const auto reply = expect_ok<Method::event_context, cw::ipc::EventContextResponse>(call(
        fd.get(), IpcRequest::make<Method::event_context>({bucket, page->events[0].event_id, {}, {}, {}})));
    EXPECT_EQ(reply.unavailable_reason, core::PointerUnavailableReason::NoPointer);
}

}  // namespace
}  // namespace cw::daemon
