#include "store/audit.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/debug_text.h"
#include "json/describe.h"
#include "platform/utf8.h"
#include "store/database.h"
#include "store/timestamp.h"

namespace cw::store {

namespace {

constexpr std::string_view kMigrationV0003 = R"sql(
CREATE TABLE IF NOT EXISTS audit_records (
    audit_id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT NOT NULL,
    action TEXT NOT NULL,
    subject TEXT NOT NULL,
    decision TEXT NOT NULL,
    profile TEXT,
    reason TEXT,
    actor TEXT,
    metadata_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_audit_records_timestamp ON audit_records(timestamp);
CREATE INDEX IF NOT EXISTS idx_audit_records_action ON audit_records(action);
CREATE INDEX IF NOT EXISTS idx_audit_records_decision ON audit_records(decision);
)sql";

const std::string kInsertAudit =
    "INSERT INTO audit_records (timestamp, action, subject, decision, profile, reason, actor, metadata_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

const std::string kSelectSince =
    "SELECT audit_id, timestamp, action, subject, decision, profile, reason, actor, metadata_json "
    "FROM audit_records WHERE audit_id > ?1 AND (?2 IS NULL OR action = ?2) AND (?3 IS NULL OR decision = "
    "?3) "
    "ORDER BY audit_id ASC LIMIT ?4";

}  // namespace

std::expected<void, StoreError> ensure_audit_schema(Connection& conn) {
    return apply_migration(conn, 3, kMigrationV0003);
}

namespace {

/// Why `record` may not be stored, if it may not.
std::optional<StoreError> refusal(const AuditRowView& record) {
    if (std::find(std::begin(AUDIT_DECISIONS), std::end(AUDIT_DECISIONS), record.decision) ==
        std::end(AUDIT_DECISIONS)) {
        return StoreError::invalid_payload(
            fmt::format("audit decision '{}' is not in the closed set", record.decision));
    }
    if (record.action.empty()) return StoreError::invalid_payload("audit action must not be empty");
    if (record.subject.size() > MAX_AUDIT_SUBJECT_BYTES) {
        return StoreError::invalid_payload(
            fmt::format("audit subject exceeds MAX_AUDIT_SUBJECT_BYTES={}", MAX_AUDIT_SUBJECT_BYTES));
    }
    if (record.metadata_json && record.metadata_json->size() > MAX_AUDIT_METADATA_BYTES) {
        return StoreError::invalid_payload(
            fmt::format("audit metadata exceeds MAX_AUDIT_METADATA_BYTES={}", MAX_AUDIT_METADATA_BYTES));
    }
    return std::nullopt;
}

constexpr int kAuditColumns = 8;

/// Binds `record`'s row, stamped `now`, to the parameters from `first` on, which must not have been bound
/// since the statement came from the cache (an absent field is left NULL); the texts are borrowed and must
/// outlive the statement's run.
SqliteResult<void> bind_row(Statement& insert, int first, std::string_view now, const AuditRowView& record) {
    Statement::BorrowedText texts[kAuditColumns] = {
        now, record.action, record.subject,      record.decision, record.profile,
        {},  record.actor,  record.metadata_json};
    if (record.reason) texts[5] = platform::truncate_at_char_boundary(*record.reason, AUDIT_REASON_MAX_BYTES);
    return insert.bind_borrowed_texts(first, texts, kAuditColumns);
}

/// `record_audit` once the schema is known to be there.
std::expected<std::int64_t, StoreError> insert_audit_row(Connection& conn, const AuditRowView& record) {
    if (auto refused = refusal(record)) return std::unexpected(std::move(*refused));
    auto now = store_timestamp();
    if (!now) return std::unexpected(now.error());

    auto insert = conn.prepare_cached(kInsertAudit);
    if (!insert) return std::unexpected(StoreError::sqlite(insert.error()));
    if (auto bound = bind_row(*insert, 1, *now, record); !bound)
        return std::unexpected(StoreError::sqlite(bound.error()));
    if (auto r = insert->run(); !r) return std::unexpected(StoreError::sqlite(r.error()));
    return std::max<std::int64_t>(conn.last_insert_rowid(), 0);
}

/// The most rows one INSERT of a batch carries. One statement per row would pay for a statement's start
/// and end (its cursors' first seeks from the roots of the table and its indexes, the table's id counter)
/// at every row: that costs about as much as a row. A batch is written in statements of `kRowsPerInsert`
/// rows, then one of the multiple of `kInsertStep` rows left, then one of the rest, so a message of any
/// size takes at most two statements beyond its full ones, from `kInsertSizes` prepared statements.
constexpr std::size_t kRowsPerInsert = 64;
constexpr std::size_t kInsertStep = 8;
constexpr std::size_t kInsertSizes = kInsertStep - 1 + kRowsPerInsert / kInsertStep;

/// The rows of the next statement when `left` rows are left to write.
std::size_t next_statement_rows(std::size_t left) {
    if (left >= kRowsPerInsert) return kRowsPerInsert;
    return left >= kInsertStep ? left / kInsertStep * kInsertStep : left;
}

/// Where the statement of `rows` rows is among the sizes: 1 to kInsertStep - 1 rows, then the multiples of
/// kInsertStep up to kRowsPerInsert.
std::size_t insert_index(std::size_t rows) {
    return rows < kInsertStep ? rows - 1 : kInsertStep - 2 + rows / kInsertStep;
}

/// The INSERT of `rows` rows (a size `next_statement_rows` gives), prepared once per connection.
///
/// OR FAIL: a row that fails keeps the rows before it in the statement instead of undoing them, so the
/// statement needs no undo of its own. A statement that may undo itself (ABORT, the default) and writes
/// more than one row keeps a copy of every page it changes, to undo them with; that copying was a tenth of
/// the store's work per row. A statement that fails tells how many of its rows it kept (`changes`): the
/// rest are written again one at a time. A trigger's RAISE(ABORT) still undoes the whole statement (it
/// then keeps its undo), and keeps no row.
const std::string& insert_of(std::size_t rows) {
    static const auto texts = [] {
        std::vector<std::string> out(kInsertSizes);
        for (std::size_t n = 1; n <= kRowsPerInsert; n += n < kInsertStep ? 1 : kInsertStep) {
            const std::size_t values = kInsertAudit.find("VALUES") + 7;
            std::string sql = "INSERT OR FAIL" + kInsertAudit.substr(6, values - 6);
            for (std::size_t row = 0; row < n; ++row) {
                sql += row ? ", (" : "(";
                for (int column = 0; column < kAuditColumns; ++column) sql += column ? ", ?" : "?";
                sql += ")";
            }
            out[insert_index(n)] = std::move(sql);
        }
        return out;
    }();
    return texts[insert_index(rows)];
}

}  // namespace

AuditRowView AuditRowView::of(const NewAuditRecord& record) {
    const auto optional = [](const std::optional<std::string>& text) {
        return text ? std::optional<std::string_view>(*text) : std::nullopt;
    };
    return AuditRowView{record.action,
                        record.subject,
                        record.decision,
                        optional(record.profile),
                        optional(record.reason),
                        optional(record.actor),
                        optional(record.metadata_json)};
}

namespace {

template <class Records>
void add_all(AuditRows& rows, const Records& records) {
    rows.reserve(records.size());
    for (const NewAuditRecord& record : records) rows.add(record);
}

}  // namespace

AuditRows::AuditRows(std::initializer_list<NewAuditRecord> rows) {
    add_all(*this, rows);
}

AuditRows::AuditRows(const std::vector<NewAuditRecord>& rows) {
    add_all(*this, rows);
}

AuditRows& AuditRows::operator=(AuditRows&& other) noexcept {
    if (this == &other) return *this;
    text_ = std::move(other.text_);
    rows_ = std::move(other.rows_);
    recent_ = other.recent_;
    recent_count_ = std::exchange(other.recent_count_, {});
    other.text_.clear();
    other.rows_.clear();
    return *this;
}

AuditRows::Text AuditRows::put(int field, std::string_view text) {
    auto& recent = recent_[field];
    for (int i = 0; i < recent_count_[field]; ++i) {
        if (this->text(recent[i]) == text) return recent[i];
    }
    if (text.size() > std::numeric_limits<std::uint32_t>::max() - text_.size())
        throw std::length_error("audit rows: texts past 4 GiB");
    const Text at{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(text.size())};
    text_.append(text);
    recent[1] = recent[0];
    recent[0] = at;
    recent_count_[field] = static_cast<std::uint8_t>(std::min(recent_count_[field] + 1, 2));
    return at;
}

void AuditRows::add(const AuditRowView& row) {
    const std::optional<std::string_view> fields[kFields] = {
        row.action, row.subject, row.decision, row.profile, row.reason, row.actor, row.metadata_json};
    Row stored;
    for (int field = 0; field < kFields; ++field) {
        if (!fields[field]) continue;
        stored.field[field] = put(field, *fields[field]);
        stored.present = static_cast<std::uint8_t>(stored.present | (1u << field));
    }
    rows_.push_back(stored);
}

void AuditRows::append(const AuditRows& more) {
    if (&more == this) {
        const AuditRows copy = more;
        return append(copy);
    }
    rows_.reserve(rows_.size() + more.size());
    for (std::size_t i = 0; i < more.size(); ++i) add(more[i]);
}

AuditRowView AuditRows::operator[](std::size_t index) const {
    const Row& row = rows_[index];
    const auto field = [&](int at) {
        return row.present & (1u << at) ? std::optional<std::string_view>(text(row.field[at])) : std::nullopt;
    };
    return AuditRowView{
        text(row.field[0]), text(row.field[1]), text(row.field[2]), field(3), field(4), field(5), field(6)};
}

NewAuditRecord AuditRows::record(std::size_t index) const {
    const AuditRowView row = (*this)[index];
    const auto copy = [](const std::optional<std::string_view>& text) {
        return text ? std::optional<std::string>(*text) : std::nullopt;
    };
    return NewAuditRecord{std::string(row.action), std::string(row.subject), std::string(row.decision),
                          copy(row.profile),       copy(row.reason),         copy(row.actor),
                          copy(row.metadata_json)};
}

std::expected<std::int64_t, StoreError> record_audit(Connection& conn, const NewAuditRecord& record) {
    if (auto r = ensure_audit_schema(conn); !r) return std::unexpected(r.error());
    return insert_audit_row(conn, AuditRowView::of(record));
}

std::expected<AuditBatchOutcome, StoreError> record_audit_batch(Connection& conn, const AuditRows& rows) {
    if (auto r = ensure_audit_schema(conn); !r) return std::unexpected(r.error());
    const bool in_transaction = conn.in_transaction();
    AuditBatchOutcome outcome;
    // Each row on its own; true when the caller's transaction ended with it.
    const auto insert_one = [&](const AuditRowView& row) {
        auto id = insert_audit_row(conn, row);
        if (id) {
            ++outcome.stored;
            return false;
        }
        // A failing statement is undone alone; some failures (a full disk) end the whole transaction.
        ++outcome.dropped;
        outcome.last_failure = std::move(id.error());
        return in_transaction && !conn.in_transaction();
    };
    if (!in_transaction) {
        // With no transaction to hold them, each row commits alone, as it always did.
        for (std::size_t i = 0; i < rows.size(); ++i) (void)insert_one(rows[i]);
        return outcome;
    }
    // Inside the caller's transaction: the rows that may be stored, in order, several to a statement. A
    // statement that fails keeps the rows before the one that failed (none, when a trigger's ABORT undid
    // it), and the rest of it are tried again one at a time, so that only a row that fails on its own is
    // dropped. The failure told is that of the last row dropped.
    std::vector<std::size_t> valid;
    valid.reserve(rows.size());
    std::size_t last_refused = 0;
    std::optional<StoreError> refused_failure;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (auto refused = refusal(rows[i])) {
            ++outcome.dropped;
            refused_failure = std::move(*refused);
            last_refused = i;
        } else {
            valid.push_back(i);
        }
    }
    std::optional<std::size_t> last_failed;  // the row whose failure `outcome.last_failure` holds
    // Each row stamped as its statement is bound, into room of its own.
    StoreStamper stamper;
    char stamp_text[kRowsPerInsert][StoreStamper::kMaxBytes];
    std::string_view stamps[kRowsPerInsert];
    for (std::size_t at = 0; at < valid.size();) {
        const std::size_t count = next_statement_rows(valid.size() - at);
        std::optional<StoreError> failure;
        std::size_t kept = 0;  // the rows a failed statement kept, the first ones of it
        for (std::size_t i = 0; i < count && !failure; ++i) {
            auto size = stamper.now(stamp_text[i]);
            if (size) {
                stamps[i] = std::string_view(stamp_text[i], *size);
            } else {
                failure = std::move(size.error());
            }
        }
        if (!failure) {
            auto insert = conn.prepare_cached(insert_of(count));
            if (!insert) {
                failure = StoreError::sqlite(insert.error());
            } else {
                SqliteResult<void> done;
                for (std::size_t i = 0; i < count && done; ++i)
                    done = bind_row(*insert, static_cast<int>(i) * kAuditColumns + 1, stamps[i],
                                    rows[valid[at + i]]);
                if (done) {
                    done = insert->run();
                    if (!done) kept = std::min<std::size_t>(std::max<std::int64_t>(conn.changes(), 0), count);
                }
                if (!done) failure = StoreError::sqlite(done.error());
            }
        }
        if (!failure) {
            outcome.stored += count;
            at += count;
            continue;
        }
        if (!conn.in_transaction()) {
            // The transaction ended, and the rows before these with it.
            outcome.dropped += count;
            outcome.last_failure = std::move(*failure);
            last_failed = valid[at];
            break;
        }
        outcome.stored += kept;
        bool ended = false;
        for (std::size_t i = kept; i < count && !ended; ++i) {
            const std::uint64_t dropped = outcome.dropped;
            ended = insert_one(rows[valid[at + i]]);
            if (outcome.dropped != dropped) last_failed = valid[at + i];
        }
        if (ended) break;
        at += count;
    }
    if (refused_failure && (!last_failed || last_refused > *last_failed))
        outcome.last_failure = std::move(refused_failure);
    return outcome;
}

std::expected<std::vector<AuditRow>, StoreError> audit_since(Connection& conn, const AuditQuery& query) {
    if (auto r = ensure_audit_schema(conn); !r) return std::unexpected(r.error());
    std::uint64_t limit = query.limit.value_or(AUDIT_SINCE_DEFAULT_LIMIT);
    limit = std::clamp<std::uint64_t>(limit, 1, AUDIT_SINCE_MAX_LIMIT);
    constexpr auto kMaxCursor = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto cursor = static_cast<std::int64_t>(std::min(query.cursor, kMaxCursor));

    auto select = conn.prepare_cached(kSelectSince);
    if (!select) return std::unexpected(StoreError::sqlite(select.error()));
    auto bound = select->bind_all(cursor, query.action_filter, query.decision_filter,
                                  static_cast<std::int64_t>(limit));
    if (!bound) return std::unexpected(StoreError::sqlite(bound.error()));

    std::vector<AuditRow> rows;
    rows.reserve(limit);
    for (;;) {
        auto has_row = select->step();
        if (!has_row) return std::unexpected(StoreError::sqlite(has_row.error()));
        if (!*has_row) break;
        AuditRow row;
        row.audit_id = std::max<std::int64_t>(select->column_int64(0), 0);
        auto time = parse_store_time(select->column_text(1));
        if (!time) return std::unexpected(time.error());
        row.timestamp = *time;
        row.action = select->column_text(2);
        row.subject = select->column_text(3);
        row.decision = select->column_text(4);
        row.profile = select->column_optional_text(5);
        row.reason = select->column_optional_text(6);
        row.actor = select->column_optional_text(7);
        row.metadata_json = select->column_optional_text(8);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::expected<std::uint64_t, StoreError> audit_count(Connection& conn) {
    if (auto r = ensure_audit_schema(conn); !r) return std::unexpected(r.error());
    auto count = conn.prepare_cached("SELECT COUNT(*) FROM audit_records");
    if (!count) return std::unexpected(StoreError::sqlite(count.error()));
    auto row = count->step();
    if (!row) return std::unexpected(StoreError::sqlite(row.error()));
    if (!*row) return 0;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(count->column_int64(0), 0));
}

std::string NewAuditRecord::debug_text() const {
    return fmt::format(
        "NewAuditRecord {{ action: {}, subject: {}, decision: {}, profile: {}, reason: {}, actor: {}, "
        "metadata_json: {} }}",
        json::debug_quote(action), json::debug_quote(subject), json::debug_quote(decision),
        core::debug_optional(profile), core::debug_optional(reason), core::debug_optional(actor),
        core::debug_optional(metadata_json));
}

std::string AuditRow::debug_text() const {
    auto time = timestamp.to_rfc3339();
    return fmt::format(
        "AuditRow {{ audit_id: {}, timestamp: {}, action: {}, subject: {}, decision: {}, profile: {}, "
        "reason: {}, actor: {}, metadata_json: {} }}",
        audit_id, time ? *time : std::string("?"), json::debug_quote(action), json::debug_quote(subject),
        json::debug_quote(decision), core::debug_optional(profile), core::debug_optional(reason),
        core::debug_optional(actor), core::debug_optional(metadata_json));
}

std::string AuditQuery::debug_text() const {
    return fmt::format("AuditQuery {{ cursor: {}, action_filter: {}, decision_filter: {}, limit: {} }}",
                       cursor, core::debug_optional(action_filter), core::debug_optional(decision_filter),
                       limit ? fmt::format("Some({})", *limit) : std::string("None"));
}

}  // namespace cw::store
