#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rule.h"
#include "core/severity.h"
#include "store/error.h"

namespace cw::store {

/// The stored JSON text of a definition (the rule JSON form); a writer failure is `StoreError::Json`.
std::expected<std::string, StoreError> rule_to_json(const core::RuleDefinition& definition);
/// A stored definition read back; a reading failure is `StoreError::Json` with the reader's message.
std::expected<core::RuleDefinition, StoreError> rule_from_json(std::string_view text);

/// What the import uses of a rule pack text: the header's pack name and the rules in document order.
struct RulePackContent {
    std::string pack;
    std::vector<core::RuleDefinition> rules;
};
/// Reads a rule pack text; a reading failure is `StoreError::Json` with the reader's message.
std::expected<RulePackContent, StoreError> read_rule_pack_text(std::string_view text);

/// Stored text forms of the `status`, `severity` and `kind` columns.
std::string_view rule_status_text(core::RuleStatus status);
std::string_view rule_kind_text(core::RuleKind kind);
std::optional<core::RuleStatus> rule_status_from_text(std::string_view text);

/// Debug texts as the store's records print them: "High", "Draft", the definition's own form.
std::string rule_severity_debug(core::Severity severity);
std::string rule_status_debug(core::RuleStatus status);
std::string rule_definition_debug(const core::RuleDefinition& definition);

}  // namespace cw::store
