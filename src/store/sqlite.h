#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace cw::store {

/// An error of the SQLite layer: the result code and the connection's own message for it.
struct SqliteError {
    int code = 0;
    std::string message;
    const std::string& display() const { return message; }
};

template <typename T>
using SqliteResult = std::expected<T, SqliteError>;

class Connection;

/// Settles SQLite's process-wide configuration; called before anything else here uses SQLite (opening a
/// connection does it).
void configure_sqlite();

/// One prepared statement. Every value from outside reaches SQL only through the bind calls; the
/// statement text itself is always a constant of the store. Move-only; a statement taken from the
/// connection's cache goes back to it (reset, bindings cleared) when destroyed.
class Statement {
  public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as in the statement text (?1, ?2 ...).
    SqliteResult<void> bind(int index, std::int64_t value);
    SqliteResult<void> bind(int index, std::string_view value);
    SqliteResult<void> bind(int index, const std::optional<std::string>& value);
    SqliteResult<void> bind_null(int index);
    /// Binds the text without a copy: it must stay alive and unchanged until the statement is reset.
    SqliteResult<void> bind_borrowed(int index, std::string_view value);
    SqliteResult<void> bind_borrowed(int index, const std::optional<std::string>& value);
    SqliteResult<void> bind_borrowed(int index, const std::string& value) {
        return bind_borrowed(index, std::string_view(value));
    }
    /// A text handed to `bind_borrowed_texts`; `data` null stands for none.
    struct BorrowedText {
        const char* data = nullptr;
        std::size_t size = 0;
        BorrowedText() = default;
        BorrowedText(std::string_view text) : data(text.data() ? text.data() : ""), size(text.size()) {}
        BorrowedText(const std::string& text) : data(text.data()), size(text.size()) {}
        BorrowedText(const std::optional<std::string_view>& text)
            : BorrowedText(text ? BorrowedText(*text) : BorrowedText()) {}
    };
    /// Binds `count` texts without a copy (as `bind_borrowed`) to the parameters from `first` on, in
    /// order, with one call for all of them. A text that is none leaves its parameter unbound, which reads
    /// NULL only while nothing was bound to it since the statement came from `prepare` or the cache.
    SqliteResult<void> bind_borrowed_texts(int first, const BorrowedText* texts, int count);
    SqliteResult<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    SqliteResult<void> bind(int index, const std::string& value) {
        return bind(index, std::string_view(value));
    }
    SqliteResult<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    SqliteResult<void> bind(int index, std::uint32_t value) {
        return bind(index, static_cast<std::int64_t>(value));
    }

    /// Binds the arguments to ?1, ?2 ... in order.
    template <typename... Args>
    SqliteResult<void> bind_all(const Args&... args) {
        int index = 0;
        SqliteResult<void> result;
        ((result = result ? bind(++index, args) : result), ...);
        return result;
    }

    /// Runs to the next row: true when a row is there, false when the statement is done.
    SqliteResult<bool> step();
    /// Runs a statement that returns no rows (or whose rows are not read) to its end.
    SqliteResult<void> run();
    void reset();

    int column_count() const;
    bool column_is_null(int index) const;
    bool column_is_text(int index) const;
    std::int64_t column_int64(int index) const;
    /// The column as text; NULL reads as the empty text.
    std::string column_text(int index) const;
    /// NULL reads as absent.
    std::optional<std::string> column_optional_text(int index) const;

    bool valid() const { return stmt_ != nullptr; }

  private:
    friend class Connection;
    struct CacheEntry {
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
    };
    Statement(sqlite3_stmt* stmt, CacheEntry* entry) : stmt_(stmt), entry_(entry) {}
    SqliteError error(int code) const;
    void release();
    /// `copy`: the engine keeps its own copy of the text; otherwise it reads the caller's.
    SqliteResult<void> bind_text(int index, std::string_view value, bool copy);

    sqlite3_stmt* stmt_ = nullptr;
    CacheEntry* entry_ = nullptr;  // null: owned, finalized on destruction
};

/// One SQLite connection. Not thread-safe: it is used by one thread at a time (the store actor).
class Connection {
  public:
    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    static SqliteResult<Connection> open(const std::string& path, int flags, const char* vfs = nullptr);

    /// Runs a batch of statements in order.
    SqliteResult<void> execute_batch(std::string_view sql);
    SqliteResult<Statement> prepare(std::string_view sql);
    /// A statement kept prepared across calls, for the statements every operation runs.
    SqliteResult<Statement> prepare_cached(const std::string& sql);

    std::int64_t last_insert_rowid() const;
    std::int64_t changes() const;
    bool in_transaction() const;
    SqliteError last_error(int code) const;
    sqlite3* handle() const { return db_; }
    void close();

    /// Bits its owner sets for schema steps it found done on this connection (a committed migration
    /// stays applied), so that it need not ask the database again.
    std::uint64_t& schema_marks() { return schema_marks_; }

  private:
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, Statement::CacheEntry> cache_;
    std::uint64_t schema_marks_ = 0;
};

/// Transaction guard: begun explicitly, committed explicitly; left uncommitted (an error return, or an
/// exception passing through) it rolls back, and a failing rollback is ignored.
class Transaction {
  public:
    static SqliteResult<Transaction> begin(Connection& conn, std::string_view begin_sql = "BEGIN DEFERRED");
    Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    SqliteResult<void> commit();

  private:
    explicit Transaction(Connection* conn) : conn_(conn) {}
    Connection* conn_;
};

}  // namespace cw::store
