/*
 * Tests the store actor: a StoreClient handle that queues store operations to one named thread,
 * which runs them on its own SQLite connection through replaceable store functions. Most tests
 * wrap run_store_function with a Gate that stalls the actor on a row named "blocker", so the queue
 * can be filled, shut down or raced while the thread waits. Answers, order, ids and stored rows
 * are then checked, the rows through a second connection. BatchedActor adds a commit-hook counter,
 * which shows how queued audit rows share transactions, how one row's failure stays its own, and
 * how rows are written again alone when a commit is refused. Other tests watch the write-ahead log
 * file's size while a reader holds a snapshot, to check how the log is copied back and cut.
 */
#include "store/store_actor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <dirent.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "rule_fixture.h"
#include "store/audit_sink.h"
#include "store/database.h"
#include "store/lock_wait.h"
#include "support/temp_dir.h"

namespace cw::store {
namespace {

using test_support::TempDir;
using namespace std::chrono_literals;

/// How long a test waits for something it has set going before it gives up on it.
constexpr auto kPatience = 30s;

/// A gate the store functions wait at until the test opens it. A gate the test never opens (it failed
/// before) lets the actor go after `kPatience`, so that the actor can still be shut down.
class Gate {
  public:
    // Marks entry and wakes wait_entered before blocking, so the test learns the actor is stuck
    // here; the predicate guards against spurious wakeups, and on timeout a failure is recorded
    // but wait still returns so the actor can go on.
    void wait() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        if (!changed_.wait_for(lock, kPatience, [&] { return open_; }))
            ADD_FAILURE() << "the gate stayed shut";
    }
    /// Whether the actor came to the gate in time.
    [[nodiscard]] bool wait_entered() {
        // Returns false after kPatience if the actor never reached wait(); the test then goes on
        // with a failed expectation instead of hanging.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return entered_; });
    }
    // Sets open_ under the lock before notifying, so a waiter checking the predicate cannot miss
    // it; opening before the actor arrives makes its later wait() return at once.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Both flags only ever go from false to true, so each Gate serves one stall.
    bool entered_ = false;
    bool open_ = false;
};

// A record the store accepts, differing only in subject; every other field is fixed, so stored
// rows are told apart by subject alone.
NewAuditRecord audit(std::string subject) {
    return NewAuditRecord{"bucket_create", std::move(subject), "info", {}, {}, "router", {}};
}

/// A row the store refuses: its decision is not in the closed set.
NewAuditRecord refused_row(std::string subject) {
    NewAuditRecord row = audit(std::move(subject));
    // A decision outside the store's closed set makes the write fail validation, which the
    // dropped-row and batch tests use to cause a refusal of one row.
    row.decision = "maybe";
    return row;
}

/// Whether `condition` came true within `kPatience`.
[[nodiscard]] bool wait_until(auto condition) {
    // Polls every millisecond against a steady clock, so changes to the wall clock cannot shorten
    // or stretch the wait; the condition may have side effects, as one test writes a row on each
    // poll.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Each test gets a fresh temporary directory; open() gives another connection to the same database
// file, used to start actors or to check what was committed.
class StoreActor : public ::testing::Test {
  protected:
    Connection open() {
        auto conn = open_database(dir_.db());
        EXPECT_TRUE(conn.has_value());
        return std::move(*conn);
    }
    TempDir dir_;
};

// A spawned client's round trip: ids count up from 1, a subject one byte over the cap is refused,
// and after shutdown every call reports the thread gone.
TEST_F(StoreActor, ServesOperationsAndAnswersAfterShutdownThatItIsGone) {
    auto client = StoreClient::spawn(dir_.db());
    ASSERT_TRUE(client.has_value()) << client.error().display();
    ASSERT_TRUE(client->ensure_audit().has_value());
    ASSERT_TRUE(client->ensure_registry().has_value());
    PersistentAudit sink(*client);
    EXPECT_TRUE(sink.is_empty());
    // Ids come from the database, so the first row in a fresh file is 1 and the next is 2.
    EXPECT_EQ(sink.record(audit("a")).value(), 1);
    EXPECT_EQ(sink.record(audit("b")).value(), 2);
    EXPECT_EQ(sink.count(), 2u);
    EXPECT_EQ(client->audit_count().value(), 2u);
    // The first field is the id to read after: 1 leaves out row "a" and returns only "b".
    auto rows = sink.since(AuditQuery{1, {}, {}, {}});
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().subject, "b");
    // 1025 bytes is one over the limit named in the expected message, the smallest subject that is
    // refused.
    auto refused = sink.record(audit(std::string(1025, 'x')));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "invalid stored payload: audit subject exceeds MAX_AUDIT_SUBJECT_BYTES=1024");

    EXPECT_TRUE(client->shutdown().has_value());
    // Shutting down a second time also succeeds.
    EXPECT_TRUE(client->shutdown().has_value());

    auto after = client->audit_count();
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().display(), "store unavailable: store actor thread is no longer running");
    EXPECT_FALSE(sink.record(audit("c")).has_value());
    // Once the store is gone, count() and is_empty() report 0 and true instead of an error, so an
    // unreachable store reads like an empty one.
    EXPECT_EQ(sink.count(), 0u);
    EXPECT_TRUE(sink.is_empty());
    EXPECT_EQ(sink.debug_text(), "PersistentAudit { store: StoreClient }");
}

// Size of the SQLite write-ahead log beside the database; a missing file reads as 0 because
// file_size sets the error code instead of throwing.
std::uintmax_t wal_bytes(const std::filesystem::path& db) {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(db.string() + "-wal", ignored);
    return ignored ? 0 : size;
}

/// The bytes the thread of this process named `name` has written so far (its `wchar`), or none.
std::optional<std::uint64_t> bytes_written_by(std::string_view name) {
    // Looks through each thread of this process under /proc/self/task for the one whose comm
    // matches, then reads its io file as key/value pairs until the wchar: key.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        // A thread name holds at most 15 characters, so "cw-store-actor" (14) is read whole.
        std::ifstream(task.path() / "comm") >> comm;
        if (comm != name) continue;
        std::ifstream io(task.path() / "io");
        for (std::string key; io >> key;) {
            std::uint64_t value = 0;
            io >> value;
            if (key == "wchar:") return value;
        }
    }
    return std::nullopt;
}

/// A row of about one page, so that the log grows fast.
NewAuditRecord large_audit() {
    NewAuditRecord large = audit("large");
    // A quoted 4000-character string is valid JSON and, with the row's other fields, fills about
    // one 4096-byte page, so each row adds roughly one frame to the log.
    large.metadata_json = "\"" + std::string(4000, 'm') + "\"";
    return large;
}

/// Another connection that reads from a snapshot taken now: the log cannot be copied back past it.
void hold_a_snapshot(const std::filesystem::path& db, sqlite3*& reader) {
    // A connection apart from the actor's; BEGIN then a SELECT opens a read transaction that pins
    // its snapshot, so the log cannot be copied back past it or restart until COMMIT.
    ASSERT_EQ(sqlite3_open(db.c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM audit_records;", nullptr, nullptr, nullptr),
              SQLITE_OK);
}

// While a reader pins a snapshot, 4000 one-page rows grow the log. Once the reader lets go, the
// next commit must not do the large copy itself, the backlog is copied meanwhile, and the log
// later restarts cut to kJournalSizeLimit.
TEST_F(StoreActor, ABacklogAReaderHeldBackIsCopiedWhileWritesGoOnAndTheLogIsCutToItsLimit) {
    auto client = StoreClient::spawn(dir_.db());
    ASSERT_TRUE(client.has_value()) << client.error().display();
    ASSERT_TRUE(client->ensure_audit().has_value());
    PersistentAudit sink(*client);
    const NewAuditRecord large = large_audit();
    const auto write = [&](int rows) {
        for (int i = 0; i < rows; ++i) ASSERT_TRUE(sink.submit(large).has_value());
        // submit returns before the row is written; this record waits for its answer, which comes
        // only after every row submitted ahead of it.
        ASSERT_TRUE(sink.record(audit("last")).has_value());  // answered after every row before it
    };

    sqlite3* reader = nullptr;
    ASSERT_NO_FATAL_FAILURE(hold_a_snapshot(dir_.db(), reader));
    // Without a reader the log starts over after each checkpoint and stays below two checkpoints' length.
    const std::uintmax_t page = 4096 + 24;
    const std::uintmax_t short_log = 2 * kCheckpointPages * page;
    write(4000);
    const auto held = wal_bytes(dir_.db());
    // Four checkpoints' length is twice short_log, so exceeding it shows the reader really kept
    // the log from starting over.
    EXPECT_GT(held, 4 * kCheckpointPages * page);

    // The reader lets go. A commit now copies none of the backlog itself (a checkpoint's worth at most):
    // copying it there would hold up every write behind it for as long as the copy takes.
    ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    // Measured around a single awaited record, so the growth of wchar is what the actor thread
    // wrote for that one commit.
    const auto before = bytes_written_by("cw-store-actor");
    ASSERT_TRUE(sink.record(audit("after the reader")).has_value());
    const auto after = bytes_written_by("cw-store-actor");
    if (before && after) {
        // One checkpoint's pages plus 64 pages of slack; copying the whole backlog here would
        // write thousands of pages.
        EXPECT_LT(*after - *before, (kCheckpointPages + 64) * 4096) << "the log held " << held << " bytes";
    } else {
        // Without the thread's I/O counts the check cannot be made, so it fails instead of passing
        // silently.
        ADD_FAILURE() << "the actor thread's I/O counts cannot be read";
    }

    // The backlog is copied meanwhile; once it is, the next write starts the log over, cut to its limit.
    EXPECT_TRUE(wait_until([&] {
        // Each poll writes a row, because the log starts over only on a write once the background
        // copy has caught up.
        EXPECT_TRUE(sink.record(audit("more")).has_value());
        return wal_bytes(dir_.db()) <= static_cast<std::uintmax_t>(kJournalSizeLimit);
    })) << "the log still holds "
        << wal_bytes(dir_.db()) << " bytes";
    // And without a reader it stays within that limit, used a checkpoint's length at a time.
    write(3000);
    EXPECT_LE(wal_bytes(dir_.db()), static_cast<std::uintmax_t>(kJournalSizeLimit));
    // Relates the constants: a log that cycles within two checkpoints' length must fit under the
    // limit, or the check above could fail in normal running.
    EXPECT_LT(short_log, static_cast<std::uintmax_t>(kJournalSizeLimit));

    // Nothing was lost on the way.
    sqlite3_stmt* count = nullptr;
    // Counted through the released reader, whose next statement sees a fresh snapshot; all 4000 +
    // 3000 large rows must be there.
    ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT COUNT(*) FROM audit_records WHERE subject = 'large'", -1,
                                 &count, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(count, 0), 4000 + 3000);
    sqlite3_finalize(count);
    sqlite3_close(reader);
    EXPECT_TRUE(client->shutdown().has_value());
}

// Once no reader holds the log back, a commit copies the backlog when the background is near the log's end,
// or when the writes since its last copy added more than that copy took in: waiting for it then would let
// the log grow without end.
TEST(BacklogCopy, ACommitCopiesOnceTheBackgroundIsNearTheEndOrTheWritesOutrunIt) {
    using Seen = BackgroundCheckpoint::Seen;
    // One row of the table: the background's last seen state, the log's length in pages now, and
    // whether a commit must copy inline.
    struct Case {
        const char* what;
        Seen seen;
        int pages;
        bool copies;
    };
    // With both seen counts at 20000, 40000 pages gives false and 40001 true, so the writes must
    // add strictly more than the 20000 the copy took in; likewise 3001 against 1500 tips by one
    // page, and a log of 10 pages shows it started over.
    const Case cases[] = {
        {"nothing seen yet", {false, 0, 0}, 900, false},
        {"a reader holds frames back", {true, 5000, 48}, 5100, false},
        {"near the end", {true, 20000, 20000}, 20000 + kInlineCheckpointPages, true},
        {"the log started over", {true, 20000, 20000}, 10, true},
        {"the background has the lead", {true, 20000, 20000}, 40000, false},
        {"the writes outran it", {true, 20000, 20000}, 40001, true},
        {"a short backlog the writes outran", {true, 1500, 1500}, 3001, true},
    };
    // Each case names itself in the failure message, so the failing case is clear.
    for (const Case& c : cases) EXPECT_EQ(copy_backlog_now(c.seen, c.pages), c.copies) << c.what;
}

// Freeing a large file's blocks takes time in proportion to them, and the write that starts the log over
// waits for it: the file a reader let grow is cut back a step at a time, never all at once.
TEST_F(StoreActor, AFileAReaderLetGrowIsCutBackAStepAtEachNewStartOfTheLog) {
    // Grows the log under a held snapshot, then writes one row per commit after the reader lets
    // go, recording each shrink of the file; every shrink must be at most kJournalCutStep.
    auto client = StoreClient::spawn(dir_.db());
    ASSERT_TRUE(client.has_value()) << client.error().display();
    ASSERT_TRUE(client->ensure_audit().has_value());
    PersistentAudit sink(*client);
    const NewAuditRecord large = large_audit();
    sqlite3* reader = nullptr;
    ASSERT_NO_FATAL_FAILURE(hold_a_snapshot(dir_.db(), reader));
    // Two cut steps above the limit mean at least two shrinks are needed to reach it, which the
    // check on cuts.size() relies on.
    const std::uintmax_t enough = kJournalSizeLimit + 2 * kJournalCutStep;
    // Checks the size after each block of 500 rows; the 40000-row cap keeps the loop finite, and
    // the ASSERT after it fails if the log never grew enough.
    for (int i = 0; i < 40'000 && wal_bytes(dir_.db()) <= enough; i += 500) {
        for (int j = 0; j < 500; ++j) ASSERT_TRUE(sink.submit(large).has_value());
        ASSERT_TRUE(sink.record(audit("last")).has_value());
    }
    const auto held = wal_bytes(dir_.db());
    ASSERT_GT(held, enough);
    ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(reader);

    // One row a commit, so that the log starts over at most once between two looks at the file.
    std::vector<std::uintmax_t> cuts;
    auto size = held;
    // Stops once the file is at or under the limit, with a 50000-commit cap for a log that never
    // shrinks.
    for (int i = 0; i < 50'000 && size > static_cast<std::uintmax_t>(kJournalSizeLimit); ++i) {
        ASSERT_TRUE(sink.record(large).has_value());
        const auto now = wal_bytes(dir_.db());
        // Only shrinks are kept; growth between restarts just updates size.
        if (now < size) cuts.push_back(size - now);
        size = now;
    }
    EXPECT_LE(size, static_cast<std::uintmax_t>(kJournalSizeLimit)) << "held " << held;
    EXPECT_GE(cuts.size(), 2u) << "held " << held;
    for (const auto cut : cuts)
        EXPECT_LE(cut, static_cast<std::uintmax_t>(kJournalCutStep)) << "held " << held;
    EXPECT_TRUE(client->shutdown().has_value());
}

// Refused rows are reported through the callback in sums at least kInterval apart, every one of
// them in some report, and rows handed over beside them are kept.
TEST_F(StoreActor, DroppedRowsAreToldAtMostOncePerIntervalAndEveryOneIsTold) {
    auto client = StoreClient::spawn(dir_.db());
    ASSERT_TRUE(client.has_value()) << client.error().display();
    PersistentAudit sink(*client);
    const NewAuditRecord refused = refused_row("refused");
    // Dropped before anyone listens: told in the first report.
    ASSERT_TRUE(sink.submit(refused).has_value());
    ASSERT_TRUE(sink.record(audit("ok")).has_value());

    struct Told {
        std::chrono::steady_clock::time_point at;
        std::uint64_t rows;
        std::string last_failure;
    };
    std::mutex mutex;
    std::vector<Told> told;
    constexpr auto kInterval = 300ms;
    client->report_dropped_audit_rows(
        [&](std::uint64_t rows, const StoreError& last_failure) {
            std::lock_guard lock(mutex);
            told.push_back({std::chrono::steady_clock::now(), rows, last_failure.display()});
        },
        kInterval);
    // Starts at 1 for that early drop; each round drops one row submitted alone and one inside
    // submit_all, so the total is 1 + 24 * 2 = 49.
    std::uint64_t dropped = 1;
    for (int i = 0; i < 24; ++i) {
        ASSERT_TRUE(sink.submit(refused).has_value());
        ASSERT_TRUE(sink.submit_all({audit("kept"), refused, audit("kept")}).has_value());
        dropped += 2;
        // 24 rounds 50 ms apart span about 1.2 s, so several 300 ms intervals pass and at least
        // two reports are due.
        std::this_thread::sleep_for(50ms);
    }
    const auto all_told = [&] {
        std::lock_guard lock(mutex);
        std::uint64_t sum = 0;
        for (const auto& one : told) sum += one.rows;
        return sum == dropped;
    };
    // Waits until the reported counts sum to every dropped row, so no drop is lost between
    // reports.
    EXPECT_TRUE(wait_until(all_told));
    EXPECT_TRUE(client->shutdown().has_value());

    std::lock_guard lock(mutex);
    ASSERT_GE(told.size(), 2u);
    for (std::size_t i = 0; i < told.size(); ++i) {
        EXPECT_EQ(told[i].last_failure,
                  "invalid stored payload: audit decision 'maybe' is not in the closed set");
        // Measured here, a moment after the actor's own clock: a few milliseconds of slack.
        if (i > 0) {
            // 20 ms of slack, because the time is taken in the callback, after the actor chose to
            // report.
            EXPECT_GE(told[i].at - told[i - 1].at, kInterval - 20ms) << i;
        }
    }
    // The rows handed over with the refused ones were kept.
    auto conn = open();
    // One "ok" row plus two "kept" rows per round, 1 + 48, so the refused rows took none of their
    // neighbours with them.
    EXPECT_EQ(audit_since(conn, AuditQuery{0, std::nullopt, std::nullopt, AUDIT_SINCE_MAX_LIMIT})->size(),
              1u + 48u);
}

// The store functions, here holding token, live as long as the actor, and a copied StoreClient
// keeps the thread going until the last handle is destroyed.
TEST_F(StoreActor, ThreadIsNamedAndEndsWhenTheLastHandleGoes) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> alive = token;
    // The lambda owns token by move, so after this only the actor's stored functions hold it;
    // alive expiring shows they were destroyed.
    auto started = StoreClient::start(open(), [token = std::move(token)](Connection& conn, StoreOp& op) {
        return run_store_function(conn, op);
    });
    ASSERT_TRUE(started.has_value());
    std::optional<StoreClient> client = std::move(*started);
    ASSERT_TRUE(client->audit_count().has_value());

    bool named = false;
    // Reads every thread's comm, so the actor is found by its name and not by its id.
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(tasks)) {
            std::string comm;
            std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm") >> comm;
            named = named || comm == "cw-store-actor";
        }
        ::closedir(tasks);
    }
    EXPECT_TRUE(named);

    {
        StoreClient copy = *client;
        PersistentAudit sink(copy);
        // Drops the original handle while the copy lives: the functions must survive, and count is
        // 0 only because no row was written.
        client.reset();
        EXPECT_FALSE(alive.expired());
        EXPECT_EQ(sink.count(), 0u);
    }
    // The handle's destructor joined the thread, which destroyed its store functions on the way out.
    EXPECT_TRUE(alive.expired());
}

// With the actor stalled on "first" and kQueueCapacity callers queued, one more record call blocks
// instead of failing; it completes only after the gate opens, and the actor serves in queue order
// with "extra" last.
TEST_F(StoreActor, FullQueueBlocksTheNextSenderUntilASlotFrees) {
    Gate gate;
    std::mutex order_mutex;
    std::vector<std::string> served;
    auto client = StoreClient::start(open(), [&](Connection& conn, StoreOp& op) {
        // Records each RecordAudit subject in the order the actor runs it.
        if (auto* r = std::get_if<op::RecordAudit>(&op)) {
            if (r->record.subject == "first") gate.wait();
            std::lock_guard lock(order_mutex);
            served.push_back(r->record.subject);
        }
        return run_store_function(conn, op);
    });
    ASSERT_TRUE(client.has_value());
    PersistentAudit sink(*client);

    std::vector<std::thread> callers;
    callers.emplace_back([&] { EXPECT_TRUE(sink.record(audit("first")).has_value()); });
    // Waits until "first" is being run, not queued, so the queue afterwards holds exactly the
    // kQueueCapacity callers.
    EXPECT_TRUE(gate.wait_entered());
    for (std::size_t i = 0; i < StoreClient::kQueueCapacity; ++i) {
        callers.emplace_back([&] { EXPECT_TRUE(sink.record(audit("queued")).has_value()); });
    }
    EXPECT_TRUE(wait_until([&] { return client->queued_operations() == StoreClient::kQueueCapacity; }));
    std::atomic<bool> extra_done = false;
    callers.emplace_back([&] {
        EXPECT_TRUE(sink.record(audit("extra")).has_value());
        extra_done = true;
    });
    // A fixed pause: a call that stays blocked cannot be awaited, only sampled, and an accepted
    // extra would show in the queue count or in extra_done.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(client->queued_operations(), StoreClient::kQueueCapacity);
    EXPECT_FALSE(extra_done);

    gate.open();
    // Each join returning shows every blocked call got through once slots freed.
    for (auto& caller : callers) caller.join();
    EXPECT_TRUE(extra_done);
    // "first", the kQueueCapacity queued rows, and "extra": kQueueCapacity + 2.
    ASSERT_EQ(served.size(), StoreClient::kQueueCapacity + 2);
    EXPECT_EQ(served.front(), "first");
    EXPECT_EQ(served.back(), "extra");
    EXPECT_EQ(sink.count(), StoreClient::kQueueCapacity + 2);
}

// submit and call_async enqueue and return at once even while the actor is stalled, and their
// order in the queue is kept.
TEST_F(StoreActor, PostAndCallAsyncReturnAtOnceAndKeepTheOrder) {
    Gate gate;
    auto client = StoreClient::start(open(), [&](Connection& conn, StoreOp& op) {
        if (auto* r = std::get_if<op::RecordAudit>(&op); r && r->record.subject == "blocker") gate.wait();
        return run_store_function(conn, op);
    });
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->ensure_audit().has_value());
    PersistentAudit sink(*client);

    // While the actor is stuck on the first row, neither call waits for it.
    ASSERT_TRUE(sink.submit(audit("blocker")).has_value());
    EXPECT_TRUE(gate.wait_entered());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sink.submit(audit("queued")).has_value());
    std::mutex answer_mutex;
    std::condition_variable answered;
    std::optional<StoreResult> answer;
    client->call_async(op::AuditCount{}, [&](StoreResult result) {
        std::lock_guard lock(answer_mutex);
        answer = std::move(result);
        answered.notify_all();
    });
    // The blocker is being run, so only the three submits and the count are queued: 4.
    EXPECT_EQ(client->queued_operations(), 4u);
    {
        std::lock_guard lock(answer_mutex);
        EXPECT_FALSE(answer.has_value());
    }

    gate.open();
    std::unique_lock lock(answer_mutex);
    ASSERT_TRUE(answered.wait_for(lock, kPatience, [&] { return answer.has_value(); }));
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(debug_text(**answer), "AuditCount(4)");  // every posted row came first
}

// A full queue makes post return its error and call_async run its callback on the calling thread
// with the same error; after shutdown both say the thread is gone.
TEST_F(StoreActor, RefusedPostsAndAsyncCallsSayWhy) {
    Gate gate;
    auto client = StoreClient::start(open(), [&](Connection& conn, StoreOp& op) {
        if (auto* r = std::get_if<op::RecordAudit>(&op); r && r->record.subject == "blocker") gate.wait();
        return run_store_function(conn, op);
    });
    ASSERT_TRUE(client.has_value());
    // Posted on the client directly, so a queue-full refusal comes back as post's own error.
    ASSERT_TRUE(client->post(op::RecordAudit{audit("blocker")}).has_value());
    EXPECT_TRUE(gate.wait_entered());
    for (std::size_t i = 0; i < StoreClient::kQueueCapacity; ++i) {
        ASSERT_TRUE(client->post(op::RecordAudit{audit("queued")}).has_value());
    }
    auto refused_answer = [&] {
        std::optional<StoreResult> answer;
        client->call_async(op::AuditCount{}, [&](StoreResult result) { answer = std::move(result); });
        EXPECT_TRUE(answer.has_value());  // answered on this thread before returning
        // Turns the answer into its error text so both refusal reasons compare as strings; any
        // success reads as "no error".
        return answer && !answer->has_value() ? answer->error().detail : std::string("no error");
    };
    EXPECT_EQ(client->post(op::AuditCount{}).error().detail, "store actor queue is full");
    EXPECT_EQ(refused_answer(), "store actor queue is full");

    gate.open();
    ASSERT_TRUE(client->shutdown().has_value());
    EXPECT_EQ(client->post(op::AuditCount{}).error().detail, "store actor thread is no longer running");
    EXPECT_EQ(refused_answer(), "store actor thread is no longer running");
    auto reopened = open_database(dir_.db());
    // The refused calls were counts and wrote nothing: the blocker plus the kQueueCapacity queued
    // rows.
    EXPECT_EQ(audit_count(*reopened).value(), StoreClient::kQueueCapacity + 1);
}

// With the queue full, a submit from another thread waits for a slot, while a submit from inside
// the actor's own store function is refused as queue full, since the actor cannot free a slot
// while it waits.
TEST_F(StoreActor, ASubmittedRowWaitsForASlotInsteadOfBeingLostExceptOnTheActorsThread) {
    Gate gate;
    std::optional<std::expected<void, StoreError>> from_actor;
    // Set before "blocker" is submitted, so the actor finds it filled when it builds its own sink.
    std::optional<StoreClient> self;
    auto client = StoreClient::start(open(), [&](Connection& conn, StoreOp& op) {
        if (auto* r = std::get_if<op::RecordAudit>(&op); r && r->record.subject == "blocker") {
            gate.wait();
            // The queue is full here; waiting for a slot on this thread would never end.
            from_actor = PersistentAudit(*self).submit(audit("from the actor"));
        }
        return run_store_function(conn, op);
    });
    ASSERT_TRUE(client.has_value());
    self = *client;
    ASSERT_TRUE(client->ensure_audit().has_value());
    PersistentAudit sink(*client);
    ASSERT_TRUE(sink.submit(audit("blocker")).has_value());
    EXPECT_TRUE(gate.wait_entered());
    for (std::size_t i = 0; i < StoreClient::kQueueCapacity; ++i) {
        ASSERT_TRUE(client->post(op::RecordAudit{audit("queued")}).has_value());
    }
    std::atomic<bool> submitted = false;
    std::thread late([&] {
        EXPECT_TRUE(sink.submit(audit("late")).has_value());
        submitted = true;
    });
    // Gives late time to be wrongly refused; submitted still false shows it is held.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(submitted);  // held by the full queue, not refused

    gate.open();
    late.join();
    self.reset();
    const bool refused_there = from_actor.has_value() && !from_actor->has_value();
    EXPECT_TRUE(refused_there);
    if (refused_there) {
        EXPECT_EQ(from_actor->error().detail, "store actor queue is full");
    }
    ASSERT_TRUE(client->shutdown().has_value());
    auto reopened = open_database(dir_.db());
    // The blocker, the queued rows and "late"; the row from the actor was refused: kQueueCapacity
    // + 2.
    EXPECT_EQ(audit_count(*reopened).value(), StoreClient::kQueueCapacity + 2);
}

// A shutdown queued between two records is served in order, and the record queued after it still
// runs, with ids 2 and 3 after the blocker.
TEST_F(StoreActor, ShutdownServesWhatWasQueuedBeforeAndAfterIt) {
    Gate gate;
    auto client = StoreClient::start(open(), [&](Connection& conn, StoreOp& op) {
        if (auto* r = std::get_if<op::RecordAudit>(&op); r && r->record.subject == "blocker") gate.wait();
        return run_store_function(conn, op);
    });
    ASSERT_TRUE(client.has_value());
    PersistentAudit sink(*client);

    std::thread blocker([&] { EXPECT_TRUE(sink.record(audit("blocker")).has_value()); });
    EXPECT_TRUE(gate.wait_entered());
    std::thread before([&] { EXPECT_EQ(sink.record(audit("before")).value_or(-1), 2); });
    // Each step waits for the queue to grow by one, so the three calls are known to be queued in
    // this order.
    EXPECT_TRUE(wait_until([&] { return client->queued_operations() == 1; }));
    std::thread stopper([&] { EXPECT_TRUE(client->shutdown().has_value()); });
    EXPECT_TRUE(wait_until([&] { return client->queued_operations() == 2; }));
    std::thread after([&] { EXPECT_EQ(sink.record(audit("after")).value_or(-1), 3); });
    EXPECT_TRUE(wait_until([&] { return client->queued_operations() == 3; }));

    gate.open();
    for (auto* t : {&blocker, &before, &stopper, &after}) t->join();
    EXPECT_EQ(client->audit_count().error().detail, "store actor thread is no longer running");

    auto reopened = open_database(dir_.db());
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(audit_count(*reopened).value(), 3u);
}

// Two Shutdown ops queued while the actor is stalled are each answered with Unit, and the record
// queued after both is still written: the blocker plus "last" makes 2 rows.
TEST_F(StoreActor, ShutdownFoundWhileDrainingIsAnsweredAndTheDrainGoesOn) {
    Gate gate;
    auto client = StoreClient::start(open(), [&](Connection& conn, StoreOp& op) {
        if (auto* r = std::get_if<op::RecordAudit>(&op); r && r->record.subject == "blocker") gate.wait();
        return run_store_function(conn, op);
    });
    ASSERT_TRUE(client.has_value());
    std::thread blocker([&] { EXPECT_TRUE(client->call(op::RecordAudit{audit("blocker")}).has_value()); });
    EXPECT_TRUE(gate.wait_entered());
    std::thread first_stop(
        [&] { EXPECT_TRUE(std::holds_alternative<reply::Unit>(client->call(op::Shutdown{}).value())); });
    EXPECT_TRUE(wait_until([&] { return client->queued_operations() == 1; }));
    std::thread second_stop(
        [&] { EXPECT_TRUE(std::holds_alternative<reply::Unit>(client->call(op::Shutdown{}).value())); });
    EXPECT_TRUE(wait_until([&] { return client->queued_operations() == 2; }));
    std::thread last([&] { EXPECT_TRUE(client->call(op::RecordAudit{audit("last")}).has_value()); });
    EXPECT_TRUE(wait_until([&] { return client->queued_operations() == 3; }));
    gate.open();
    for (auto* t : {&blocker, &first_stop, &second_stop, &last}) t->join();
    EXPECT_TRUE(client->shutdown().has_value());

    auto reopened = open_database(dir_.db());
    EXPECT_EQ(audit_count(*reopened).value(), 2u);
}

// A store function that throws a std::exception, a string or anything else yields a
// store-unavailable error with the thrown text, or a fixed text when there is none; one line goes
// to stderr, and the next record still succeeds.
TEST_F(StoreActor, FailingOperationIsAnsweredAndTheActorGoesOn) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string message;
    };
    const Case cases[] = {
        {"exception with a text", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {"thrown text", [] { throw std::string("plain text"); }, "plain text"},
        {"nothing to tell", [] { throw 42; }, "unknown panic payload"},
    };
    for (const auto& c : cases) {
        // The lambda holds the case by reference, so each client's function throws that case's
        // payload.
        auto client = StoreClient::start(open(), [&](Connection& conn, StoreOp& op) -> StoreResult {
            if (auto* r = std::get_if<op::RecordAudit>(&op); r && r->record.subject == "boom") {
                // Half-done work inside a transaction: the failure must roll it back.
                auto tx = Transaction::begin(conn);
                EXPECT_TRUE(tx.has_value());
                EXPECT_TRUE(record_audit(conn, audit("partial")).has_value());
                c.fail();
            }
            return run_store_function(conn, op);
        });
        ASSERT_TRUE(client.has_value());
        PersistentAudit sink(*client);

        ::testing::internal::CaptureStderr();
        auto failed = sink.record(audit("boom"));
        // Captured around the one failing call, so the text holds exactly the actor's single
        // report line.
        const std::string stderr_text = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(failed.has_value()) << c.name;
        EXPECT_EQ(failed.error().display(), "store unavailable: store operation panicked: " + c.message)
            << c.name;
        // The actor writes one stderr line per thrown operation, carrying the same text as the
        // error.
        EXPECT_EQ(stderr_text, "cinderwickd: store op panicked, store actor survived: " + c.message + "\n")
            << c.name;

        EXPECT_TRUE(sink.record(audit("next")).has_value()) << c.name;
        auto rows = sink.since(AuditQuery{});
        ASSERT_TRUE(rows.has_value());
        for (const auto& row : *rows) EXPECT_NE(row.subject, "partial") << c.name;
        EXPECT_TRUE(client->shutdown().has_value());
    }
}

// A store function that answers with the wrong reply alternative is caught by the client's typed
// wrappers, each naming the operation and the reply it got.
TEST_F(StoreActor, ReplyOfAnotherVariantIsRefusedByTheWrapper) {
    auto client = StoreClient::start(open(), [](Connection&, StoreOp& op) -> StoreResult {
        if (std::holds_alternative<op::AuditCount>(op)) return StoreReply{reply::Bool{true}};
        if (std::holds_alternative<op::RecordAudit>(op)) return StoreReply{reply::AuditCount{7}};
        return StoreReply{reply::Unit{}};
    });
    ASSERT_TRUE(client.has_value());
    auto count = client->audit_count();
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().display(),
              "store unavailable: store actor AuditCount: unexpected reply variant Bool(true)");
    PersistentAudit sink(*client);
    EXPECT_EQ(sink.record(audit("x")).error().detail,
              "store actor RecordAudit: unexpected reply variant AuditCount(7)");
    EXPECT_EQ(sink.count(), 0u);
    EXPECT_TRUE(sink.is_empty());
    // A pack import gets the same check, here naming the reply Unit.
    EXPECT_EQ(client->import_rule_pack_by_name("apt", false).error().detail,
              "store actor ImportRulePackByName: unexpected reply variant Unit");
}

TEST_F(StoreActor, RegistryOperationsThroughTheClient) {
    auto client = StoreClient::spawn(dir_.db());
    ASSERT_TRUE(client.has_value());
    // The same id twice makes versions 1 and 2, not a duplicate error.
    EXPECT_EQ(client->create_rule_version(testing::keyword_rule("r.x", "client side")).value(), 1u);
    EXPECT_EQ(client->create_rule_version(testing::keyword_rule("r.x", "client side again")).value(), 2u);
    EXPECT_EQ(client->get_latest_rule("r.x").value()->summary_template, "client side again");
    EXPECT_EQ(client->get_rule_version("r.x", 1).value()->summary_template, "client side");
    // An unknown version is an empty optional, not an error.
    EXPECT_FALSE(client->get_rule_version("r.x", 3).value().has_value());
    auto hits = client->search_rules("again", std::nullopt);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->front().version, 2u);

    const core::ActivationScope global{core::ActivationScope::Global{}};
    ASSERT_TRUE(client->record_activation_scoped("r.x", 2, global, "dev", "ipc").has_value());
    auto active = client->list_active_rule_defs_scoped();
    ASSERT_TRUE(active.has_value());
    ASSERT_EQ(active->defs.size(), 1u);
    EXPECT_EQ(active->defs.front().definition.version, 2u);
    EXPECT_TRUE(client->deactivate_rule_scoped("r.x", 2, global).value());
    // A second deactivate finds nothing active and returns false, not an error.
    EXPECT_FALSE(client->deactivate_rule_scoped("r.x", 2, global).value());

    auto imported = client->import_rule_pack_by_name("make", false);
    ASSERT_TRUE(imported.has_value());
    EXPECT_EQ(imported->debug_text(),
              R"(ImportResult { pack: "make", imported: ["make.recipe-error"], skipped: [] })");
    // An unknown pack name is refused with the list of known packs.
    EXPECT_EQ(
        client->import_rule_pack_by_name("nope", false).error().display(),
        "invalid stored payload: unknown rule pack 'nope'; known packs: generic.terminal, apt, cargo, npm, "
        "pytest, gcc, make, cleanup");
    EXPECT_TRUE(client->shutdown().has_value());
}

TEST_F(StoreActor, SpawnReportsTheOpenError) {
    // The parent directory does not exist, so opening fails and spawn returns the SQLite error
    // instead of a client.
    auto client = StoreClient::spawn(dir_.path() / "missing-dir" / "cinderwick.db");
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind, StoreError::Kind::Sqlite);
    EXPECT_TRUE(client.error().display().starts_with("sqlite error: ")) << client.error().display();
}

// 8 threads of 50 records each get 400 ids; sorted, they must be exactly 1 to 400, so no answer
// went to the wrong caller and no id was skipped or repeated.
TEST_F(StoreActor, ConcurrentCallersAllGetTheirOwnAnswer) {
    auto client = StoreClient::spawn(dir_.db());
    ASSERT_TRUE(client.has_value());
    auto sink = std::make_shared<PersistentAudit>(*client);
    std::vector<std::thread> writers;
    std::mutex ids_mutex;
    std::vector<std::int64_t> ids;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto id = sink->record(audit("w"));
                ASSERT_TRUE(id.has_value());
                std::lock_guard lock(ids_mutex);
                ids.push_back(*id);
            }
        });
    }
    for (auto& w : writers) w.join();
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<std::int64_t>(i + 1));
    EXPECT_TRUE(client->shutdown().has_value());
}

/// Counts the transactions the actor's connection commits (one per row written alone, one per batch), and
/// can turn the n-th commit into a rollback.
class CommitCounter {
  public:
    // Installs a SQLite commit hook on the connection, replacing any earlier one; the hook holds a
    // raw pointer to this counter.
    explicit CommitCounter(Connection& conn) {
        sqlite3_commit_hook(conn.handle(), &CommitCounter::hook, this);
    }
    int commits() const { return commits_.load(); }
    void refuse_commit(int n) { refused_ = n; }

  private:
    static int hook(void* self) {
        auto* counter = static_cast<CommitCounter*>(self);
        // A non-zero return from a commit hook turns the commit into a rollback; the refused
        // commit is still counted, and refused_ of 0 never matches because counts start at 1.
        return counter->commits_.fetch_add(1) + 1 == counter->refused_.load() ? 1 : 0;
    }
    std::atomic<int> commits_ = 0;
    std::atomic<int> refused_ = 0;
};

/// Answers of `call_async`, kept in the order the calls were made.
class Answers {
  public:
    // Reserves the next index under the lock at call time, so answers land in call order however
    // the actor's callbacks fall; the callback holds this, so Answers must outlive the actor's use
    // of it.
    StoreDone slot() {
        std::lock_guard lock(mutex_);
        const std::size_t index = answers_.size();
        answers_.emplace_back();
        return [this, index](StoreResult result) {
            std::lock_guard inner(mutex_);
            answers_[index] = std::move(result);
        };
    }
    /// Read once the actor has ended.
    std::vector<std::optional<StoreResult>>& all() { return answers_; }

  private:
    std::mutex mutex_;
    std::vector<std::optional<StoreResult>> answers_;
};

// -1 stands for no answer, an error, or a reply other than AuditId.
std::int64_t id_of(const std::optional<StoreResult>& answer) {
    if (!answer || !*answer) return -1;
    auto* id = std::get_if<reply::AuditId>(&**answer);
    return id ? id->id : -1;
}

/// A store whose actor stops at the row "blocker" until the gate opens, counting its commits.
class BatchedActor : public StoreActor {
  protected:
    // Creates the audit schema and the commit counter on the connection before the actor takes it,
    // then posts "blocker" and waits until the actor stalls on it; later calls queue behind it,
    // and its commit is the first one counted.
    StoreClient start_blocked(StoreFunctions inner = run_store_function) {
        auto conn = open();
        EXPECT_TRUE(ensure_audit_schema(conn).has_value());
        counter_ = std::make_unique<CommitCounter>(conn);
        // inner is held by value in the wrapper, so the given store function outlives
        // start_blocked.
        auto client = StoreClient::start(std::move(conn), [this, inner](Connection& c, StoreOp& op) {
            if (auto* r = std::get_if<op::RecordAudit>(&op); r && r->record.subject == "blocker") {
                gate_.wait();
            }
            return inner(c, op);
        });
        EXPECT_TRUE(client.has_value());
        EXPECT_TRUE(client->post(op::RecordAudit{audit("blocker")}).has_value());
        EXPECT_TRUE(gate_.wait_entered());
        return std::move(*client);
    }
    std::vector<AuditRow> stored() {
        auto conn = open();
        // Reads through a fresh connection with the largest limit, so only committed rows are
        // seen.
        return audit_since(conn, AuditQuery{0, {}, {}, AUDIT_SINCE_MAX_LIMIT}).value();
    }
    std::vector<std::string> stored_subjects() {
        std::vector<std::string> subjects;
        for (const auto& row : stored()) subjects.push_back(row.subject);
        return subjects;
    }
    /// What `client` tells of the rows it dropped goes to `told_`.
    void hear_dropped(StoreClient& client) {
        // No interval is given, so the client's own applies; told_ is read only after shutdown.
        client.report_dropped_audit_rows(
            [this](std::uint64_t rows, const StoreError& last) { told_.emplace_back(rows, last.display()); });
    }
    Gate gate_;
    std::unique_ptr<CommitCounter> counter_;
    std::vector<std::pair<std::uint64_t, std::string>> told_;
};

// 300 queued rows go in as two transactions, 256 then 44, because of the per-transaction cap; the
// read after them ends the batch, and the row after the read commits alone.
TEST_F(BatchedActor, QueuedRowsShareATransactionUpToTheCapAndKeepTheirOrderAndIds) {
    constexpr int kRows = 300;  // the actor writes at most 256 rows per transaction
    auto client = start_blocked();
    Answers answers;
    for (int i = 0; i < kRows; ++i) {
        client.call_async(op::RecordAudit{audit("row " + std::to_string(i))}, answers.slot());
    }
    // A read queued behind the rows ends the batch and sees every row of it.
    client.call_async(op::AuditSince{AuditQuery{0, {}, {}, AUDIT_SINCE_MAX_LIMIT}}, answers.slot());
    // A row after the read starts a new transaction: the fourth commit.
    client.call_async(op::RecordAudit{audit("after the read")}, answers.slot());
    gate_.open();
    ASSERT_TRUE(client.shutdown().has_value());

    auto& all = answers.all();
    ASSERT_EQ(all.size(), kRows + 2u);
    // Ids start at 2 because the blocker took 1, so row i gets i + 2.
    for (int i = 0; i < kRows; ++i) EXPECT_EQ(id_of(all[i]), i + 2) << "row " << i;  // the blocker is 1
    ASSERT_TRUE(all[kRows].has_value() && all[kRows]->has_value());
    const auto& read = std::get<reply::AuditRows>(**all[kRows]).rows;
    // 301 rows: the blocker and all 300 queued rows were committed before the read ran.
    ASSERT_EQ(read.size(), kRows + 1u);
    EXPECT_EQ(read.back().subject, "row 299");
    EXPECT_EQ(id_of(all[kRows + 1]), kRows + 2);
    // The blocker alone, then 256 and 44 rows, then the last row alone.
    EXPECT_EQ(counter_->commits(), 4);

    const auto rows = stored();
    ASSERT_EQ(rows.size(), kRows + 2u);
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].audit_id, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(rows[1].subject, "row 0");
    EXPECT_EQ(rows[kRows].subject, "row 299");
}

// With the queue full, record_then waits in line instead of failing, and each callback runs only
// after its row is committed, checked by reading the row through another connection inside the
// callback.
TEST_F(BatchedActor, AwaitedRowsWaitInLineForASlotAndAreAnsweredOnlyOnceCommitted) {
    auto client = start_blocked();
    for (std::size_t i = 0; i < StoreClient::kQueueCapacity; ++i)
        ASSERT_TRUE(client.post(op::RecordAudit{audit("queued")}).has_value());
    // Another connection sees only committed rows: each answer must find its row there.
    auto reader = open();
    struct Outcome {
        std::int64_t id = -1;
        bool committed = false;
    };
    std::mutex mutex;
    std::vector<Outcome> outcomes;
    PersistentAudit sink(client);
    constexpr int kAwaited = 10;
    // Called on the test thread with the queue full; each returns without refusing, as the empty
    // outcomes below show.
    for (int i = 0; i < kAwaited; ++i) {
        sink.record_then(
            audit("awaited " + std::to_string(i)), [&](std::expected<std::int64_t, StoreError> stored) {
                Outcome outcome;
                if (stored) {
                    outcome.id = *stored;
                    auto seen =
                        audit_since(reader, AuditQuery{static_cast<std::uint64_t>(*stored - 1), {}, {}, 1});
                    outcome.committed = seen && !seen->empty() && seen->front().audit_id == *stored;
                }
                std::lock_guard lock(mutex);
                outcomes.push_back(outcome);
            });
    }
    // The queue is full and the awaited rows wait in line: nothing was refused, and a later hand-off
    // does not pass them.
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(outcomes.empty());
    }
    // The waiting record_then calls keep their place, so this post still finds the queue full
    // instead of taking a freed slot ahead of them.
    EXPECT_EQ(client.post(op::RecordAudit{audit("late")}).error().detail, "store actor queue is full");
    gate_.open();
    ASSERT_TRUE(client.shutdown().has_value());

    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kAwaited));
    for (int i = 0; i < kAwaited; ++i) {
        // The blocker is row 1, the posted rows follow it.
        EXPECT_EQ(outcomes[i].id, static_cast<std::int64_t>(StoreClient::kQueueCapacity) + 2 + i) << i;
        EXPECT_TRUE(outcomes[i].committed) << i;
    }
    // After shutdown the callback runs before record_then returns, so outcomes grows at once.
    sink.record_then(audit("after shutdown"), [&](std::expected<std::int64_t, StoreError> stored) {
        ASSERT_FALSE(stored.has_value());
        EXPECT_EQ(stored.error().detail, "store actor thread is no longer running");
        outcomes.push_back({});
    });
    EXPECT_EQ(outcomes.size(), static_cast<std::size_t>(kAwaited) + 1);  // answered here and now
}

TEST_F(BatchedActor, ABatchHoldsTheWriteLockSoAnotherWriterCannotFailItsRows) {
    // When the batch's first row runs, another connection tries to take the write lock and, if it
    // gets it, keeps it for 300 ms. A batch that holds the lock from its start keeps it out; a batch
    // that only read so far would have its rows refused at once (SQLITE_BUSY, no busy wait).
    std::optional<Connection> other;
    std::thread release;
    std::atomic<bool> other_got_the_lock{false};
    // The other connection is opened only on the first run of "row 0", so a second run of that row
    // cannot open another.
    auto client = start_blocked([&](Connection& conn, StoreOp& op) -> StoreResult {
        if (auto* r = std::get_if<op::RecordAudit>(&op); r && r->record.subject == "row 0" && !other) {
            other.emplace(open());
            EXPECT_TRUE(other->execute_batch("PRAGMA busy_timeout=0").has_value());
            // With busy_timeout at 0, BEGIN IMMEDIATE fails at once if the actor's batch already
            // holds the write lock.
            if (other->execute_batch("BEGIN IMMEDIATE")) {
                other_got_the_lock = true;
                release = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    (void)other->execute_batch("ROLLBACK");
                });
            }
        }
        return run_store_function(conn, op);
    });
    Answers answers;
    for (int i = 0; i < 5; ++i)
        client.call_async(op::RecordAudit{audit("row " + std::to_string(i))}, answers.slot());
    gate_.open();
    ASSERT_TRUE(client.shutdown().has_value());
    // release runs only if the other connection got the lock, which the test expects not to
    // happen.
    if (release.joinable()) release.join();

    EXPECT_FALSE(other_got_the_lock.load());
    auto& all = answers.all();
    ASSERT_EQ(all.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(id_of(all[i]), i + 2) << "row " << i;
    EXPECT_EQ(stored_subjects(),
              (std::vector<std::string>{"blocker", "row 0", "row 1", "row 2", "row 3", "row 4"}));
}

// Within one batch, a row failing validation, a row failing a SQLite constraint and a row whose
// function throws each get their own error, while the four good rows take ids 2 to 5 in one
// commit.
TEST_F(BatchedActor, FailingRowsInsideABatchGetTheirOwnErrorsAndLeaveTheOthersStored) {
    auto client = start_blocked([](Connection& conn, StoreOp& op) -> StoreResult {
        if (auto* r = std::get_if<op::RecordAudit>(&op)) {
            if (r->record.subject == "constraint") {
                // Half-done work before the failure: rolled back with the row alone.
                EXPECT_TRUE(record_audit(conn, audit("partial")).has_value());
                // audit_id 1 is the blocker's, already committed, so this insert fails with a
                // UNIQUE error after "partial" was written; "partial" is then undone with its row.
                auto duplicate = conn.execute_batch(
                    "INSERT INTO audit_records (audit_id, timestamp, action, subject, decision) "
                    "VALUES (1, 'x', 'a', 's', 'info')");
                if (!duplicate) return std::unexpected(StoreError::sqlite(duplicate.error().message));
            }
            if (r->record.subject == "panic") throw std::runtime_error("disk on fire");
        }
        return run_store_function(conn, op);
    });
    struct Row {
        NewAuditRecord record;
        std::int64_t id;    // -1: refused
        std::string error;  // the display text of a refused row
    };
    const NewAuditRecord bad_decision = refused_row("bad decision");
    const Row rows[] = {
        {audit("a"), 2, ""},
        {bad_decision, -1, "invalid stored payload: audit decision 'maybe' is not in the closed set"},
        {audit("b"), 3, ""},
        {audit("constraint"), -1, "sqlite error: UNIQUE constraint failed: audit_records.audit_id"},
        {audit("c"), 4, ""},
        {audit("panic"), -1, "store unavailable: store operation panicked: disk on fire"},
        {audit("d"), 5, ""},
    };
    Answers answers;
    for (const auto& row : rows) client.call_async(op::RecordAudit{row.record}, answers.slot());
    ::testing::internal::CaptureStderr();
    gate_.open();
    ASSERT_TRUE(client.shutdown().has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "cinderwickd: store op panicked, store actor survived: disk on fire\n");

    auto& all = answers.all();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& subject = rows[i].record.subject;
        ASSERT_TRUE(all[i].has_value()) << subject;
        EXPECT_EQ(id_of(all[i]), rows[i].id) << subject;
        if (rows[i].id < 0) {
            ASSERT_FALSE(all[i]->has_value()) << subject;
            EXPECT_EQ(all[i]->error().display(), rows[i].error) << subject;
        }
    }
    EXPECT_EQ(counter_->commits(), 2);  // the blocker, then the batch
    EXPECT_EQ(stored_subjects(), (std::vector<std::string>{"blocker", "a", "b", "c", "d"}));
}

// Rows posted after a queued shutdown are still drained, all 50 in one transaction: two commits
// with the blocker's, ids 2 to 51 in posting order.
TEST_F(BatchedActor, ShutdownDrainsRowsQueuedBehindItAsOneBatch) {
    auto client = start_blocked();
    std::thread stopper([&] { EXPECT_TRUE(client.shutdown().has_value()); });
    EXPECT_TRUE(wait_until([&] { return client.queued_operations() == 1; }));
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(client.post(op::RecordAudit{audit(std::to_string(i))}).has_value());
    // The shutdown and the 50 rows behind it.
    EXPECT_EQ(client.queued_operations(), 51u);
    gate_.open();
    stopper.join();

    EXPECT_EQ(counter_->commits(), 2);
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 51u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(rows[i + 1].subject, std::to_string(i));
        EXPECT_EQ(rows[i + 1].audit_id, i + 2);
    }
}

// When the batch's commit is refused, each row is written again in its own transaction: the
// blocker's commit, the refused one and three single commits make 5, and the answers still carry
// ids 2 to 4.
TEST_F(BatchedActor, RowsOfABatchThatDidNotCommitAreWrittenAgainAlone) {
    auto client = start_blocked();
    counter_->refuse_commit(2);  // the blocker commits first, then the batch
    Answers answers;
    for (const char* subject : {"a", "b", "c"})
        client.call_async(op::RecordAudit{audit(subject)}, answers.slot());
    gate_.open();
    ASSERT_TRUE(client.shutdown().has_value());

    auto& all = answers.all();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(id_of(all[i]), i + 2);
    EXPECT_EQ(counter_->commits(), 5);  // the refused batch, then each row alone
    EXPECT_EQ(stored_subjects(), (std::vector<std::string>{"blocker", "a", "b", "c"}));
}

// A store function that rolls back the shared transaction and fails must not take the earlier rows
// with it: a and b keep ids 2 and 3, and c is stored as 4.
TEST_F(BatchedActor, ARowThatEndsTheTransactionCostsTheRowsBeforeItNothing) {
    auto client = start_blocked([](Connection& conn, StoreOp& op) -> StoreResult {
        if (auto* r = std::get_if<op::RecordAudit>(&op); r && r->record.subject == "rollback") {
            (void)conn.execute_batch("ROLLBACK");  // as SQLite itself does on some errors
            return std::unexpected(StoreError::sqlite("gave up"));
        }
        return run_store_function(conn, op);
    });
    Answers answers;
    for (const char* subject : {"a", "b", "rollback", "c"}) {
        client.call_async(op::RecordAudit{audit(subject)}, answers.slot());
    }
    gate_.open();
    ASSERT_TRUE(client.shutdown().has_value());

    auto& all = answers.all();
    EXPECT_EQ(id_of(all[0]), 2);
    EXPECT_EQ(id_of(all[1]), 3);
    ASSERT_TRUE(all[2].has_value() && !all[2]->has_value());
    EXPECT_EQ(all[2]->error().display(), "sqlite error: gave up");
    EXPECT_EQ(id_of(all[3]), 4);
    EXPECT_EQ(stored_subjects(), (std::vector<std::string>{"blocker", "a", "b", "c"}));
}

// A RecordAuditBatch joins the surrounding transaction of single rows: its refused row is dropped
// alone and reported once, and d gets id 5 after a, b and c.
TEST_F(BatchedActor, RowsHandedOverTogetherJoinTheTransactionAndAFailingOneIsDroppedAlone) {
    auto client = start_blocked();
    hear_dropped(client);
    const NewAuditRecord refused = refused_row("refused");
    Answers answers;
    client.call_async(op::RecordAudit{audit("a")}, answers.slot());
    client.call_async(op::RecordAuditBatch{{audit("b"), refused, audit("c")}}, answers.slot());
    client.call_async(op::RecordAudit{audit("d")}, answers.slot());
    gate_.open();
    ASSERT_TRUE(client.shutdown().has_value());

    auto& all = answers.all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(id_of(all[0]), 2);
    ASSERT_TRUE(all[1].has_value() && all[1]->has_value());
    EXPECT_EQ(debug_text(**all[1]), "AuditBatch { stored: 2, dropped: 1 }");
    EXPECT_EQ(id_of(all[2]), 5);
    EXPECT_EQ(counter_->commits(), 2);  // the blocker, then the three messages together
    EXPECT_EQ(stored_subjects(), (std::vector<std::string>{"blocker", "a", "b", "c", "d"}));
    EXPECT_EQ(told_, (std::vector<std::pair<std::uint64_t, std::string>>{
                         {1, "invalid stored payload: audit decision 'maybe' is not in the closed set"}}));
}

// Rows handed over as one message are retried one by one after a refused commit, like single rows:
// 1 + 1 + 3 commits.
TEST_F(BatchedActor, RowsHandedOverTogetherWhoseTransactionDidNotCommitAreWrittenAgainAlone) {
    auto client = start_blocked();
    counter_->refuse_commit(2);  // the blocker commits first, then the batch
    ASSERT_TRUE(client.post(op::RecordAuditBatch{{audit("a"), audit("b"), audit("c")}}).has_value());
    gate_.open();
    ASSERT_TRUE(client.shutdown().has_value());

    EXPECT_EQ(counter_->commits(), 5);  // the refused batch, then each row alone
    EXPECT_EQ(stored_subjects(), (std::vector<std::string>{"blocker", "a", "b", "c"}));
}

TEST_F(BatchedActor, RowsNobodyWaitsForQueuedOneBehindAnotherAreWrittenTogetherAndLoseNothing) {
    // Reads' rows handed over without a waiter, one behind another, go to the database in one call; an
    // awaited message keeps its own, and so does what comes after it. A row refused among the joined ones is
    // dropped alone and counted as before.
    std::vector<std::size_t> calls;  // the rows of each batch the store function ran
    // Records the size of each batch the store function sees; the three posted batches merge into
    // one call of 6, the awaited one runs alone with 2, and the two after it merge into 4.
    auto client = start_blocked([&](Connection& conn, StoreOp& op) {
        if (auto* rows = std::get_if<op::RecordAuditBatch>(&op)) calls.push_back(rows->records.size());
        return run_store_function(conn, op);
    });
    hear_dropped(client);
    const NewAuditRecord refused = refused_row("refused");
    Answers answers;
    ASSERT_TRUE(client.post(op::RecordAuditBatch{{audit("a"), audit("b")}}).has_value());
    ASSERT_TRUE(client.post(op::RecordAuditBatch{{refused, audit("c")}}).has_value());
    ASSERT_TRUE(client.post(op::RecordAuditBatch{{audit("d"), audit("e")}}).has_value());
    client.call_async(op::RecordAuditBatch{{audit("f"), audit("g")}}, answers.slot());
    ASSERT_TRUE(client.post(op::RecordAuditBatch{{audit("h"), audit("i")}}).has_value());
    ASSERT_TRUE(client.post(op::RecordAuditBatch{{audit("j"), audit("k")}}).has_value());
    gate_.open();
    ASSERT_TRUE(client.shutdown().has_value());

    EXPECT_EQ(calls, (std::vector<std::size_t>{6, 2, 4}));
    ASSERT_EQ(answers.all().size(), 1u);
    ASSERT_TRUE(answers.all()[0].has_value() && answers.all()[0]->has_value());
    EXPECT_EQ(debug_text(**answers.all()[0]), "AuditBatch { stored: 2, dropped: 0 }");
    EXPECT_EQ(stored_subjects(),
              (std::vector<std::string>{"blocker", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}));
    EXPECT_EQ(counter_->commits(), 2);  // the blocker, then every message together
    EXPECT_EQ(told_, (std::vector<std::pair<std::uint64_t, std::string>>{
                         {1, "invalid stored payload: audit decision 'maybe' is not in the closed set"}}));
}

/// The rows `subject` names in a stored row: "p<probe> <read> <row>".
struct Named {
    int probe, read, row;
};
Named named(const std::string& subject) {
    Named n{};
    // sscanf must fill all three fields; a subject of another form fails the expectation and
    // leaves the rest 0.
    EXPECT_EQ(std::sscanf(subject.c_str(), "p%d %d %d", &n.probe, &n.read, &n.row), 3) << subject;
    return n;
}

TEST_F(BatchedActor, ReadsOfTwoProbesHandedOverFastKeepEveryRowInOrderAndAStopRightAfterWritesThemAll) {
    // The actor is not held: the reads' rows arrive while it writes, wait for each other, and the stop
    // comes as soon as the last read is handed over, by a shutdown or by the last handle going.
    constexpr int kReads = 60;
    // Read sizes cycle through these five by read index, so 60 reads make 12 cycles of 185 rows
    // per probe.
    const int sizes[] = {1, 3, 64, 100, 17};  // several rows to a statement, and what is left over
    // Each pass uses its own directory; in the second pass the end of the client's scope is the
    // stop, so the handle's destructor must see every row written.
    for (const bool by_shutdown : {true, false}) {
        SCOPED_TRACE(by_shutdown ? "shutdown" : "last handle gone");
        TempDir dir;
        {
            auto conn = open_database(dir.db());
            ASSERT_TRUE(conn.has_value());
            // Started without a store function, so the actor runs its own.
            auto client = StoreClient::start(std::move(*conn));
            ASSERT_TRUE(client.has_value());
            std::vector<std::thread> probes;
            for (int probe = 0; probe < 2; ++probe) {
                probes.emplace_back([&, probe] {
                    PersistentAudit sink(*client);
                    for (int read = 0; read < kReads; ++read) {
                        std::vector<NewAuditRecord> rows;
                        for (int row = 0; row < sizes[read % std::size(sizes)]; ++row)
                            rows.push_back(audit(fmt::format("p{} {} {}", probe, read, row)));
                        // Hands a read's rows over as one message, from both probe threads at
                        // once, while the actor runs freely.
                        EXPECT_TRUE(sink.submit_all(std::move(rows)).has_value());
                    }
                });
            }
            for (auto& probe : probes) probe.join();
            if (by_shutdown) {
                ASSERT_TRUE(client->shutdown().has_value());
            }
        }
        auto conn = open_database(dir.db());
        ASSERT_TRUE(conn.has_value());
        const auto rows = audit_since(*conn, AuditQuery{0, {}, {}, AUDIT_SINCE_MAX_LIMIT}).value();
        int expected = 0;
        for (int read = 0; read < kReads; ++read) expected += 2 * sizes[read % std::size(sizes)];
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(expected));
        // Each probe's rows come in the order handed over, and a read's rows follow each other.
        Named last[2] = {{0, 0, -1}, {1, 0, -1}};
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Named n = named(rows[i].subject);
            ASSERT_TRUE(n.probe == 0 || n.probe == 1) << rows[i].subject;
            Named& before = last[n.probe];
            // A row is accepted if it is the next row of the same read, or row 0 of the next read
            // right after the previous read's last row.
            const bool next_row = n.read == before.read && n.row == before.row + 1;
            const bool next_read = n.read == before.read + 1 && n.row == 0 &&
                                   before.row + 1 == sizes[before.read % std::size(sizes)];
            EXPECT_TRUE(next_row || next_read) << rows[i].subject << " after row " << before.row;
            // Any row after a read's first must follow a row of the same probe, so the probes
            // never interleave inside a read.
            if (n.row > 0 && i > 0) {
                EXPECT_EQ(named(rows[i - 1].subject).probe, n.probe) << rows[i].subject;
            }
            before = n;
        }
    }
}

/// A database that refuses, with RAISE(`GetParam()`), each row whose subject is "boom".
class RefusingDatabase : public BatchedActor, public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusingDatabase, RowsItRefusesAmongManyToAStatementCostTheOtherRowsNothing) {
    {
        auto conn = open();
        // The trigger exists before the actor starts, with RAISE's action taken from the
        // parameter; each action ends the failing insert differently, and the other 97 rows must
        // be kept in every case.
        ASSERT_TRUE(conn.execute_batch(
            fmt::format("CREATE TRIGGER refuse_boom BEFORE INSERT ON audit_records WHEN NEW.subject = 'boom' "
                        "BEGIN SELECT RAISE({}, 'boom refused'); END;",
                        GetParam())));
    }
    auto client = start_blocked();
    hear_dropped(client);
    std::vector<NewAuditRecord> read;
    std::vector<std::string> expected = {"blocker", "before", "before too"};
    for (int i = 0; i < 100; ++i) {
        // Puts a refused row at the first, a middle and the last place of the 100-row read.
        const bool boom = i == 0 || i == 37 || i == 99;
        read.push_back(audit(boom ? "boom" : "row " + std::to_string(i)));
        if (!boom) expected.push_back(read.back().subject);
    }
    expected.push_back("after");
    Answers answers;
    // These two rows go ahead of the 100-row read as their own message, so refusals in the read
    // must not undo them.
    client.call_async(op::RecordAuditBatch{{audit("before"), audit("before too")}}, answers.slot());
    client.call_async(op::RecordAuditBatch{read}, answers.slot());
    client.call_async(op::RecordAudit{audit("after")}, answers.slot());
    gate_.open();
    ASSERT_TRUE(client.shutdown().has_value());

    auto& all = answers.all();
    ASSERT_EQ(all.size(), 3u);
    ASSERT_TRUE(all[1].has_value() && all[1]->has_value());
    EXPECT_EQ(debug_text(**all[1]), "AuditBatch { stored: 97, dropped: 3 }");
    EXPECT_EQ(stored_subjects(), expected);
    // All three refusals come in one report that carries the trigger's message.
    ASSERT_EQ(told_.size(), 1u);
    EXPECT_EQ(told_[0].first, 3u);
    EXPECT_NE(told_[0].second.find("boom refused"), std::string::npos) << told_[0].second;
}

// ABORT undoes the statement alone; FAIL keeps the rows of the statement before the refused one (written
// again, they would be stored twice); ROLLBACK ends the whole transaction.
INSTANTIATE_TEST_SUITE_P(StatementOrTransaction, RefusingDatabase,
                         ::testing::Values("ABORT", "FAIL", "ROLLBACK"));

}  // namespace
}  // namespace cw::store
