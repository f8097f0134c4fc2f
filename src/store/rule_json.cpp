/*
 * Adapts the core rule JSON, rule pack reader and name functions to the store's error type and
 * text forms. Reader failures become `StoreError::json` carrying the reader's display message, and
 * the writer's result passes through unchanged.
 */
#include "store/rule_json.h"

#include "core/rule_json.h"
#include "core/rule_pack.h"

namespace cw::store {

std::expected<std::string, StoreError> rule_to_json(const core::RuleDefinition& definition) {
    return core::rule_to_json(definition);
}

std::expected<core::RuleDefinition, StoreError> rule_from_json(std::string_view text) {
    auto definition = core::rule_from_json(text);
    if (!definition) return std::unexpected(StoreError::json(definition.error().display()));
    return std::move(*definition);
}

std::expected<RulePackContent, StoreError> read_rule_pack_text(std::string_view text) {
    auto pack = core::read_rule_pack(text);
    if (!pack) return std::unexpected(StoreError::json(pack.error().display()));
    // Only the header's pack name is kept from the metadata; the rules are moved out in their
    // order.
    return RulePackContent{std::move(pack->meta.pack), std::move(pack->rules)};
}

std::string_view rule_status_text(core::RuleStatus status) {
    return core::rule_status_name(status);
}

std::string_view rule_kind_text(core::RuleKind kind) {
    return core::rule_kind_name(kind);
}

std::optional<core::RuleStatus> rule_status_from_text(std::string_view text) {
    return core::rule_status_from_name(text);
}

// The table is indexed by severity rank modulo 7, so rank 5 gives "High", and a rank of 7 or more
// wraps around instead of reading past the seven names.
std::string rule_severity_debug(core::Severity severity) {
    static constexpr std::string_view names[] = {"Trace",  "Debug", "Info",    "Low",
                                                 "Medium", "High",  "Critical"};
    return std::string(names[core::severity_rank(severity) % 7]);
}

std::string rule_status_debug(core::RuleStatus status) {
    return std::string(core::rule_status_display_name(status));
}

std::string rule_definition_debug(const core::RuleDefinition& definition) {
    return definition.debug_string();
}

}  // namespace cw::store
