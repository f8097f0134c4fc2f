/*
 * Holds the registry's two migrations as SQL text and applies them in order through
 * `apply_migration`, under the numbers 2 and 4. V0002 creates the rule, version, tag and
 * activation tables, plus an FTS5 index whose content lives in `rule_versions`. V0004 adds scope
 * columns and an index to activations.
 */
#include "store/registry_schema.h"

#include "store/database.h"

namespace cw::store {

// The index keeps no copy of the text and maps its rowids to `rule_versions` rowids, so each index
// row must be inserted with its version row's rowid. The tokenizer option folds diacritics, so an
// accented letter matches its plain form.
const std::string_view kMigrationV0002 = R"sql(
CREATE TABLE IF NOT EXISTS rules (
    rule_id TEXT NOT NULL PRIMARY KEY,
    latest_version INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    tombstoned INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS rule_versions (
    rule_id TEXT NOT NULL,
    version INTEGER NOT NULL,
    status TEXT NOT NULL,
    severity TEXT NOT NULL,
    kind TEXT NOT NULL,
    event_kind TEXT NOT NULL,
    definition TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (rule_id, version),
    FOREIGN KEY (rule_id) REFERENCES rules(rule_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS rule_tags (
    rule_id TEXT NOT NULL,
    version INTEGER NOT NULL,
    tag TEXT NOT NULL,
    PRIMARY KEY (rule_id, version, tag),
    FOREIGN KEY (rule_id, version) REFERENCES rule_versions(rule_id, version) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_rule_tags_tag ON rule_tags(tag);
CREATE TABLE IF NOT EXISTS rule_activations (
    rule_id TEXT NOT NULL,
    version INTEGER NOT NULL,
    activated_at TEXT NOT NULL,
    deactivated_at TEXT,
    profile TEXT,
    actor TEXT,
    PRIMARY KEY (rule_id, version, activated_at),
    FOREIGN KEY (rule_id, version) REFERENCES rule_versions(rule_id, version)
);
CREATE VIRTUAL TABLE IF NOT EXISTS rule_search USING fts5(
    rule_id, event_kind, summary_template, tags_text,
    content='rule_versions', content_rowid='rowid',
    tokenize='unicode61 remove_diacritics 2'
);
)sql";

// ADD COLUMN has no IF NOT EXISTS form, so this text must run only once per database; rows already
// present get scope_kind 'global'.
const std::string_view kMigrationV0004 = R"sql(
ALTER TABLE rule_activations ADD COLUMN scope_kind TEXT NOT NULL DEFAULT 'global';
ALTER TABLE rule_activations ADD COLUMN scope_value TEXT;
CREATE INDEX IF NOT EXISTS idx_rule_activations_scope
    ON rule_activations(rule_id, version, scope_kind, scope_value, deactivated_at);
)sql";

// V0004 alters a table that V0002 creates, so the order is required; the first failure is returned
// as it is.
std::expected<void, StoreError> ensure_registry_schema(Connection& conn) {
    if (auto r = apply_migration(conn, 2, kMigrationV0002); !r) return r;
    return apply_migration(conn, 4, kMigrationV0004);
}

}  // namespace cw::store
