#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "store/db_path.h"
#include "store/error.h"
#include "store/sqlite.h"

namespace cw::store {

/// Open flags of the one read-write connection: read-write, create, URI names, no mutex of its own.
inline constexpr int kOpenFlags = 0x8046;

inline constexpr std::string_view kCreateSchemaMigrations =
    "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);";

/// Event tables, their indexes and their full-text mirror (the mirror is dropped again by V0005).
extern const std::string_view kMigrationV0001;
/// Drops the event full-text mirror and its triggers: nothing searches it, and it taxed every event write.
extern const std::string_view kMigrationV0005;

/// The open sequence: path check, open, pragmas, then the migrations in the order 1, 5, 3, 2, 4. On any
/// failure the connection is closed and the step's error returned unchanged.
std::expected<Connection, StoreError> open_database(
    const std::filesystem::path& db_path, const std::filesystem::path& mountinfo_path = kMountInfoPath);

std::expected<void, StoreError> apply_pragmas(Connection& conn);

/// Creates `schema_migrations`, then applies V0001 and V0005.
std::expected<void, StoreError> migrate_event_store(Connection& conn);

/// Applies migration `number` with `batch` once: the batch and its `schema_migrations` row commit together
/// or not at all. Needs `schema_migrations` to exist.
std::expected<void, StoreError> apply_migration(Connection& conn, std::uint32_t number,
                                                std::string_view batch);

std::expected<void, StoreError> wal_checkpoint(Connection& conn);

}  // namespace cw::store
