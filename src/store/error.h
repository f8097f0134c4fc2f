#pragma once

#include <cstdint>
#include <string>

namespace cw::store {

struct SqliteError;

/// The one error type of the store and of its actor. `detail` holds the display text of what the variant
/// carries (the SQLite layer's text, the database path, a refusal text ...); `display()` is the system's
/// text.
struct StoreError {
    enum class Kind : std::uint8_t {
        Sqlite,
        Migration,
        Json,
        TimeFormat,
        TimeParse,
        DbOn9pMount,
        MountInfoRead,
        InvalidStoredPayload,
        StoreUnavailable,
    };

    Kind kind;
    std::string detail;

    static StoreError sqlite(std::string text) { return {Kind::Sqlite, std::move(text)}; }
    /// A failure of the SQLite layer, by its text.
    static StoreError sqlite(const SqliteError& error);
    static StoreError migration(std::string text) { return {Kind::Migration, std::move(text)}; }
    static StoreError json(std::string text) { return {Kind::Json, std::move(text)}; }
    static StoreError time_format(std::string text) { return {Kind::TimeFormat, std::move(text)}; }
    static StoreError time_parse(std::string text) { return {Kind::TimeParse, std::move(text)}; }
    static StoreError db_on_9p_mount(std::string path) { return {Kind::DbOn9pMount, std::move(path)}; }
    static StoreError mount_info_read(std::string text) { return {Kind::MountInfoRead, std::move(text)}; }
    static StoreError invalid_payload(std::string text) {
        return {Kind::InvalidStoredPayload, std::move(text)};
    }
    static StoreError unavailable(std::string text) { return {Kind::StoreUnavailable, std::move(text)}; }

    std::string display() const;
    /// Variant name and payload, e.g. `StoreUnavailable("store actor dropped reply channel")`.
    std::string debug_text() const;

    friend bool operator==(const StoreError&, const StoreError&) = default;
};

const char* kind_name(StoreError::Kind kind);

}  // namespace cw::store
