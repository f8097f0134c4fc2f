/*
 * Stores and reads rule activations in the rule_activations table. An activation names a rule
 * version and a scope, and stays open until its deactivated_at is set. Each scope is stored as a
 * kind word plus an optional id text: scope_stored_value writes that form and scope_from_stored
 * reads it back. Recording counts the open rows for the same rule, version and scope and inserts
 * only when none is found, so a repeat call writes nothing. Listing joins the open rows to their
 * version's definition, oldest first, and sets apart any row that does not decode instead of
 * failing the whole list.
 */
#include "store/activations.h"

#include <fmt/format.h>

#include "core/overloaded.h"
#include "store/registry_schema.h"
#include "store/rule_json.h"
#include "store/timestamp.h"

namespace cw::store {

namespace {

// The scope_value test treats two NULLs as equal. In SQL, `scope_value = ?4` is never true when
// both sides are NULL, so without it an open global activation (value NULL) would count as zero.
const std::string kCountOpen =
    "SELECT COUNT(*) FROM rule_activations WHERE rule_id = ?1 AND version = ?2 AND scope_kind = ?3 "
    "AND ((?4 IS NULL AND scope_value IS NULL) OR scope_value = ?4) AND deactivated_at IS NULL";
const std::string kInsertActivation =
    "INSERT INTO rule_activations (rule_id, version, activated_at, profile, actor, scope_kind, scope_value) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// Uses the same NULL matching as kCountOpen; without it, closing a global scope would match no
// row.
const std::string kCloseActivation =
    "UPDATE rule_activations SET deactivated_at = ?1 WHERE rule_id = ?2 AND version = ?3 AND scope_kind = ?4 "
    "AND ((?5 IS NULL AND scope_value IS NULL) OR scope_value = ?5) AND deactivated_at IS NULL";
// The inner join leaves out an open activation whose version has no rule_versions row, so such a
// row appears in neither list.
const std::string kListOpen =
    "SELECT rv.definition, ra.scope_kind, ra.scope_value, ra.rule_id, ra.version FROM rule_activations ra "
    "JOIN rule_versions rv ON rv.rule_id = ra.rule_id AND rv.version = ra.version "
    "WHERE ra.deactivated_at IS NULL ORDER BY ra.activated_at ASC";

// Shared by the three kinds that carry an id. A NULL value, or text that Id::parse rejects,
// becomes an invalid_payload error naming the kind, such as "job scope: " followed by the parse
// error.
template <class Id>
std::expected<Id, StoreError> parse_scope_id(std::string_view kind, const std::optional<std::string>& value) {
    if (!value) {
        return std::unexpected(
            StoreError::invalid_payload(fmt::format("scope_kind={} but scope_value is NULL", kind)));
    }
    auto id = Id::parse(*value);
    if (!id) {
        return std::unexpected(
            StoreError::invalid_payload(fmt::format("{} scope: {}", kind, id.error().display())));
    }
    return *id;
}

std::expected<core::ActivationScope, StoreError> scope_from_stored(
    const std::optional<std::string>& kind_column, const std::optional<std::string>& value) {
    // A NULL scope_kind column reads as global. A word none of the branches knows, such as "team",
    // falls through to the error at the end.
    const std::string kind = kind_column.value_or("global");
    if (kind == "global") return core::ActivationScope{core::ActivationScope::Global{}};
    if (kind == "bucket") {
        auto id = parse_scope_id<core::BucketId>(kind, value);
        if (!id) return std::unexpected(id.error());
        return core::ActivationScope{core::ActivationScope::Bucket{*id}};
    }
    if (kind == "job") {
        auto id = parse_scope_id<core::JobId>(kind, value);
        if (!id) return std::unexpected(id.error());
        return core::ActivationScope{core::ActivationScope::Job{*id}};
    }
    if (kind == "probe") {
        auto id = parse_scope_id<core::ProbeId>(kind, value);
        if (!id) return std::unexpected(id.error());
        return core::ActivationScope{core::ActivationScope::Probe{*id}};
    }
    return std::unexpected(StoreError::invalid_payload(fmt::format("unknown scope_kind '{}'", kind)));
}

}  // namespace

// Global stores NULL; every other kind stores its id's to_string text, which scope_from_stored
// hands back to that id type's parse.
std::optional<std::string> scope_stored_value(const core::ActivationScope& scope) {
    using Scope = core::ActivationScope;
    return std::visit(
        core::Overloaded{
            [](const Scope::Global&) -> std::optional<std::string> { return std::nullopt; },
            [](const Scope::Bucket& s) -> std::optional<std::string> { return s.bucket_id.to_string(); },
            [](const Scope::Job& s) -> std::optional<std::string> { return s.job_id.to_string(); },
            [](const Scope::Probe& s) -> std::optional<std::string> { return s.probe_id.to_string(); },
        },
        scope.value);
}

std::string scope_debug_text(const core::ActivationScope& scope) {
    using Scope = core::ActivationScope;
    return std::visit(
        core::Overloaded{
            [](const Scope::Global&) { return std::string("Global"); },
            [](const Scope::Bucket& s) { return fmt::format("Bucket {{ bucket_id: {} }}", s.bucket_id); },
            [](const Scope::Job& s) { return fmt::format("Job {{ job_id: {} }}", s.job_id); },
            [](const Scope::Probe& s) { return fmt::format("Probe {{ probe_id: {} }}", s.probe_id); },
        },
        scope.value);
}

std::expected<void, StoreError> record_activation_scoped(Connection& conn, std::string_view rule_id,
                                                         std::uint32_t version,
                                                         const core::ActivationScope& scope,
                                                         const std::optional<std::string>& profile,
                                                         const std::optional<std::string>& actor) {
    // The schema is ensured before anything else, since both statements below use
    // rule_activations.
    if (auto r = ensure_registry_schema(conn); !r) return r;
    const std::string kind(scope.kind_word());
    const std::optional<std::string> value = scope_stored_value(scope);
    {
        auto count = conn.prepare_cached(kCountOpen);
        if (!count) return std::unexpected(StoreError::sqlite(count.error()));
        if (auto r = count->bind_all(rule_id, static_cast<std::int64_t>(version), kind, value); !r) {
            return std::unexpected(StoreError::sqlite(r.error()));
        }
        auto row = count->step();
        if (!row) return std::unexpected(StoreError::sqlite(row.error()));
        // An open row ends the call with success and nothing written, so the new profile and actor
        // are dropped. A step that yields no row is treated like a zero count.
        if (*row && count->column_int64(0) >= 1) return {};
    }
    // The clock is read only once the count has found no open row.
    auto now = store_timestamp();
    if (!now) return std::unexpected(now.error());
    auto insert = conn.prepare_cached(kInsertActivation);
    if (!insert) return std::unexpected(StoreError::sqlite(insert.error()));
    if (auto r =
            insert->bind_all(rule_id, static_cast<std::int64_t>(version), *now, profile, actor, kind, value);
        !r) {
        return std::unexpected(StoreError::sqlite(r.error()));
    }
    if (auto r = insert->run(); !r) return std::unexpected(StoreError::sqlite(r.error()));
    return {};
}

std::expected<bool, StoreError> deactivate_rule_scoped(Connection& conn, std::string_view rule_id,
                                                       std::uint32_t version,
                                                       const core::ActivationScope& scope) {
    // The schema error is rewrapped because this function returns a bool rather than void.
    if (auto r = ensure_registry_schema(conn); !r) return std::unexpected(r.error());
    auto now = store_timestamp();
    if (!now) return std::unexpected(now.error());
    const std::string kind(scope.kind_word());
    const std::optional<std::string> value = scope_stored_value(scope);
    auto update = conn.prepare_cached(kCloseActivation);
    if (!update) return std::unexpected(StoreError::sqlite(update.error()));
    if (auto r = update->bind_all(*now, rule_id, static_cast<std::int64_t>(version), kind, value); !r) {
        return std::unexpected(StoreError::sqlite(r.error()));
    }
    if (auto r = update->run(); !r) return std::unexpected(StoreError::sqlite(r.error()));
    // changes() counts the rows the UPDATE closed. With two open duplicates it is 2, which still
    // gives true; with none it is 0, which gives false.
    return conn.changes() > 0;
}

std::expected<ActiveRuleList, StoreError> list_active_rule_defs_scoped(Connection& conn) {
    auto list = conn.prepare_cached(kListOpen);
    if (!list) return std::unexpected(StoreError::sqlite(list.error()));
    ActiveRuleList active;
    for (;;) {
        auto row = list->step();
        if (!row) return std::unexpected(StoreError::sqlite(row.error()));
        if (!*row) break;
        const std::string text = list->column_text(0);
        // A column not holding text, such as NULL, becomes none rather than an empty string. This
        // keeps a NULL scope_kind reading as global and a NULL scope_value reaching the error in
        // parse_scope_id.
        auto text_or_absent = [&](int column) -> std::optional<std::string> {
            if (!list->column_is_text(column)) return std::nullopt;
            return list->column_text(column);
        };
        const auto kind = text_or_absent(1);
        const auto value = text_or_absent(2);
        auto definition = rule_from_json(text);
        auto scope = scope_from_stored(kind, value);
        if (!definition || !scope) {
            // When both the definition and the scope fail to decode, only the definition's error
            // is reported.
            const StoreError& error = !definition ? definition.error() : scope.error();
            active.unreadable.push_back(UnreadableActivation{
                list->column_text(3), static_cast<std::uint32_t>(list->column_int64(4)), error.display()});
            continue;
        }
        // The definition is moved out of its result, while the scope is copied.
        active.defs.push_back(ActiveRuleDef{std::move(*definition), *scope});
    }
    return active;
}

// Nests both debug forms, for example `ActiveRuleDef { definition: …, scope: Global }`.
std::string ActiveRuleDef::debug_text() const {
    return fmt::format("ActiveRuleDef {{ definition: {}, scope: {} }}", rule_definition_debug(definition),
                       scope_debug_text(scope));
}

}  // namespace cw::store
