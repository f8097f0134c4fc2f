/*
 * Stores rule definitions in SQLite as numbered versions and reads and searches them back.
 * `create_rule_version` first ensures the registry schema and validates the definition. Inside one
 * immediate transaction it then checks the tombstone, derives the next version from
 * `rules.latest_version`, inserts or updates the `rules` row, and writes the version row with its
 * JSON, its tags and a full-text row keyed by the version row's rowid. `get_latest_rule` reads
 * `latest_version` and hands it to `get_rule_version`. `search_rules` turns free text into quoted
 * phrases and joins the index hits to latest versions only. Every statement comes from the
 * connection's prepared-statement cache, and every failure comes back as a `StoreError`.
 */
#include "store/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/debug_text.h"
#include "json/describe.h"
#include "platform/utf8.h"
#include "store/rule_json.h"
#include "store/timestamp.h"

namespace cw::store {

namespace {

// Narrows a stored integer to a version: anything outside 0..2^32-1 becomes 0, so -1 or 5000000000
// both give 0 rather than a wrapped value.
std::uint32_t version_of(std::int64_t stored) {
    return stored < 0 || stored > std::numeric_limits<std::uint32_t>::max()
               ? 0
               : static_cast<std::uint32_t>(stored);
}

// Space-separated with no trailing space, so {"net", "dns"} gives "net dns" and no tags give "";
// this is the `tags_text` column of the index row.
std::string join_tags(const std::vector<std::string>& tags) {
    std::string joined;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i) joined += ' ';
        joined += tags[i];
    }
    return joined;
}

// All statements bind by position from ?1; `kInsertRule` uses ?3 twice, so a new rule's created_at
// and updated_at are the same timestamp, and `kUpdateRule` takes the version first and the rule id
// last.
const std::string kSelectTombstoned = "SELECT tombstoned FROM rules WHERE rule_id = ?1";
const std::string kSelectLatest = "SELECT latest_version FROM rules WHERE rule_id = ?1";
const std::string kInsertRule =
    "INSERT INTO rules (rule_id, latest_version, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)";
const std::string kUpdateRule = "UPDATE rules SET latest_version = ?1, updated_at = ?2 WHERE rule_id = ?3";
const std::string kInsertVersion =
    "INSERT INTO rule_versions (rule_id, version, status, severity, kind, event_kind, definition, "
    "created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
const std::string kInsertTag = "INSERT INTO rule_tags (rule_id, version, tag) VALUES (?1, ?2, ?3)";
// The rowid is given explicitly because the index is external-content over `rule_versions`: its
// row must carry the rowid of the version row it describes, which `kSearch` joins on.
const std::string kInsertSearch =
    "INSERT INTO rule_search (rowid, rule_id, event_kind, summary_template, tags_text) VALUES (?1, ?2, ?3, "
    "?4, ?5)";
const std::string kSelectDefinition =
    "SELECT definition FROM rule_versions WHERE rule_id = ?1 AND version = ?2";
// The rank is FTS5's default, BM25. Asking for it by function rather than as the `rank` column lets SQLite
// rank only the rows that survive the join (the latest versions) instead of every matching version: the
// same values, a fraction of the work. Ties fall back to creation order.
const std::string kSearch =
    "SELECT rv.rule_id, rv.version, rv.event_kind, rv.status, rv.severity, rv.definition "
    "FROM rule_search rs "
    "JOIN rule_versions rv ON rv.rowid = rs.rowid "
    "JOIN rules ru ON ru.rule_id = rv.rule_id AND ru.latest_version = rv.version "
    "WHERE rule_search MATCH ?1 "
    "ORDER BY bm25(rule_search), rv.rowid "
    "LIMIT ?2";

/// Runs a one-row lookup of an integer; none when there is no row.
std::expected<std::optional<std::int64_t>, StoreError> lookup_int(Connection& conn, const std::string& sql,
                                                                  std::string_view key) {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::unexpected(StoreError::sqlite(stmt.error()));
    if (auto r = stmt->bind(1, key); !r) return std::unexpected(StoreError::sqlite(r.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(StoreError::sqlite(row.error()));
    // No row is an empty optional, not an error, so callers can tell an unknown rule from a failed
    // query.
    if (!*row) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{stmt->column_int64(0)};
}

// Binds `args` in order starting at ?1 and runs the statement to completion; a prepare, bind or
// run failure is wrapped as a SQLite `StoreError`.
std::expected<void, StoreError> run_statement(Connection& conn, const std::string& sql, auto&&... args) {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::unexpected(StoreError::sqlite(stmt.error()));
    if (auto r = stmt->bind_all(args...); !r) return std::unexpected(StoreError::sqlite(r.error()));
    if (auto r = stmt->run(); !r) return std::unexpected(StoreError::sqlite(r.error()));
    return {};
}

}  // namespace

std::expected<std::uint32_t, StoreError> create_rule_version(Connection& conn,
                                                             const core::RuleDefinition& definition) {
    // Runs on every call and outside the transaction; each migration is applied only once, so
    // later calls find it already done.
    if (auto r = ensure_registry_schema(conn); !r) return std::unexpected(r.error());
    // Validation comes before the timestamp and the transaction, so an invalid definition touches
    // nothing.
    if (auto valid = definition.validate(); !valid) {
        return std::unexpected(StoreError::invalid_payload(valid.error().display()));
    }
    auto now = store_timestamp();
    if (!now) return std::unexpected(now.error());

    // Immediate: the write lock is waited for here, under the busy handler, rather than refused at the
    // first write after the reads.
    auto tx = Transaction::begin(conn, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(StoreError::sqlite(tx.error()));

    // Read inside the transaction, so no other writer can tombstone the rule between this check
    // and the commit; a missing row counts as not tombstoned, and only the value 1 refuses.
    auto tombstoned = lookup_int(conn, kSelectTombstoned, definition.id);
    if (!tombstoned) return std::unexpected(tombstoned.error());
    if (*tombstoned && **tombstoned == 1) {
        return std::unexpected(StoreError::invalid_payload(
            fmt::format("rule '{}' is tombstoned; cannot add a new version", definition.id)));
    }
    auto latest = lookup_int(conn, kSelectLatest, definition.id);
    if (!latest) return std::unexpected(latest.error());
    // No row, 0 or an out-of-range value gives 1; a latest of 3 gives 4; at 2^32-1 the version
    // stays 2^32-1 instead of wrapping to 0.
    std::uint32_t version = 1;
    if (*latest && **latest >= 0 && **latest <= std::numeric_limits<std::uint32_t>::max()) {
        const auto stored = static_cast<std::uint32_t>(**latest);
        version = stored == std::numeric_limits<std::uint32_t>::max() ? stored : stored + 1;
    }
    // A new `rules` row is inserted when there is no row or `latest_version` is 0; otherwise the
    // existing row takes the new version and update time.
    if (!*latest || **latest == 0) {
        auto r = run_statement(conn, kInsertRule, definition.id, static_cast<std::int64_t>(version), *now);
        if (!r) return std::unexpected(r.error());
    } else {
        auto r = run_statement(conn, kUpdateRule, static_cast<std::int64_t>(version), *now, definition.id);
        if (!r) return std::unexpected(r.error());
    }

    // A copy carries the assigned version, so the stored JSON holds it whatever version the caller
    // passed.
    core::RuleDefinition stored = definition;
    stored.version = version;
    auto json = rule_to_json(stored);
    if (!json) return std::unexpected(json.error());

    if (auto r = run_statement(conn, kInsertVersion, stored.id, static_cast<std::int64_t>(version),
                               std::string(rule_status_text(stored.status)),
                               std::string(core::severity_name(stored.severity)),
                               std::string(rule_kind_text(stored.kind)), stored.event_kind, *json, *now);
        !r) {
        return std::unexpected(r.error());
    }
    // Read right after the version insert and before the tag inserts, which would otherwise
    // replace the last rowid with a `rule_tags` rowid.
    const std::int64_t rowid = conn.last_insert_rowid();
    // A tag repeated in the definition hits the (rule_id, version, tag) primary key, and the call
    // returns that error before the commit.
    for (const auto& tag : stored.tags) {
        if (auto r = run_statement(conn, kInsertTag, stored.id, static_cast<std::int64_t>(version), tag);
            !r) {
            return std::unexpected(r.error());
        }
    }
    // The index row reuses the version row's rowid, and the tags go in as one joined text.
    if (auto r = run_statement(conn, kInsertSearch, rowid, stored.id, stored.event_kind,
                               stored.summary_template, join_tags(stored.tags));
        !r) {
        return std::unexpected(r.error());
    }
    // The commit is the last step; every earlier return leaves the function without committing.
    if (auto r = tx->commit(); !r) return std::unexpected(StoreError::sqlite(r.error()));
    return version;
}

// Exact lookup by id and version: no such row gives an empty optional, and stored JSON that no
// longer parses is a `StoreError::Json`.
std::expected<std::optional<core::RuleDefinition>, StoreError> get_rule_version(Connection& conn,
                                                                                std::string_view rule_id,
                                                                                std::uint32_t version) {
    auto stmt = conn.prepare_cached(kSelectDefinition);
    if (!stmt) return std::unexpected(StoreError::sqlite(stmt.error()));
    if (auto r = stmt->bind_all(rule_id, static_cast<std::int64_t>(version)); !r) {
        return std::unexpected(StoreError::sqlite(r.error()));
    }
    auto row = stmt->step();
    if (!row) return std::unexpected(StoreError::sqlite(row.error()));
    if (!*row) return std::optional<core::RuleDefinition>{};
    auto definition = rule_from_json(stmt->column_text(0));
    if (!definition) return std::unexpected(definition.error());
    return std::optional<core::RuleDefinition>{std::move(*definition)};
}

std::expected<std::optional<core::RuleDefinition>, StoreError> get_latest_rule(Connection& conn,
                                                                               std::string_view rule_id) {
    auto latest = lookup_int(conn, kSelectLatest, rule_id);
    if (!latest) return std::unexpected(latest.error());
    // No `rules` row, or a `latest_version` of 0, means no version was ever stored, so this
    // returns none without a second query.
    if (!*latest || **latest == 0) return std::optional<core::RuleDefinition>{};
    return get_rule_version(conn, rule_id, version_of(**latest));
}

// Splits the query at each decoded white-space character, for example `foo "bar  baz` gives
// `"foo"`, `"""bar"` and `"baz"`: a term's bytes are copied as they are with each `"` doubled, and
// two spaces in a row add no empty term.
std::vector<std::string> rule_search_terms(std::string_view query) {
    std::vector<std::string> terms;
    std::string term;
    auto flush = [&] {
        if (term.empty()) return;
        terms.push_back("\"" + term + "\"");
        term.clear();
    };
    std::size_t pos = 0;
    while (pos < query.size()) {
        const std::size_t start = pos;
        const platform::DecodedChar c = platform::decode_char(query, pos);
        pos += c.length;
        if (platform::is_white_space(c.code_point)) {
            flush();
            continue;
        }
        for (std::size_t i = start; i < pos; ++i) {
            term += query[i];
            if (query[i] == '"') term += '"';
        }
    }
    flush();
    return terms;
}

std::expected<std::vector<RuleSearchHit>, StoreError> search_rules(Connection& conn, std::string_view query,
                                                                   std::optional<std::uint64_t> limit) {
    // Absent gives 50, 0 gives 1, and 1000 gives 500.
    const std::uint64_t clamped =
        std::clamp<std::uint64_t>(limit.value_or(SEARCH_DEFAULT_LIMIT), 1, SEARCH_MAX_LIMIT);
    std::string expression;
    // The phrases are joined with spaces, which FTS5 reads as an implicit AND, so a hit must
    // contain every term.
    for (const auto& term : rule_search_terms(query)) {
        if (!expression.empty()) expression += ' ';
        // The full-text parser stops at a NUL and would find the phrase unterminated; the tokenizer
        // separates tokens at it, and a space inside the phrase does the same.
        for (char c : term) expression += c == '\0' ? ' ' : c;
    }
    // An empty or white-space-only query returns no hits without preparing any statement.
    if (expression.empty()) return std::vector<RuleSearchHit>{};

    auto stmt = conn.prepare_cached(kSearch);
    if (!stmt) return std::unexpected(StoreError::sqlite(stmt.error()));
    if (auto r = stmt->bind_all(expression, static_cast<std::int64_t>(clamped)); !r) {
        return std::unexpected(StoreError::sqlite(r.error()));
    }
    std::vector<RuleSearchHit> hits;
    // Any row whose definition, status or severity does not parse fails the whole search; no
    // partial list is returned.
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(StoreError::sqlite(row.error()));
        if (!*row) break;
        RuleSearchHit hit;
        hit.rule_id = stmt->column_text(0);
        // Goes through `version_of`, so a stored version outside the uint32 range shows as 0.
        hit.version = version_of(stmt->column_int64(1));
        hit.event_kind = stmt->column_text(2);
        const std::string status = stmt->column_text(3);
        const std::string severity = stmt->column_text(4);
        auto definition = rule_from_json(stmt->column_text(5));
        if (!definition) return std::unexpected(definition.error());
        auto parsed_status = rule_status_from_text(status);
        if (!parsed_status) {
            return std::unexpected(StoreError::invalid_payload(
                fmt::format("unknown rule status {}", json::debug_quote(status))));
        }
        auto parsed_severity = core::severity_from_str(severity);
        if (!parsed_severity) {
            return std::unexpected(StoreError::invalid_payload(
                fmt::format("severity parse: {}", parsed_severity.error().display())));
        }
        // The summary template and tags are taken from the parsed definition JSON, not from the
        // index columns.
        hit.summary_template = std::move(definition->summary_template);
        hit.tags = std::move(definition->tags);
        hit.severity = *parsed_severity;
        hit.status = *parsed_status;
        hits.push_back(std::move(hit));
    }
    return hits;
}

// The doubled braces are literal braces for fmt; the strings are debug-quoted and the tags printed
// as a list.
std::string RuleSearchHit::debug_text() const {
    return fmt::format(
        "RuleSearchHit {{ rule_id: {}, version: {}, event_kind: {}, summary_template: {}, tags: {}, "
        "severity: {}, "
        "status: {} }}",
        json::debug_quote(rule_id), version, json::debug_quote(event_kind),
        json::debug_quote(summary_template), core::debug_list(tags), rule_severity_debug(severity),
        rule_status_debug(status));
}

}  // namespace cw::store
