/*
 * Turns each StoreError kind into its user-facing text and into a debug form of variant name plus
 * quoted detail.
 */
#include "store/error.h"

#include <fmt/format.h>

#include "core/debug_text.h"
#include "json/describe.h"
#include "store/sqlite.h"

namespace cw::store {

// Only the SQLite layer's message is kept, as the detail of a Sqlite error.
StoreError StoreError::sqlite(const SqliteError& error) {
    return sqlite(error.message);
}

std::string StoreError::display() const {
    // Every kind but DbOn9pMount puts a label before the detail; DbOn9pMount places its detail,
    // the path, inside a sentence that says where to move the database.
    switch (kind) {
        case Kind::Sqlite:
            return fmt::format("sqlite error: {}", detail);
        case Kind::Migration:
            return fmt::format("migration error: {}", detail);
        case Kind::Json:
            return fmt::format("json error: {}", detail);
        case Kind::TimeFormat:
            return fmt::format("time format error: {}", detail);
        case Kind::TimeParse:
            return fmt::format("time parse error: {}", detail);
        case Kind::DbOn9pMount:
            return fmt::format(
                "DB path '{}' resolves to a 9P (drvfs) mount on WSL2 which does not support SQLite WAL "
                "safely. "
                "Place the DB on a native Linux filesystem.",
                detail);
        case Kind::MountInfoRead:
            return fmt::format("could not read /proc/self/mountinfo: {}", detail);
        case Kind::InvalidStoredPayload:
            return fmt::format("invalid stored payload: {}", detail);
        case Kind::StoreUnavailable:
            return fmt::format("store unavailable: {}", detail);
    }
    // Reached only for a kind value outside the enumerators, which shows the bare detail.
    return detail;
}

const char* kind_name(StoreError::Kind kind) {
    switch (kind) {
        case StoreError::Kind::Sqlite:
            return "Sqlite";
        case StoreError::Kind::Migration:
            return "Migration";
        case StoreError::Kind::Json:
            return "Json";
        case StoreError::Kind::TimeFormat:
            return "TimeFormat";
        case StoreError::Kind::TimeParse:
            return "TimeParse";
        case StoreError::Kind::DbOn9pMount:
            return "DbOn9pMount";
        case StoreError::Kind::MountInfoRead:
            return "MountInfoRead";
        case StoreError::Kind::InvalidStoredPayload:
            return "InvalidStoredPayload";
        case StoreError::Kind::StoreUnavailable:
            return "StoreUnavailable";
    }
    // Same fallback as display: a value outside the enumerators is named "?".
    return "?";
}

std::string StoreError::debug_text() const {
    // The detail is quoted by the json library's debug_quote and set in parentheses after the kind
    // name.
    return fmt::format("{}({})", kind_name(kind), json::debug_quote(detail));
}

}  // namespace cw::store
