/*
 * Keeps the in-memory set of active rule activations and prepares the store's activation rows at
 * start-up. `ActiveRuleCache` holds definitions keyed by rule id, version and scope behind a
 * reader-writer lock, and answers which versions reach a given bucket, job and probe.
 * `rules::drop_uncompilable` and `rules::drop_unfitting` prune store rows that would not compile
 * before those rows are loaded. `effective_rule_set` merges cached definitions with a request's
 * inline ones. `RuleVersion` borrows its id text, so each set of them must not outlive the
 * definitions it points into.
 */
#include "daemon/services/active_rules.h"

#include "daemon/services/compiled_rule_cache.h"
#include "sifters/rule_set.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace cw::daemon {

namespace {

// Returns the id bytes of a bucket, job or probe scope, for hashing; global has no id and gives
// nullptr.
const core::UuidBytes* scope_bytes(const core::ActivationScope& scope) {
    return std::visit(
        [](const auto& value) -> const core::UuidBytes* {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, core::ActivationScope::Bucket>) return &value.bucket_id.bytes();
            if constexpr (std::is_same_v<T, core::ActivationScope::Job>) return &value.job_id.bytes();
            if constexpr (std::is_same_v<T, core::ActivationScope::Probe>) return &value.probe_id.bytes();
            return nullptr;
        },
        scope.value);
}

/// The scope's id in its typed text form; none for `global`.
std::optional<std::string> scope_id_text(const core::ActivationScope& scope) {
    // The text form is used only as the last sort key in `list`.
    return std::visit(
        [](const auto& value) -> std::optional<std::string> {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, core::ActivationScope::Bucket>)
                return value.bucket_id.to_string();
            if constexpr (std::is_same_v<T, core::ActivationScope::Job>) return value.job_id.to_string();
            if constexpr (std::is_same_v<T, core::ActivationScope::Probe>) return value.probe_id.to_string();
            return std::nullopt;
        },
        scope.value);
}

// Borrows the rule id as a view; valid only while the string it was taken from is alive and
// unmoved.
struct RuleVersion {
    std::string_view id;
    std::uint32_t version = 0;
    friend bool operator==(const RuleVersion&, const RuleVersion&) = default;
};
struct RuleVersionHash {
    std::size_t operator()(const RuleVersion& key) const noexcept {
        // Combines the id hash and version as h*31+version; equal id and version always hash
        // alike, which is all the sets here need.
        return std::hash<std::string_view>{}(key.id) * 31 + key.version;
    }
};

// Orders rule versions the way a probe's rule set is ordered: rule id first, then version.
bool by_id_then_version(const core::RuleDefinition& a, const core::RuleDefinition& b) {
    if (a.id != b.id) return a.id < b.id;
    return a.version < b.version;
}

}  // namespace

// Mixes rule id, version, the scope's variant index and, for non-global scopes, the scope's id
// bytes. A global and a bucket activation of the same rule version therefore usually hash apart,
// and equality still decides.
std::size_t ActiveRuleCache::KeyHash::operator()(const Key& key) const noexcept {
    std::size_t hash = std::hash<std::string>{}(key.rule_id);
    hash = hash * 31 + key.version;
    hash = hash * 31 + key.scope.value.index();
    if (const auto* bytes = scope_bytes(key.scope)) {
        hash = hash * 31 + std::hash<std::string_view>{}(
                               std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }
    return hash;
}

std::shared_ptr<ActiveRuleCache> ActiveRuleCache::load(std::vector<store::ActiveRuleDef> rows) {
    auto cache = std::make_shared<ActiveRuleCache>();
    // Skips the lock: the cache was just made and no other thread can see it yet.
    for (auto& row : rows) cache->insert_locked(std::move(row.definition), row.scope);
    return cache;
}

// The caller holds `mutex_` exclusively, or the cache is not yet shared.
void ActiveRuleCache::insert_locked(core::RuleDefinition definition, const core::ActivationScope& scope) {
    if (definition.status != core::RuleStatus::Active) return;
    Key key{definition.id, definition.version, scope};
    // An equal key overwrites the stored definition, so loading rows A then A' with the same key
    // keeps A'.
    entries_.insert_or_assign(std::move(key), std::move(definition));
}

void ActiveRuleCache::insert(core::RuleDefinition definition, const core::ActivationScope& scope) {
    // The status is checked before locking, so an inactive definition never takes the lock.
    if (definition.status != core::RuleStatus::Active) return;
    std::unique_lock lock(mutex_);
    insert_locked(std::move(definition), scope);
}

bool ActiveRuleCache::remove(std::string_view rule_id, std::uint32_t version,
                             const core::ActivationScope& scope) {
    // Owned copy of the id, since `Key` stores a `std::string`.
    Key key{std::string(rule_id), version, scope};
    std::unique_lock lock(mutex_);
    return entries_.erase(key) > 0;
}

bool ActiveRuleCache::contains(std::string_view rule_id, std::uint32_t version,
                               const core::ActivationScope& scope) const {
    Key key{std::string(rule_id), version, scope};
    std::shared_lock lock(mutex_);
    return entries_.contains(key);
}

std::size_t ActiveRuleCache::size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
}

// Copies entries under the shared lock and sorts after releasing it, so writers wait only for the
// copy.
std::vector<store::ActiveRuleDef> ActiveRuleCache::list() const {
    struct Sorted {
        store::ActiveRuleDef row;
        std::optional<std::string> scope_text;
    };
    std::vector<Sorted> sorted;
    {
        std::shared_lock lock(mutex_);
        sorted.reserve(entries_.size());
        for (const auto& [key, definition] : entries_) {
            sorted.push_back({store::ActiveRuleDef{definition, key.scope}, scope_id_text(key.scope)});
        }
    }
    std::sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
        const auto& da = a.row.definition;
        const auto& db = b.row.definition;
        if (da.id != db.id) return da.id < db.id;
        if (da.version != db.version) return da.version < db.version;
        const auto ka = a.row.scope.kind_word();
        const auto kb = b.row.scope.kind_word();
        if (ka != kb) return ka < kb;
        // std::optional orders an empty value before any value, so the global scope, which has no
        // id text, sorts first among equal kinds.
        return a.scope_text < b.scope_text;  // none (global) before any text
    });
    std::vector<store::ActiveRuleDef> rows;
    rows.reserve(sorted.size());
    for (auto& entry : sorted) rows.push_back(std::move(entry.row));
    return rows;
}

std::vector<core::RuleDefinition> ActiveRuleCache::rules_for_scope(const core::BucketId& bucket_id,
                                                                   const core::JobId& job_id,
                                                                   const core::ProbeId& probe_id) const {
    // A scope applies when it is global or its id equals the matching argument; a bucket scope is
    // compared only with `bucket_id`, and so on.
    const auto applies = [&](const core::ActivationScope& scope) {
        return std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, core::ActivationScope::Bucket>)
                    return value.bucket_id == bucket_id;
                if constexpr (std::is_same_v<T, core::ActivationScope::Job>) return value.job_id == job_id;
                if constexpr (std::is_same_v<T, core::ActivationScope::Probe>)
                    return value.probe_id == probe_id;
                return true;
            },
            scope.value);
    };
    std::vector<core::RuleDefinition> selected;
    {
        std::shared_lock lock(mutex_);
        // Holds views into `entries_` keys, so it must not outlive the shared lock scope.
        std::unordered_set<RuleVersion, RuleVersionHash> seen;
        for (const auto& [key, definition] : entries_) {
            if (!applies(key.scope)) continue;
            // A rule version active under several applying scopes is emitted once; the copy kept
            // is whichever the unordered map yields first.
            if (!seen.insert(RuleVersion{key.rule_id, key.version}).second) continue;
            selected.push_back(definition);
        }
    }
    // Sorting after the lock is released gives callers a stable order regardless of map iteration.
    std::sort(selected.begin(), selected.end(), by_id_then_version);
    return selected;
}

namespace rules {

// Worked case: rows [A1 global, B1 bucket, A1 job] with A1 failing `check_alone` give compiles
// {A1: false, B1: true} and one `left_out` call for A1. The kept rows are [B1 bucket].
void drop_uncompilable(
    std::vector<store::ActiveRuleDef>& rows,
    const std::function<void(const core::RuleDefinition&, const sifters::SifterError&)>& left_out) {
    // Whether each (rule id, version) compiles, tried once however many scopes it is active under.
    std::unordered_map<RuleVersion, bool, RuleVersionHash> compiles;
    std::vector<bool> drop(rows.size(), false);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& definition = rows[i].definition;
        // Rows that are not active are never checked and never dropped here.
        if (definition.status != core::RuleStatus::Active) continue;
        // Defaults to true; `fresh` is true only on the first row of a version, so `check_alone`
        // runs once per version.
        auto [known, fresh] = compiles.try_emplace(RuleVersion{definition.id, definition.version}, true);
        if (fresh) {
            if (auto alone = check_alone(definition); !alone) {
                known->second = false;
                left_out(definition, alone.error());
            }
        }
        drop[i] = !known->second;
    }
    // Compacts in place, keeping the surviving rows in their original order.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (drop[i]) continue;
        if (kept != i) rows[kept] = std::move(rows[i]);
        ++kept;
    }
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
}

void drop_unfitting(
    std::vector<store::ActiveRuleDef>& rows,
    const std::function<void(const core::RuleDefinition&, const sifters::SifterError&)>& left_out) {
    // The global rows, one per rule version, in activation order.
    std::vector<std::size_t> order;
    {
        // Only the first global row of each active rule version is taken, preserving activation
        // order.
        std::unordered_set<RuleVersion, RuleVersionHash> seen;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& definition = rows[i].definition;
            if (definition.status != core::RuleStatus::Active) continue;
            if (!std::holds_alternative<core::ActivationScope::Global>(rows[i].scope.value)) continue;
            if (seen.insert(RuleVersion{definition.id, definition.version}).second) order.push_back(i);
        }
    }
    // Each rule is judged once; a set only by what decides whether it compiles.
    std::vector<core::RuleDefinition> definitions;
    definitions.reserve(order.size());
    // Copies the definitions, because `rows` is changed by the erase below.
    for (const std::size_t row : order) definitions.push_back(rows[row].definition);
    const sifters::SetCheck check(definitions);
    // The set of the first `count` of them, as a probe gets it: sorted by rule id, then version.
    const auto compile_first = [&](std::size_t count) {
        std::vector<std::size_t> set(count);
        for (std::size_t i = 0; i < count; ++i) set[i] = i;
        std::sort(set.begin(), set.end(), [&](std::size_t a, std::size_t b) {
            return by_id_then_version(definitions[a], definitions[b]);
        });
        return check.check(set);
    };
    // When the whole global set compiles, nothing is removed.
    auto whole = compile_first(order.size());
    if (whole) return;
    // The empty set compiles and the whole one does not: the longest compiling run lies between.
    std::size_t fits = 0;
    std::size_t fails = order.size();
    // Starts as the whole set's error and is replaced by each smaller failing prefix's error. It
    // ends as the error of the first `fails` versions.
    sifters::SifterError failure = std::move(whole.error());
    while (fails - fits > 1) {
        const std::size_t middle = fits + (fails - fits) / 2;
        if (auto tried = compile_first(middle)) {
            fits = middle;
        } else {
            fails = middle;
            failure = std::move(tried.error());
        }
    }
    // Owned texts: the rows move while they are erased.
    std::set<std::pair<std::string, std::uint32_t>> dropped;
    // Every version from position `fits` on is reported with the same error, in activation order.
    for (std::size_t i = fits; i < order.size(); ++i) {
        const auto& definition = rows[order[i]].definition;
        left_out(definition, failure);
        dropped.emplace(definition.id, definition.version);
    }
    // Only global rows of the dropped versions go; their bucket, job or probe activations remain.
    std::erase_if(rows, [&](const store::ActiveRuleDef& row) {
        return std::holds_alternative<core::ActivationScope::Global>(row.scope.value) &&
               dropped.contains({row.definition.id, row.definition.version});
    });
}

// Worked case: active [A1, B1] and inline [B1 inactive, C1] give [A1, C1]. An inline definition
// displaces the cached one even when it is itself not active.
std::vector<core::RuleDefinition> effective_rule_set(const std::vector<core::RuleDefinition>& active,
                                                     const std::vector<core::RuleDefinition>& inline_rules) {
    // Holds views into `inline_rules`, which outlives this call's use of it.
    std::unordered_set<RuleVersion, RuleVersionHash> displaced;
    for (const auto& definition : inline_rules)
        displaced.insert(RuleVersion{definition.id, definition.version});
    std::vector<core::RuleDefinition> result;
    for (const auto& definition : active) {
        if (definition.status != core::RuleStatus::Active) continue;
        if (displaced.contains(RuleVersion{definition.id, definition.version})) continue;
        result.push_back(definition);
    }
    for (const auto& definition : inline_rules) {
        if (definition.status == core::RuleStatus::Active) result.push_back(definition);
    }
    return result;
}

}  // namespace rules

}  // namespace cw::daemon
