#include "store/audit.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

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

/// `record_audit` once the schema is known to be there.
std::expected<std::int64_t, StoreError> insert_audit_row(Connection& conn, const NewAuditRecord& record) {
    if (std::find(std::begin(AUDIT_DECISIONS), std::end(AUDIT_DECISIONS), record.decision) ==
        std::end(AUDIT_DECISIONS)) {
        return std::unexpected(StoreError::invalid_payload(
            fmt::format("audit decision '{}' is not in the closed set", record.decision)));
    }
    if (record.action.empty()) {
        return std::unexpected(StoreError::invalid_payload("audit action must not be empty"));
    }
    if (record.subject.size() > MAX_AUDIT_SUBJECT_BYTES) {
        return std::unexpected(StoreError::invalid_payload(
            fmt::format("audit subject exceeds MAX_AUDIT_SUBJECT_BYTES={}", MAX_AUDIT_SUBJECT_BYTES)));
    }
    if (record.metadata_json && record.metadata_json->size() > MAX_AUDIT_METADATA_BYTES) {
        return std::unexpected(StoreError::invalid_payload(
            fmt::format("audit metadata exceeds MAX_AUDIT_METADATA_BYTES={}", MAX_AUDIT_METADATA_BYTES)));
    }
    std::optional<std::string_view> reason;
    if (record.reason) reason = platform::truncate_at_char_boundary(*record.reason, AUDIT_REASON_MAX_BYTES);
    auto now = store_timestamp();
    if (!now) return std::unexpected(now.error());

    auto insert = conn.prepare_cached(kInsertAudit);
    if (!insert) return std::unexpected(StoreError::sqlite(insert.error()));
    auto bound = insert->bind_all(*now, record.action, record.subject, record.decision, record.profile);
    if (bound) bound = reason ? insert->bind(6, *reason) : insert->bind_null(6);
    if (bound) bound = insert->bind(7, record.actor);
    if (bound) bound = insert->bind(8, record.metadata_json);
    if (!bound) return std::unexpected(StoreError::sqlite(bound.error()));
    if (auto r = insert->run(); !r) return std::unexpected(StoreError::sqlite(r.error()));
    return std::max<std::int64_t>(conn.last_insert_rowid(), 0);
}

}  // namespace

std::expected<std::int64_t, StoreError> record_audit(Connection& conn, const NewAuditRecord& record) {
    if (auto r = ensure_audit_schema(conn); !r) return std::unexpected(r.error());
    return insert_audit_row(conn, record);
}

std::expected<AuditBatchOutcome, StoreError> record_audit_batch(Connection& conn,
                                                                const std::vector<NewAuditRecord>& rows) {
    if (auto r = ensure_audit_schema(conn); !r) return std::unexpected(r.error());
    const bool in_transaction = conn.in_transaction();
    AuditBatchOutcome outcome;
    for (const NewAuditRecord& row : rows) {
        auto id = insert_audit_row(conn, row);
        if (id) {
            ++outcome.stored;
            continue;
        }
        // A failing statement is undone alone; some failures (a full disk) end the whole transaction.
        ++outcome.dropped;
        outcome.last_failure = std::move(id.error());
        if (in_transaction && !conn.in_transaction()) break;
    }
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
