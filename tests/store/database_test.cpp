#include "store/database.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "store/audit.h"
#include "store/registry_schema.h"
#include "store/timestamp.h"
#include "support/temp_dir.h"

namespace cw::store {
namespace {

using test_support::TempDir;

// One schema_migrations row. Defaulted equality lets two whole lists be compared, applied_at
// included.
struct MigrationRow {
    std::int64_t version;
    std::string applied_at;
    friend bool operator==(const MigrationRow&, const MigrationRow&) = default;
};

// Rows come ordered by version, not by the time they were applied; a false or failed step ends the
// loop.
std::vector<MigrationRow> migration_rows(Connection& conn) {
    auto stmt = conn.prepare("SELECT version, applied_at FROM schema_migrations ORDER BY version");
    EXPECT_TRUE(stmt.has_value());
    std::vector<MigrationRow> rows;
    while (stmt->step().value_or(false)) rows.push_back({stmt->column_int64(0), stmt->column_text(1)});
    return rows;
}

// True only when exactly one schema object of any kind, such as a table, index, view or trigger,
// bears the name.
bool schema_has(Connection& conn, std::string_view name) {
    auto stmt = conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = ?1");
    EXPECT_TRUE(stmt->bind(1, name).has_value());
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->column_int64(0) == 1;
}

std::string single_text(Connection& conn, const std::string& sql) {
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    EXPECT_TRUE(stmt->step().value_or(false)) << sql;
    return stmt->column_text(0);
}

TEST(OpenDatabase, NewFileMigratesInTheOrder15324AndDropsTheEventIndex) {
    TempDir dir;
    auto conn = open_database(dir.db());
    ASSERT_TRUE(conn.has_value()) << conn.error().display();

    auto rows = migration_rows(*conn);
    ASSERT_EQ(rows.size(), 5u);
    // Rows come back by version; the times show the order in which they were applied.
    std::map<std::int64_t, std::string> applied;
    for (const auto& row : rows) applied[row.version] = row.applied_at;
    // The versions in the order they must have been applied. Each one's time must be no earlier
    // than the time of the one before it.
    const std::int64_t order[] = {1, 5, 3, 2, 4};
    for (std::size_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(applied.contains(order[i]));
        EXPECT_TRUE(applied[order[i]].ends_with("Z")) << applied[order[i]];
        if (i > 0) {
            // Compared as times: trimmed fractions of different lengths do not compare as text.
            EXPECT_LE(parse_store_time(applied[order[i - 1]]).value(),
                      parse_store_time(applied[order[i]]).value())
                << order[i];
        }
    }
    // Objects the finished schema must hold. The second loop lists events_fts and its companion
    // names, which must all be gone.
    for (auto name :
         {"buckets", "events", "idx_events_event_id", "idx_events_bucket_timestamp", "audit_records", "rules",
          "rule_versions", "rule_tags", "rule_activations", "rule_search", "idx_rule_activations_scope"}) {
        EXPECT_TRUE(schema_has(*conn, name)) << name;
    }
    for (auto name : {"events_fts", "events_ai", "events_ad", "events_au"}) {
        EXPECT_FALSE(schema_has(*conn, name)) << name;
    }
    // SQLite reports synchronous NORMAL as 1 and gives the busy timeout in milliseconds, so a
    // connection waits up to five seconds on another's lock.
    EXPECT_EQ(single_text(*conn, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(single_text(*conn, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(single_text(*conn, "PRAGMA synchronous"), "1");
    EXPECT_EQ(single_text(*conn, "PRAGMA busy_timeout"), "5000");
}

TEST(OpenDatabase, OpenersRacingOnANewFileAllSucceedAndMigrateOnce) {
    // Daemons started at the same instant open the same new database: each waits for the others'
    // locks and finds the migrations they applied, instead of failing ("database is locked", a
    // duplicate migration row, a column added twice).
    for (int round = 0; round < 10; ++round) {
        TempDir dir;
        constexpr int kOpeners = 4;
        std::atomic<int> ready{0};
        std::vector<std::string> errors(kOpeners);
        std::vector<std::thread> openers;
        for (int i = 0; i < kOpeners; ++i) {
            openers.emplace_back([&, i] {
                // Each thread counts itself in and spins until all four have, so the opens start
                // as close together as possible.
                ++ready;
                while (ready.load() < kOpeners) std::this_thread::yield();
                auto conn = open_database(dir.db());
                // An empty string means success. Errors are kept per opener and checked only after
                // every thread has joined.
                if (!conn) errors[i] = conn.error().display();
            });
        }
        for (auto& opener : openers) opener.join();
        for (int i = 0; i < kOpeners; ++i) EXPECT_EQ(errors[i], "") << "round " << round << ", opener " << i;
        // A later open still finds five rows, so each migration was recorded once, not once per
        // opener.
        auto conn = open_database(dir.db());
        ASSERT_TRUE(conn.has_value());
        EXPECT_EQ(migration_rows(*conn).size(), 5u);
    }
}

TEST(OpenDatabase, ReopeningChangesNothing) {
    TempDir dir;
    std::vector<MigrationRow> first;
    {
        auto conn = open_database(dir.db());
        ASSERT_TRUE(conn.has_value());
        first = migration_rows(*conn);
    }
    auto conn = open_database(dir.db());
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    // Equal rows, timestamps included, show that the second open applied nothing and rewrote
    // nothing.
    EXPECT_EQ(migration_rows(*conn), first);
}

TEST(OpenDatabase, OlderDatabaseLosesTheEventIndexAndGetsRow5) {
    TempDir dir;
    {
        auto opened = Connection::open(dir.db().string(), kOpenFlags);
        ASSERT_TRUE(opened.has_value());
        Connection& conn = *opened;
        ASSERT_TRUE(conn.execute_batch(kCreateSchemaMigrations).has_value());
        ASSERT_TRUE(apply_migration(conn, 1, kMigrationV0001).has_value());
        ASSERT_TRUE(ensure_audit_schema(conn).has_value());
        ASSERT_TRUE(apply_migration(conn, 2, kMigrationV0002).has_value());
        ASSERT_TRUE(apply_migration(conn, 4, kMigrationV0004).has_value());
        ASSERT_TRUE(schema_has(conn, "events_fts"));
        ASSERT_TRUE(schema_has(conn, "events_au"));
    }
    auto conn = open_database(dir.db());
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    for (auto name : {"events_fts", "events_ai", "events_ad", "events_au"}) {
        EXPECT_FALSE(schema_has(*conn, name)) << name;
    }
    // Opening completes it: five rows with 5 the highest, and the rule search table created.
    auto rows = migration_rows(*conn);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows.back().version, 5);
    EXPECT_TRUE(schema_has(*conn, "rule_search"));
}

TEST(ApplyMigration, FailingBatchRollsBackItsStatementsAndWritesNoRow) {
    TempDir dir;
    auto conn = open_database(dir.db());
    ASSERT_TRUE(conn.has_value());
    // Version 6 creates a table and then fails on a missing one, so both statements must be undone
    // together.
    auto failed =
        apply_migration(*conn, 6, "CREATE TABLE partial (x INTEGER); INSERT INTO missing VALUES (1);");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, StoreError::Kind::Migration);
    EXPECT_TRUE(failed.error().display().starts_with("migration error: no such table: missing"))
        << failed.error().display();
    EXPECT_FALSE(schema_has(*conn, "partial"));
    // The failed migration also ends the transaction it began, which leaves the connection usable.
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(migration_rows(*conn).size(), 5u);

    // Applied once, a number is never run again, whatever its batch.
    EXPECT_TRUE(apply_migration(*conn, 3, "THIS IS NOT SQL").has_value());
}

TEST(OpenDatabase, FailingMigrationEndsTheOpenAndKeepsTheEarlierOnes) {
    TempDir dir;
    {
        auto opened = Connection::open(dir.db().string(), kOpenFlags);
        ASSERT_TRUE(opened.has_value());
        // A view in the table's place: the table creation is skipped and its index cannot be built.
        ASSERT_TRUE(opened->execute_batch("CREATE VIEW audit_records AS SELECT 1 AS timestamp;").has_value());
    }
    auto conn = open_database(dir.db());
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().display().starts_with("migration error: ")) << conn.error().display();

    // Versions run in the order 1, 5, 3, 2, 4, so only the two that come before the failing step
    // are recorded. Nothing of the failing step stays, its index included.
    auto reopened = Connection::open(dir.db().string(), kOpenFlags);
    ASSERT_TRUE(reopened.has_value());
    auto rows = migration_rows(*reopened);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].version, 1);
    EXPECT_EQ(rows[1].version, 5);
    EXPECT_FALSE(schema_has(*reopened, "idx_audit_records_timestamp"));
}

TEST(OpenDatabase, PathThatIsNotUnicodeIsRefused) {
    TempDir dir;
    // The lone 0xFF byte makes the name invalid UTF-8. It is refused with a Sqlite error and no
    // file appears.
    auto conn = open_database(dir.path() / "bad\xff.db");
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().kind, StoreError::Kind::Sqlite);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "bad\xff.db"));
}

TEST(OpenDatabase, RelativePathLookingLikeAUriStaysAFileName) {
    TempDir dir;
    // The working directory is process-wide. It is restored only after the inner scope has closed
    // the connection.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        // Given as a relative name, this text must open an ordinary file, not be read as a URI
        // asking for an in-memory database.
        auto conn = open_database("file:store.db?mode=memory");
        EXPECT_TRUE(conn.has_value()) << conn.error().display();
    }
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "file:store.db?mode=memory"));
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Keeps the permission bits, setuid, setgid and sticky included, and drops the file-type bits.
    return info.st_mode & 07777;
}

TEST(OpenDatabase, DatabaseLogAndSharedMemoryAreOwnerOnlyWhateverTheUmask) {
    TempDir dir;
    // Under umask 022 new files get 0644, so any 0600 seen below must come from the database code
    // itself.
    const mode_t previous = ::umask(022);
    {
        std::ofstream(dir.path() / "cinderwick.db-wal");  // left 0644 by an earlier run
        auto conn = open_database(dir.db());
        ASSERT_TRUE(conn.has_value()) << conn.error().display();
        // Writing a row makes the -wal and -shm files exist before their modes are read. The log
        // file made beforehand must have been narrowed too.
        ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1);").has_value());
        for (const char* suffix : {"", "-wal", "-shm"}) {
            EXPECT_EQ(mode_of(dir.db().string() + suffix), 0600u) << suffix;
        }
    }
    ::umask(previous);
}

TEST(OpenDatabase, DirectoryOthersCanWriteToIsRefusedBeforeAnythingIsCreated) {
    TempDir dir;
    const auto shared = dir.path() / "shared";
    std::filesystem::create_directory(shared);
    ::chmod(shared.c_str(), 0775);
    // Mode 0775 lets the group write to the directory, and that alone is enough for a refusal.
    auto conn = open_database(shared / "cinderwick.db");
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().display(), "sqlite error: database directory is not private: " + shared.string() +
                                          " has mode 0775, which lets others write to it");
    EXPECT_FALSE(std::filesystem::exists(shared / "cinderwick.db"));

    // One that others may only list is used as it is; the files are still ours alone.
    const auto listed = dir.path() / "listed";
    std::filesystem::create_directory(listed);
    ::chmod(listed.c_str(), 0755);
    auto opened = open_database(listed / "cinderwick.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    // The accepted directory keeps its mode; only the database file is made 0600.
    EXPECT_EQ(mode_of(listed.string()), 0755u);
    EXPECT_EQ(mode_of((listed / "cinderwick.db").string()), 0600u);
}

TEST(WalCheckpoint, RunsOnAnOpenDatabase) {
    TempDir dir;
    auto conn = open_database(dir.db());
    ASSERT_TRUE(conn.has_value());
    EXPECT_TRUE(wal_checkpoint(*conn).has_value());
}

}  // namespace
}  // namespace cw::store
