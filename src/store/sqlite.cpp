/*
 * Wraps SQLite's C interface in move-only owners. A Connection holds the database handle and a
 * cache of prepared statements keyed by their SQL text. A Statement binds parameters, steps
 * through rows and reads columns. A Transaction begins through that cache and rolls back in its
 * destructor unless commit succeeded. A Statement taken from the cache points at its cache entry
 * and, when released, goes back to it instead of being finalized, so it must be released before
 * the Connection closes. Failures come back as SqliteError values holding the result code and the
 * connection's message.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace cw::store {

namespace {

SqliteError error_of(sqlite3* db, int code) {
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return SqliteError{code, message ? message : sqlite3_errstr(code)};
}

}  // namespace

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), entry_(std::exchange(other.entry_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // Releasing first returns the old statement to the cache or finalizes it; overwriting
        // without this would leave a cache entry marked in use for good.
        release();
        stmt_ = std::exchange(other.stmt_, nullptr);
        entry_ = std::exchange(other.entry_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    release();
}

void Statement::release() {
    if (!stmt_) return;
    if (entry_) {
        // A cached statement is reset and its bindings cleared, so the next prepare_cached caller
        // starts with no pending row and every parameter reading NULL; the Connection keeps
        // ownership of the handle.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        entry_->in_use = false;
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    entry_ = nullptr;
}

SqliteError Statement::error(int code) const {
    return error_of(sqlite3_db_handle(stmt_), code);
}

SqliteResult<void> Statement::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
    return {};
}

SqliteResult<void> Statement::bind_text(int index, std::string_view value, bool copy) {
    // With SQLITE_STATIC the engine reads the caller's buffer in place until the statement is
    // reset or rebound, which is the lifetime rule the borrowed variants state.
    int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                 copy ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
    return {};
}

SqliteResult<void> Statement::bind(int index, std::string_view value) {
    return bind_text(index, value, true);
}

SqliteResult<void> Statement::bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

SqliteResult<void> Statement::bind_borrowed(int index, std::string_view value) {
    return bind_text(index, value, false);
}

SqliteResult<void> Statement::bind_borrowed(int index, const std::optional<std::string>& value) {
    return value ? bind_borrowed(index, std::string_view(*value)) : bind_null(index);
}

SqliteResult<void> Statement::bind_borrowed_texts(int first, const BorrowedText* texts, int count) {
    for (int i = 0; i < count; ++i) {
        // Skipping leaves the parameter's previous binding in place, which reads NULL only after a
        // clear.
        if (texts[i].data == nullptr) continue;
        const int rc =
            sqlite3_bind_text64(stmt_, first + i, texts[i].data, texts[i].size, SQLITE_STATIC, SQLITE_UTF8);
        if (rc != SQLITE_OK) return std::unexpected(error(rc));
    }
    return {};
}

SqliteResult<void> Statement::bind_null(int index) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
    return {};
}

SqliteResult<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The message is read before the reset, which leaves the statement ready to be stepped again
    // from the start.
    SqliteError err = error(rc);
    sqlite3_reset(stmt_);
    return std::unexpected(std::move(err));
}

// Rows are stepped over and dropped: a statement yielding three rows steps four times, the fourth
// returning SQLITE_DONE.
SqliteResult<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

bool Statement::column_is_null(int index) const {
    return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

bool Statement::column_is_text(int index) const {
    return sqlite3_column_type(stmt_, index) == SQLITE_TEXT;
}

std::int64_t Statement::column_int64(int index) const {
    return sqlite3_column_int64(stmt_, index);
}

std::string Statement::column_text(int index) const {
    const unsigned char* text = sqlite3_column_text(stmt_, index);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::optional<std::string> Statement::column_optional_text(int index) const {
    if (column_is_null(index)) return std::nullopt;
    return column_text(index);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      schema_marks_(std::exchange(other.schema_marks_, 0)) {
    // The moved-from map is emptied explicitly so the other Connection's destructor finalizes none
    // of the statements now owned here.
    other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
        other.cache_.clear();
        schema_marks_ = std::exchange(other.schema_marks_, 0);
    }
    return *this;
}

Connection::~Connection() {
    close();
}

void Connection::close() {
    // Every cached handle is finalized here, so no Statement borrowed from the cache may still be
    // alive.
    for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
    cache_.clear();
    schema_marks_ = 0;
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void configure_sqlite() {
    // Before SQLite's first use in the process: no count of the memory it holds (nothing here asks for
    // it), which would take a process-wide mutex around every allocation and free it makes. Refused,
    // harmlessly, once SQLite has started.
    static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)configured;
}

SqliteResult<Connection> Connection::open(const std::string& path, int flags, const char* vfs) {
    configure_sqlite();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
    if (rc != SQLITE_OK) {
        // A failed open can still allocate a handle; its message is taken first, then the handle
        // is closed.
        SqliteError err = error_of(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(err));
    }
    // Extended codes mean callers compare the primary code by masking, as in code & 0xff against
    // SQLITE_BUSY.
    sqlite3_extended_result_codes(db, 1);
    Connection conn;
    conn.db_ = db;
    return conn;
}

SqliteResult<void> Connection::execute_batch(std::string_view sql) {
    // sqlite3_exec needs a NUL-terminated text; batches are constants of the store.
    std::string text(sql);
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    return {};
}

SqliteResult<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // Passing the size lets a view that is not NUL-terminated be compiled; only its first
    // statement is prepared.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(error_of(db_, rc));
    }
    return Statement(stmt, nullptr);
}

SqliteResult<Statement> Connection::prepare_cached(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
        auto fresh = prepare(sql);
        if (!fresh) return fresh;
        // Nulling the fresh Statement's pointer moves the handle into the cache, so the
        // temporary's destructor does not finalize it.
        it = cache_.emplace(sql, Statement::CacheEntry{std::exchange(fresh->stmt_, nullptr), false}).first;
    }
    // A second live use of the same SQL gets its own uncached statement, finalized on destruction,
    // so two Statements never share one handle; map node addresses stay stable as other entries
    // are added.
    if (it->second.in_use) return prepare(sql);
    it->second.in_use = true;
    return Statement(it->second.stmt, &it->second);
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

std::int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}

bool Connection::in_transaction() const {
    // Autocommit off means an explicit transaction is open; with no handle the answer is false.
    return db_ && sqlite3_get_autocommit(db_) == 0;
}

SqliteError Connection::last_error(int code) const {
    return error_of(db_, code);
}

SqliteResult<Transaction> Transaction::begin(Connection& conn, std::string_view begin_sql) {
    auto begin = conn.prepare_cached(std::string(begin_sql));
    if (!begin) return std::unexpected(begin.error());
    if (auto begun = begin->run(); !begun) return std::unexpected(begun.error());
    return Transaction(&conn);
}

Transaction::~Transaction() {
    // Nothing is done once committed or moved from, or when an error already ended SQLite's
    // transaction.
    if (conn_ && conn_->in_transaction()) {
        (void)conn_->execute_batch("ROLLBACK");
    }
}

SqliteResult<void> Transaction::commit() {
    static const std::string kCommit = "COMMIT";
    auto commit = conn_->prepare_cached(kCommit);
    if (!commit) return std::unexpected(commit.error());
    auto done = commit->run();
    // On failure conn_ stays set, so if COMMIT failed with the transaction still open, the
    // destructor rolls it back.
    if (done) conn_ = nullptr;
    return done;
}

}  // namespace cw::store
