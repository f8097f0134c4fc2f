/*
 * Tests Router, which serves bucket and context operations over BucketManager, ContextRings and
 * JobTable and writes one audit row with actor "router" for each operation. The tests check that
 * failing operations are recorded too, that appends get fresh ids and seqs, and that a failing
 * audit sink does not stop service. They also check that command and file-watch sinks count only
 * the events a bucket stored. The last test runs real process and file probes against an on-disk
 * store and checks that the three audit rows from one read arrive in a single RecordAudit store
 * operation.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "daemon/services/bucket_router.h"
#include "daemon/services/probe_sinks.h"
#include "probes/file.h"
#include "probes/probe_fixtures.h"
#include "probes/process.h"
#include "server_fixture.h"
#include "store/database.h"
#include "store/store_actor.h"
#include "support/temp_dir.h"

namespace cw::daemon {
namespace {

/// An audit sink whose store is gone: every write fails.
class FailingAudit final : public store::AuditSink {
  public:
    std::string debug_text() const override { return "FailingAudit"; }
    // Counts every call in attempts, so a test can check how many operations tried to audit.
    std::expected<std::int64_t, store::StoreError> record(const store::NewAuditRecord&) override {
        ++attempts;
        return std::unexpected(store::StoreError::unavailable("store actor stopped"));
    }
    std::expected<std::vector<store::AuditRow>, store::StoreError> since(const store::AuditQuery&) override {
        return std::unexpected(store::StoreError::unavailable("store actor stopped"));
    }
    std::uint64_t count() override { return 0; }
    bool is_empty() override { return true; }
    int attempts = 0;
};

// Takes an id and seq from the caller so that tests can show the router overwrites them.
core::SignalEvent info_event(const core::BucketId& bucket, core::EventId id = {}, std::uint64_t seq = 0) {
    core::SignalEvent e;
    e.event_id = id;
    e.bucket_id = bucket;
    e.seq = seq;
    e.timestamp = core::Timestamp::now();  // an epoch stamp would be evicted by the bucket's TTL on read
    e.kind = "build";
    e.summary = "line";
    e.severity = core::Severity::Info;
    return e;
}

// Builds a Router over fresh shared state, an empty compiled rule set and an in-memory audit sink,
// plus one bucket id that has not been created yet.
struct RouterFixture : ::testing::Test {
    std::shared_ptr<testing::MemoryAudit> audit = std::make_shared<testing::MemoryAudit>();
    std::shared_ptr<core::BucketManager> buckets = std::make_shared<core::BucketManager>();
    std::shared_ptr<core::ContextRings> contexts = std::make_shared<core::ContextRings>();
    std::shared_ptr<core::JobTable> jobs = std::make_shared<core::JobTable>();
    std::shared_ptr<Router> router = std::make_shared<Router>(
        buckets, contexts, jobs,
        std::make_shared<sifters::SifterSlot>(std::make_shared<const sifters::CompiledRuleSet>()), audit);
    core::BucketId bucket = core::BucketId::generate();

    // Checks every row's decision, actor and empty optional fields, then returns (action, subject)
    // pairs in write order.
    std::vector<std::pair<std::string, std::string>> rows() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& r : audit->rows()) {
            EXPECT_EQ(r.decision, "info");
            EXPECT_EQ(r.actor, "router");
            EXPECT_FALSE(r.profile || r.reason || r.metadata_json);
            out.emplace_back(r.action, r.subject);
        }
        return out;
    }
};

// The duplicate create, the append to an unknown bucket and the missing context ring all fail, yet
// each leaves a row with decision "info". event_context takes the probe id as its subject.
TEST_F(RouterFixture, EveryOperationLeavesItsRowEvenWhenItFails) {
    using Rows = std::vector<std::pair<std::string, std::string>>;
    const std::string subject = bucket.to_string();
    ASSERT_TRUE(router->bucket_create(bucket, {100, 3600}));
    auto again = router->bucket_create(bucket, {100, 3600});
    EXPECT_TRUE(!again && again.error().is<core::CoreError::BucketExists>());

    const core::BucketId unknown = core::BucketId::generate();
    auto lost = router->bucket_append(unknown, info_event(unknown));
    EXPECT_TRUE(!lost && lost.error().is<core::CoreError::BucketNotFound>());

    ASSERT_TRUE(router->bucket_append(bucket, info_event(bucket)));
    EXPECT_TRUE(router->bucket_summary(bucket));
    EXPECT_TRUE(router->bucket_events_since(bucket, {}));
    // A patch of seq 1, the event appended just before.
    EXPECT_TRUE(router->bucket_patch_aggregation(bucket, sifters::NoisePatch{1, 3, {}, {}}));
    const core::ProbeId probe = core::ProbeId::generate();
    auto window = router->event_context(probe, core::FrameId::generate(), 1, 1, std::nullopt);
    EXPECT_TRUE(!window && window.error().is<core::ContextError::RingNotFound>());

    EXPECT_EQ(rows(), (Rows{{"bucket_create", subject},
                            {"bucket_create", subject},
                            {"bucket_append", unknown.to_string()},
                            {"bucket_append", subject},
                            {"bucket_summary", subject},
                            {"bucket_events_since", subject},
                            {"bucket_patch_aggregation", subject},
                            {"event_context", probe.to_string()}}));
}

TEST_F(RouterFixture, AppendGivesFreshIdsAndTheNextSeq) {
    ASSERT_TRUE(router->bucket_create(bucket, {100, 3600}));
    // Both events carry the same id, and the second asks for seq 77. The router ignores both: it
    // gives distinct new ids and seqs 1 and 2.
    const core::EventId same = core::EventId::generate();
    auto first = router->bucket_append(bucket, info_event(bucket, same));
    auto second = router->bucket_append(bucket, info_event(bucket, same, 77));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->event_id, same);
    EXPECT_NE(first->event_id, second->event_id);
    EXPECT_EQ(first->seq, 1u);
    EXPECT_EQ(second->seq, 2u);
    auto page = buckets->events_since(bucket, {});
    ASSERT_TRUE(page);
    ASSERT_EQ(page->events.size(), 2u);
    EXPECT_EQ(page->events[1].event_id, second->event_id);
}

TEST_F(RouterFixture, StoppedStoreStillServes) {
    auto failing = std::make_shared<FailingAudit>();
    // Shares the fixture's bucket state but records to the failing sink.
    Router blind(buckets, contexts, jobs, router->compiled_rules(), failing);
    ASSERT_TRUE(blind.bucket_create(bucket, {10, 60}));
    ASSERT_TRUE(blind.bucket_append(bucket, info_event(bucket)));
    EXPECT_TRUE(blind.bucket_patch_aggregation(bucket, sifters::NoisePatch{1, 2, {}, {}}));
    auto summary = blind.bucket_summary(bucket);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->event_count, 1u);
    EXPECT_TRUE(blind.bucket_events_since(bucket, {}));
    // Five operations (create, append, patch, summary, events_since) each try the audit once and
    // still succeed.
    EXPECT_EQ(failing->attempts, 5);
}

TEST_F(RouterFixture, SinksCountOnlyStoredEvents) {
    ASSERT_TRUE(router->bucket_create(bucket, {100, 3600}));
    const core::JobId job = jobs->insert(
        core::JobLaunch{{"make"}, core::JobId::generate(), bucket, core::ProbeId::generate(), 0});
    CommandSink command(router, jobs, job);
    auto totals = std::make_shared<WatchTotals>();
    FileWatchSink watch(router, totals);

    core::PendingEvent pending;
    pending.bucket_id = bucket;
    pending.kind = "k";
    // The command sink stores the event at seq 1 and the watch sink at seq 2 in the same bucket.
    // Each returns that seq.
    EXPECT_EQ(command.append(pending), 1u);
    EXPECT_EQ(watch.append(pending), 2u);
    pending.bucket_id = core::BucketId::generate();  // unknown bucket: dropped, not counted
    EXPECT_EQ(command.append(pending), std::nullopt);
    EXPECT_EQ(watch.append(pending), std::nullopt);
    // A patch naming seq 99, which does not exist, is dropped without error, and the counts below
    // are unchanged by it.
    command.patch(bucket, sifters::NoisePatch{99, 2, {}, {}});  // unknown seq: discarded

    // Each sink counted its one stored event, not the dropped one.
    EXPECT_EQ(jobs->get(job)->events_emitted, 1u);
    EXPECT_EQ(totals->events_emitted, 1u);
}

// The audit rows of one probe read reach the store together: one operation for the read's three events,
// stored in order, whichever probe read them.
TEST(ProbeReadAudit, TheRowsOfOneReadReachTheStoreAsOneOperation) {
    // Each road its own slot: an ended command retires the slot it ran with.
    std::shared_ptr<sifters::SifterSlot> slot;
    const std::string lines = "e1\ne2\ne3\n";  // one write, so one read

    struct Road {
        const char* name;
        std::function<void(boost::asio::io_context&, const std::filesystem::path&, std::shared_ptr<Router>,
                           std::shared_ptr<core::JobTable>, const core::BucketId&)>
            run;
    };
    // The command road waits for the shell to exit with status 0. The file road polls its totals
    // every 10 ms, up to 1,000 times, until three events are counted, then cancels the probe.
    const Road roads[] = {
        {"command",
         [&](boost::asio::io_context& io, const std::filesystem::path&, std::shared_ptr<Router> router,
             std::shared_ptr<core::JobTable> jobs, const core::BucketId& bucket) {
             const core::JobId job = jobs->insert(
                 core::JobLaunch{{"sh"}, core::JobId::generate(), bucket, core::ProbeId::generate(), 0});
             probes::process::ProcessProbeOptions options;
             options.bucket_id = bucket;
             auto probe = probes::process::spawn(io, {"sh", "-c", "printf '" + lines + "'"}, options,
                                                 router->contexts(), slot,
                                                 std::make_shared<CommandSink>(router, jobs, job));
             ASSERT_TRUE(probe.has_value()) << probe.error().display();
             EXPECT_EQ(probe->wait(), 0u);
         }},
        {"file watch",
         [&](boost::asio::io_context& io, const std::filesystem::path& dir, std::shared_ptr<Router> router,
             std::shared_ptr<core::JobTable>, const core::BucketId& bucket) {
             std::ofstream(dir / "watched.log") << lines;
             probes::file::FileProbeOptions options;
             options.path = dir / "watched.log";
             options.poll_interval = std::chrono::milliseconds(20);
             options.bucket_id = bucket;
             options.start = probes::file::FileStartPosition::Beginning;
             auto totals = std::make_shared<WatchTotals>();
             auto probe = probes::file::spawn(io, options, router->contexts(), slot,
                                              std::make_shared<FileWatchSink>(router, totals));
             ASSERT_TRUE(probe.has_value());
             for (int i = 0; i < 1000; ++i) {
                 {
                     std::lock_guard lock(totals->mutex);
                     if (totals->events_emitted == 3) break;
                 }
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             }
             probe->cancel();
             (void)probe->wait();
         }},
    };
    // Each road gets a fresh rule slot, temporary directory, database, store client and router, so
    // audit operations are counted per road.
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        slot = probes::testing::slot_of({probes::testing::every_line_rule()});
        test_support::TempDir dir;
        std::atomic<int> audit_operations = 0;
        auto opened = store::open_database(dir.path() / "cinderwick.db");
        ASSERT_TRUE(opened.has_value());
        auto client = store::StoreClient::start(std::move(*opened),
                                                [&](store::Connection& conn, store::StoreOp& operation) {
                                                    if (store::op_name(operation).starts_with("RecordAudit"))
                                                        ++audit_operations;
                                                    return store::run_store_function(conn, operation);
                                                });
        ASSERT_TRUE(client.has_value());
        auto audit = std::make_shared<store::PersistentAudit>(*client);
        auto buckets = std::make_shared<core::BucketManager>();
        auto jobs = std::make_shared<core::JobTable>();
        auto router = std::make_shared<Router>(
            buckets, std::make_shared<core::ContextRings>(), jobs,
            std::make_shared<sifters::SifterSlot>(std::make_shared<const sifters::CompiledRuleSet>()), audit);
        const core::BucketId bucket = core::BucketId::generate();
        ASSERT_TRUE(buckets->create(bucket, {100, 3600}));
        {
            // The pool lives only for the road's run, before the audit log is read back.
            testing::IoPool pool(2);
            road.run(pool.io, dir.path(), router, jobs, bucket);
        }
        auto rows = audit->since({});  // served behind every row handed over before
        ASSERT_TRUE(rows.has_value());
        ASSERT_EQ(rows->size(), 3u);
        for (const auto& row : *rows) {
            EXPECT_EQ(row.action, "bucket_append");
            EXPECT_EQ(row.subject, bucket.to_string());
            EXPECT_EQ(row.actor, "router");
        }
        // The bucket stored the same three events that were audited.
        EXPECT_EQ(buckets->summary(bucket)->event_count, 3u);
        // Three rows arriving in one operation show that the read's rows were batched together.
        EXPECT_EQ(audit_operations.load(), 1);
        (void)client->shutdown();
    }
}

}  // namespace
}  // namespace cw::daemon
