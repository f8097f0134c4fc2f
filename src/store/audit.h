#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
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

/// A row to write, its texts borrowed: the fields of `NewAuditRecord`, with the same rules.
struct AuditRowView {
    std::string_view action;
    std::string_view subject;
    std::string_view decision;
    std::optional<std::string_view> profile;
    std::optional<std::string_view> reason;
    std::optional<std::string_view> actor;
    std::optional<std::string_view> metadata_json;

    static AuditRowView of(const NewAuditRecord& record);
};

/// Rows to write together, in order, with all their texts in one buffer: a row adds no allocation of its
/// own, and a text equal to one of the two latest of its field is kept once. One message carries a read's
/// rows to the store this way, so that neither the thread that makes them nor the store's pays for a block
/// of memory per row.
class AuditRows {
  public:
    AuditRows() = default;
    AuditRows(std::initializer_list<NewAuditRecord> rows);
    AuditRows(const std::vector<NewAuditRecord>& rows);  // NOLINT: rows made as records convert freely
    AuditRows(const AuditRows&) = default;
    AuditRows& operator=(const AuditRows&) = default;
    /// The rows moved from are left empty, ready for more.
    AuditRows(AuditRows&& other) noexcept { *this = std::move(other); }
    AuditRows& operator=(AuditRows&& other) noexcept;

    void reserve(std::size_t rows) { rows_.reserve(rows); }
    /// Copies the row's texts in. Throws `std::length_error` once the texts would pass 4 GiB.
    void add(const AuditRowView& row);
    void add(const NewAuditRecord& record) { add(AuditRowView::of(record)); }
    /// Adds `more`'s rows after these, in their order.
    void append(const AuditRows& more);

    std::size_t size() const noexcept { return rows_.size(); }
    bool empty() const noexcept { return rows_.empty(); }
    /// The row at `index`; its texts live as long as these rows, unchanged.
    AuditRowView operator[](std::size_t index) const;
    NewAuditRecord record(std::size_t index) const;

  private:
    static constexpr int kFields = 7;
    struct Text {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
    };
    struct Row {
        Text field[kFields];
        std::uint8_t present = 0;  ///< one bit a field: the optional ones may be absent
    };
    Text put(int field, std::string_view text);
    std::string_view text(const Text& at) const { return std::string_view(text_).substr(at.offset, at.size); }

    std::string text_;
    std::vector<Row> rows_;
    std::array<std::array<Text, 2>, kFields> recent_{};  ///< the two latest distinct texts of each field
    std::array<std::uint8_t, kFields> recent_count_{};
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
std::expected<AuditBatchOutcome, StoreError> record_audit_batch(Connection& conn, const AuditRows& rows);
std::expected<std::vector<AuditRow>, StoreError> audit_since(Connection& conn, const AuditQuery& query);
std::expected<std::uint64_t, StoreError> audit_count(Connection& conn);

}  // namespace cw::store
