/*
 * Checks that audit commits made through a connection from open_database are complete in the file
 * for a separate plain SQLite connection as soon as the commit returns. The small helpers build
 * numbered rows, commit them in one transaction and read one value back. The three tests cover
 * these cases: commits of many sizes with the log truncated between rounds; a log whose header and
 * first frames another connection wrote; and a process killed after its commits or inside its next
 * transaction.
 */
#include "store/store_vfs.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "store/audit.h"
#include "store/database.h"
#include "support/temp_dir.h"

namespace cw::store {
namespace {

using test_support::TempDir;

/// `rows` rows of about `bytes` each, numbered from `first` in their subjects.
std::vector<NewAuditRecord> rows_of(int first, int rows, std::size_t bytes) {
    // Row i gets the subject "row i" and metadata of exactly `bytes` copies of one letter, chosen
    // by i % 26. For example, i = 27 gives 'b'. The tests later check the metadata length against
    // `bytes`.
    std::vector<NewAuditRecord> out;
    for (int i = first; i < first + rows; ++i) {
        out.push_back(NewAuditRecord{"bucket_append", "row " + std::to_string(i), "info", std::nullopt,
                                     std::nullopt, "router",
                                     std::string(bytes, static_cast<char>('a' + i % 26))});
    }
    return out;
}

/// Writes the rows in one transaction of the store's connection.
void commit_rows(Connection& conn, const std::vector<NewAuditRecord>& rows) {
    // A failed ASSERT here returns only from this helper, so the calling test goes on with the
    // failure recorded.
    auto tx = Transaction::begin(conn, "BEGIN IMMEDIATE");
    ASSERT_TRUE(tx.has_value()) << tx.error().message;
    auto outcome = record_audit_batch(conn, rows);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_EQ(outcome->stored, rows.size());
    ASSERT_TRUE(tx->commit().has_value());
}

// Returns the first column of the first row as text, or "?" if preparing fails or no row comes
// back. A failed query then shows up as a mismatch.
std::string scalar(Connection& conn, const std::string& sql) {
    auto statement = conn.prepare(sql);
    if (!statement || !statement->step().value_or(false)) return "?";
    return statement->column_text(0);
}

/// A connection through SQLite's own file layer, which gathers nothing.
Connection plain_connection(const std::filesystem::path& db) {
    auto conn = Connection::open(db.string(), kOpenFlags);
    EXPECT_TRUE(conn.has_value());
    // On a failed open this yields a default Connection, and the EXPECT above has already marked
    // the test failed.
    return conn ? std::move(*conn) : Connection();
}

TEST(StoreVfs, EveryCommitIsWholeInTheFileForOtherConnectionsOnceItReturnsWhateverItsSize) {
    ASSERT_NE(store_vfs(), nullptr);
    TempDir dir;
    auto opened = open_database(dir.db());
    ASSERT_TRUE(opened.has_value());
    Connection& conn = *opened;
    Connection reader = plain_connection(dir.db());
    struct Case {
        int rows;
        std::size_t bytes;
    };
    // One frame, a few, more than one write of SQLite's layer takes (128 KiB), and more than is gathered.
    const Case cases[] = {{1, 10}, {40, 100}, {200, 1000}, {1500, 1000}, {3, 3000}, {900, 4000}};
    // Subjects continue across commits, so the newest row is always "row total-1". For example,
    // {1,10} stores "row 0" and brings total to 1. Then {40,100} stores rows 1 to 40, and total
    // becomes 41.
    int total = 0;
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << "round " << round << ", " << c.rows << " rows of " << c.bytes);
            commit_rows(conn, rows_of(total, c.rows, c.bytes));
            total += c.rows;
            EXPECT_EQ(scalar(reader, "SELECT COUNT(*) FROM audit_records"), std::to_string(total));
            EXPECT_EQ(scalar(reader, "SELECT subject FROM audit_records ORDER BY audit_id DESC LIMIT 1"),
                      "row " + std::to_string(total - 1));
            EXPECT_EQ(
                scalar(reader,
                       "SELECT length(metadata_json) FROM audit_records ORDER BY audit_id DESC LIMIT 1"),
                std::to_string(c.bytes));
        }
        // Copied back into the database, and the log started over by the next write.
        ASSERT_EQ(scalar(conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "0");
        EXPECT_EQ(scalar(reader, "SELECT COUNT(*) FROM audit_records"), std::to_string(total));
    }
    EXPECT_EQ(scalar(reader, "PRAGMA integrity_check"), "ok");
}

TEST(StoreVfs, CommitsAppendedToALogAnotherConnectionBeganAreWholeForIt) {
    // The log's header and first frames are another connection's; the store's connection learns the frame
    // size from the file and gathers what it appends after them.
    TempDir dir;
    { ASSERT_TRUE(open_database(dir.db()).has_value()); }
    Connection other = plain_connection(dir.db());
    // The plain connection finds WAL mode already recorded in the file.
    ASSERT_EQ(scalar(other, "PRAGMA journal_mode"), "wal");
    auto opened = open_database(dir.db());
    ASSERT_TRUE(opened.has_value());
    Connection& conn = *opened;
    int total = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Truncating in round 2 makes the other connection's next insert start a fresh log, so the
        // store's connection appends after a header it did not write.
        if (round == 2) {
            ASSERT_EQ(scalar(other, "PRAGMA wal_checkpoint(TRUNCATE)"), "0");
        }
        ASSERT_TRUE(
            other
                .execute_batch("INSERT INTO audit_records (timestamp, action, subject, decision, actor, "
                               "metadata_json) VALUES ('2026-01-01T00:00:00Z', 'bucket_append', 'other', "
                               "'info', 'router', '{}')")
                .has_value());
        // The other connection's row takes one place in the numbering, so rows_of starts after it.
        // In round 0 this gives rows 1 to 60 and a total of 61.
        ++total;
        commit_rows(conn, rows_of(total, 60, 700));
        total += 60;
        EXPECT_EQ(scalar(other, "SELECT COUNT(*) FROM audit_records"), std::to_string(total));
        EXPECT_EQ(scalar(other, "SELECT subject FROM audit_records ORDER BY audit_id DESC LIMIT 1"),
                  "row " + std::to_string(total - 1));
    }
    EXPECT_EQ(scalar(other, "PRAGMA integrity_check"), "ok");
}

TEST(StoreVfs, AProcessKilledAfterItsCommitsKeepsThemAndLosesOnlyTheTransactionUnderWay) {
    for (const bool in_transaction : {false, true}) {
        SCOPED_TRACE(in_transaction ? "killed inside a transaction" : "killed right after a commit");
        TempDir dir;
        { ASSERT_TRUE(open_database(dir.db()).has_value()); }
        // The child writes each running total into the pipe, and the parent reads them from the
        // other end.
        int told[2];
        ASSERT_EQ(::pipe(told), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            // Commits transactions of several sizes and tells each once its commit returned; then dies
            // with the last one's frames just written, or inside the next transaction, without closing.
            ::close(told[0]);
            auto conn = open_database(dir.db());
            // Exit codes 2 to 6 mark which step failed, and any of them fails the SIGKILL check in
            // the parent.
            if (!conn) ::_exit(2);
            int total = 0;
            // These sizes sum to 5 + 300 + 1200 + 2 + 700 = 2207, the count the parent expects.
            for (const int rows : {5, 300, 1200, 2, 700}) {
                auto tx = Transaction::begin(*conn, "BEGIN IMMEDIATE");
                if (!tx || !record_audit_batch(*conn, rows_of(total, rows, 500)) || !tx->commit()) ::_exit(3);
                total += rows;
                // The total is sent only after commit returned, so every value the parent reads is
                // already committed.
                if (::write(told[1], &total, sizeof total) != sizeof total) ::_exit(4);
            }
            if (in_transaction) {
                auto tx = Transaction::begin(*conn, "BEGIN IMMEDIATE");
                // These 2000 rows are never committed, so none of them may appear after the kill.
                if (!tx || !record_audit_batch(*conn, rows_of(total, 2000, 500))) ::_exit(5);
                (void)tx.value();
                ::kill(::getpid(), SIGKILL);
            }
            ::kill(::getpid(), SIGKILL);
            ::_exit(6);
        }
        ASSERT_GT(child, 0);
        ::close(told[1]);
        int committed = 0;
        // Reading stops at end of file once the child dies, and only the last total is kept.
        for (int value = 0; ::read(told[0], &value, sizeof value) == sizeof value;) committed = value;
        ::close(told[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Confirms the child died from SIGKILL, without closing its connection.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ(committed, 2207);

        // A fresh plain connection reads whatever the killed child left in the database and its
        // log.
        Connection reader = plain_connection(dir.db());
        EXPECT_EQ(scalar(reader, "SELECT COUNT(*) FROM audit_records"), std::to_string(committed));
        EXPECT_EQ(scalar(reader, "SELECT subject FROM audit_records ORDER BY audit_id DESC LIMIT 1"),
                  "row " + std::to_string(committed - 1));
        EXPECT_EQ(scalar(reader, "PRAGMA integrity_check"), "ok");
    }
}

}  // namespace
}  // namespace cw::store
