#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rule.h"
#include "core/severity.h"
#include "store/error.h"
#include "store/registry_schema.h"
#include "store/sqlite.h"

namespace cw::store {

inline constexpr std::uint64_t SEARCH_DEFAULT_LIMIT = 50;
inline constexpr std::uint64_t SEARCH_MAX_LIMIT = 500;

/// One search result: the latest version of a rule whose index row matched.
struct RuleSearchHit {
    std::string rule_id;
    std::uint32_t version = 0;
    std::string event_kind;
    std::string summary_template;
    std::vector<std::string> tags;
    core::Severity severity = core::Severity::Info;
    core::RuleStatus status = core::RuleStatus::Draft;

    std::string debug_text() const;
    friend bool operator==(const RuleSearchHit&, const RuleSearchHit&) = default;
};

/// Validates and stores `definition` as the next version of its id (1 for a new id, whatever version it
/// carries), with its tags and its index row, in one transaction. Returns the new version.
std::expected<std::uint32_t, StoreError> create_rule_version(Connection& conn,
                                                             const core::RuleDefinition& definition);

std::expected<std::optional<core::RuleDefinition>, StoreError> get_rule_version(Connection& conn,
                                                                                std::string_view rule_id,
                                                                                std::uint32_t version);

std::expected<std::optional<core::RuleDefinition>, StoreError> get_latest_rule(Connection& conn,
                                                                               std::string_view rule_id);

/// The query's terms, split at Unicode white space, each made a full-text phrase: its double quotes
/// doubled and the whole wrapped in double quotes. Nothing of the query is read as search syntax.
std::vector<std::string> rule_search_terms(std::string_view query);

/// Latest versions whose index row holds every term, best rank first; limit absent 50, 0 counts as 1,
/// at most 500.
std::expected<std::vector<RuleSearchHit>, StoreError> search_rules(Connection& conn, std::string_view query,
                                                                   std::optional<std::uint64_t> limit);

}  // namespace cw::store
