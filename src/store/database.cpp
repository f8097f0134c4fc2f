#include "store/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "platform/file_open.h"
#include "platform/private_dir.h"
#include "platform/utf8.h"
#include "store/audit.h"
#include "store/lock_wait.h"
#include "store/registry_schema.h"
#include "store/store_vfs.h"
#include "store/timestamp.h"

namespace cw::store {

const std::string_view kMigrationV0001 = R"sql(
CREATE TABLE IF NOT EXISTS buckets (
    bucket_id TEXT NOT NULL PRIMARY KEY,
    created_at TEXT NOT NULL,
    head_seq INTEGER NOT NULL DEFAULT 0,
    tail_seq INTEGER NOT NULL DEFAULT 0,
    dropped_count INTEGER NOT NULL DEFAULT 0,
    max_events INTEGER NOT NULL,
    ttl_secs INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS events (
    bucket_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    event_id TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    severity_rank INTEGER NOT NULL,
    severity TEXT NOT NULL,
    kind TEXT NOT NULL,
    summary TEXT NOT NULL,
    rule_id TEXT,
    rule_version INTEGER,
    captures TEXT NOT NULL,
    source TEXT NOT NULL,
    pointer TEXT,
    pointer_unavailable_reason TEXT,
    tags TEXT,
    count INTEGER NOT NULL DEFAULT 1,
    first_seen TEXT,
    last_seen TEXT,
    suppressed INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (bucket_id, seq),
    FOREIGN KEY (bucket_id) REFERENCES buckets(bucket_id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_events_event_id ON events(event_id);
CREATE INDEX IF NOT EXISTS idx_events_bucket_timestamp ON events(bucket_id, timestamp);
CREATE VIRTUAL TABLE IF NOT EXISTS events_fts USING fts5(
    summary, kind, captures_text,
    content='events', content_rowid='rowid',
    tokenize='unicode61 remove_diacritics 2'
);
CREATE TRIGGER IF NOT EXISTS events_ai AFTER INSERT ON events BEGIN
    INSERT INTO events_fts (rowid, summary, kind, captures_text)
    VALUES (new.rowid, new.summary, new.kind, new.captures);
END;
CREATE TRIGGER IF NOT EXISTS events_ad AFTER DELETE ON events BEGIN
    INSERT INTO events_fts (events_fts, rowid, summary, kind, captures_text)
    VALUES ('delete', old.rowid, old.summary, old.kind, old.captures);
END;
CREATE TRIGGER IF NOT EXISTS events_au AFTER UPDATE ON events BEGIN
    INSERT INTO events_fts (events_fts, rowid, summary, kind, captures_text)
    VALUES ('delete', old.rowid, old.summary, old.kind, old.captures);
    INSERT INTO events_fts (rowid, summary, kind, captures_text)
    VALUES (new.rowid, new.summary, new.kind, new.captures);
END;
)sql";

const std::string_view kMigrationV0005 = R"sql(
DROP TRIGGER IF EXISTS events_ai;
DROP TRIGGER IF EXISTS events_ad;
DROP TRIGGER IF EXISTS events_au;
DROP TABLE IF EXISTS events_fts;
)sql";

namespace {

// The database and its log hold every command's argv: they live in a directory nobody else can write
// to, and are readable by us alone whatever the umask. SQLite gives its -wal and -shm files the database
// file's mode, so creating that file 0600 first covers new ones; older ones left wider are narrowed.
std::expected<void, StoreError> prepare_private_files(const std::filesystem::path& db_path) {
    const std::filesystem::path parent = db_path.parent_path();
    const std::string dir = parent.empty() ? std::string(".") : parent.string();
    auto verified = platform::verify_private_dir(dir, ::geteuid(), platform::DirAccess::OthersMayRead);
    if (!verified) {
        return std::unexpected(StoreError::sqlite(
            fmt::format("database directory is not private: {}", verified.error().display())));
    }
    const std::string name = db_path.filename().string();
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const int create = *suffix == '\0' ? O_CREAT : 0;
        auto file =
            platform::openat_cloexec(verified->get(), name + suffix, O_RDWR | O_NOFOLLOW | create, 0600);
        if (!file) {
            if (!create && file.error().code == ENOENT) continue;
            return std::unexpected(StoreError::sqlite(fmt::format("cannot open {}{}: {}",
                                                                  platform::to_utf8_lossy(db_path.native()),
                                                                  suffix, file.error().display())));
        }
        struct stat info {};
        if (::fstat(file->get(), &info) != 0 ||
            ((info.st_mode & 0077) != 0 && ::fchmod(file->get(), 0600) != 0)) {
            return std::unexpected(StoreError::sqlite(
                fmt::format("cannot make {}{} private: {}", platform::to_utf8_lossy(db_path.native()), suffix,
                            platform::OsError::last().display())));
        }
    }
    return {};
}

}  // namespace

std::expected<Connection, StoreError> open_database(const std::filesystem::path& db_path,
                                                    const std::filesystem::path& mountinfo_path) {
    if (auto checked = check_db_path(db_path, mountinfo_path); !checked)
        return std::unexpected(checked.error());

    const std::string& path = db_path.native();
    if (!platform::is_valid_utf8(path) || path.find('\0') != std::string::npos) {
        return std::unexpected(StoreError::sqlite(fmt::format(
            "database path is not valid Unicode text without NUL: {}", platform::to_utf8_lossy(path))));
    }
    // With URI names allowed, a relative path that happens to begin with "file:" would be read as a URI
    // whose query (mode=memory, vfs=...) changes where the store lives; "./" keeps it a plain file name.
    if (auto prepared = prepare_private_files(db_path); !prepared) return std::unexpected(prepared.error());
    const std::string name = path.starts_with("file:") ? "./" + path : path;
    auto opened = Connection::open(name, kOpenFlags, store_vfs());
    if (!opened) return std::unexpected(StoreError::sqlite(opened.error().message));
    Connection conn = std::move(*opened);

    if (auto r = apply_pragmas(conn); !r) return std::unexpected(r.error());
    if (auto r = migrate_event_store(conn); !r) return std::unexpected(r.error());
    if (auto r = ensure_audit_schema(conn); !r) return std::unexpected(r.error());
    if (auto r = ensure_registry_schema(conn); !r) return std::unexpected(r.error());
    return conn;
}

std::expected<void, StoreError> apply_pragmas(Connection& conn) {
    // The busy handler first: switching a new file to WAL takes a lock that another opener may hold.
    if (auto r = conn.execute_batch("PRAGMA busy_timeout=5000;"); !r) {
        return std::unexpected(StoreError::sqlite(r.error().message));
    }
    // The switch to WAL holds the file's read lock while it asks for the exclusive one, so when two
    // openers of a new file meet there SQLite answers busy at once instead of calling the busy
    // handler (it would wait on a reader that waits on it). The switch is tried again, briefly
    // spaced, within the same five seconds the busy handler would wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
    for (;;) {
        auto mode = conn.prepare("PRAGMA journal_mode=WAL");
        if (!mode) return std::unexpected(StoreError::sqlite(mode.error().message));
        // The mode in force is read and not checked: a file that stays in another mode still opens.
        auto row = mode->step();
        if (row) break;
        if ((row.error().code & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(StoreError::sqlite(row.error().message));
        }
        mode = Statement();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (auto r =
            conn.execute_batch("PRAGMA synchronous=NORMAL;PRAGMA foreign_keys=ON;PRAGMA busy_timeout=5000;");
        !r) {
        return std::unexpected(StoreError::sqlite(r.error().message));
    }
    // A statement that writes several rows keeps what it would undo on failure in memory, not in a file of
    // its own under the temporary directory.
    if (auto r = conn.execute_batch("PRAGMA temp_store=MEMORY;"); !r) {
        return std::unexpected(StoreError::sqlite(r.error().message));
    }
    // A WAL that grew while a reader held it back is cut back when SQLite starts it over.
    if (auto r = conn.execute_batch(fmt::format("PRAGMA journal_size_limit={};", kJournalSizeLimit)); !r) {
        return std::unexpected(StoreError::sqlite(r.error().message));
    }
    return {};
}

std::expected<void, StoreError> migrate_event_store(Connection& conn) {
    if (auto r = conn.execute_batch(kCreateSchemaMigrations); !r) {
        return std::unexpected(StoreError::sqlite(r.error().message));
    }
    if (auto r = apply_migration(conn, 1, kMigrationV0001); !r) return r;
    return apply_migration(conn, 5, kMigrationV0005);
}

namespace {

bool migration_applied(Connection& conn, std::uint32_t number) {
    // The number is ours, never outside input; a failing count means "not applied".
    auto count =
        conn.prepare_cached(fmt::format("SELECT COUNT(*) FROM schema_migrations WHERE version = {}", number));
    if (!count) return false;
    auto row = count->step();
    return row && *row && count->column_int64(0) != 0;
}

}  // namespace

std::expected<void, StoreError> apply_migration(Connection& conn, std::uint32_t number,
                                                std::string_view batch) {
    // A migration seen applied stays so (its row is never taken back): asked of the database once per
    // connection, not at every operation that needs its tables.
    const std::uint64_t mark = number < 64 ? std::uint64_t{1} << number : 0;
    if (conn.schema_marks() & mark) return {};
    if (migration_applied(conn, number)) {
        // Seen inside a transaction of ours, it could be undone with it; remembered only when committed.
        if (!conn.in_transaction()) conn.schema_marks() |= mark;
        return {};
    }

    // IMMEDIATE: the write lock is awaited (busy handler) before the check that decides, so another
    // process opening the same file at the same time applies each migration once, and this one finds
    // it applied instead of applying it again.
    auto tx = Transaction::begin(conn, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(StoreError::sqlite(tx.error().message));
    if (migration_applied(conn, number)) return {};
    if (auto r = conn.execute_batch(batch); !r)
        return std::unexpected(StoreError::migration(r.error().message));
    auto now = store_timestamp();
    if (!now) return std::unexpected(now.error());
    auto insert = conn.prepare(
        fmt::format("INSERT INTO schema_migrations (version, applied_at) VALUES ({}, ?1)", number));
    if (!insert) return std::unexpected(StoreError::sqlite(insert.error().message));
    if (auto r = insert->bind(1, *now); !r) return std::unexpected(StoreError::sqlite(r.error().message));
    if (auto r = insert->run(); !r) return std::unexpected(StoreError::sqlite(r.error().message));
    insert = Statement();
    if (auto r = tx->commit(); !r) return std::unexpected(StoreError::sqlite(r.error().message));
    return {};
}

std::expected<void, StoreError> wal_checkpoint(Connection& conn) {
    auto stmt = conn.prepare("PRAGMA wal_checkpoint(FULL);");
    if (!stmt) return std::unexpected(StoreError::sqlite(stmt.error().message));
    auto row = stmt->step();
    if (!row) return std::unexpected(StoreError::sqlite(row.error().message));
    if (!*row) return std::unexpected(StoreError::sqlite("wal_checkpoint returned no row"));
    return {};
}

}  // namespace cw::store
