#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "store/error.h"
#include "store/sqlite.h"

namespace cw::store {

inline constexpr std::size_t MAX_AUDIT_SUBJECT_BYTES = 1024;
inline constexpr std::size_t MAX_AUDIT_METADATA_BYTES = 4096;
inline constexpr std::size_t AUDIT_REASON_MAX_BYTES = 1024;
inline constexpr std::uint64_t AUDIT_SINCE_DEFAULT_LIMIT = 200;
inline constexpr std::uint64_t AUDIT_SINCE_MAX_LIMIT = 10000;

/// The closed set of decision words, compared exactly.
inline constexpr std::string_view AUDIT_DECISIONS[] = {"allow", "deny", "info", "error", "allow_with_audit"};

/// The input of one audit write. `decision` must be one of `AUDIT_DECISIONS`, `action` non-empty,
/// `subject` and `metadata_json` within their limits; a longer `reason` is cut, not refused.
struct NewAuditRecord {
    std::string action;
    std::string subject;
    std::string decision;
    std::optional<std::string> profile;
    std::optional<std::string> reason;
    std::optional<std::string> actor;
    std::optional<std::string> metadata_json;

    std::string debug_text() const;
    friend bool operator==(const NewAuditRecord&, const NewAuditRecord&) = default;
};

/// One stored audit row as read back.
struct AuditRow {
    std::int64_t audit_id = 0;
    core::Timestamp timestamp;
    std::string action;
    std::string subject;
    std::string decision;
    std::optional<std::string> profile;
    std::optional<std::string> reason;
    std::optional<std::string> actor;
    std::optional<std::string> metadata_json;

    std::string debug_text() const;
    friend bool operator==(const AuditRow&, const AuditRow&) = default;
};

/// A cursor read: rows with `audit_id` above `cursor`, equal to the filters where given, at most `limit`
/// (absent 200, 0 counts as 1, at most 10000), ascending.
struct AuditQuery {
    std::uint64_t cursor = 0;
    std::optional<std::string> action_filter;
    std::optional<std::string> decision_filter;
    std::optional<std::uint64_t> limit;

    std::string debug_text() const;
    friend bool operator==(const AuditQuery&, const AuditQuery&) = default;
};

/// What became of the rows of one batch: how many were stored, how many could not be, and why the last
/// of those was not.
struct AuditBatchOutcome {
    std::uint64_t stored = 0;
    std::uint64_t dropped = 0;
    std::optional<StoreError> last_failure;
};

/// Applies migration V0003 (`audit_records` and its indexes) once.
std::expected<void, StoreError> ensure_audit_schema(Connection& conn);
/// Validates and inserts one row; returns its id.
std::expected<std::int64_t, StoreError> record_audit(Connection& conn, const NewAuditRecord& record);
/// Each row validated and inserted as `record_audit` does, in order, with one schema check for all: a row
/// that fails leaves nothing behind and the others go on. Opens no transaction of its own (the caller's
/// holds the rows together), and stops at a failure that ended the caller's transaction: the rows
/// before it went with it.
std::expected<AuditBatchOutcome, StoreError> record_audit_batch(Connection& conn,
                                                                const std::vector<NewAuditRecord>& rows);
std::expected<std::vector<AuditRow>, StoreError> audit_since(Connection& conn, const AuditQuery& query);
std::expected<std::uint64_t, StoreError> audit_count(Connection& conn);

}  // namespace cw::store
