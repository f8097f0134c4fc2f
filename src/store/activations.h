#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/activation_scope.h"
#include "core/rule.h"
#include "store/error.h"
#include "store/sqlite.h"

namespace cw::store {

/// The stored form of a scope: its kind word and its value (none for global, else the id's text form).
std::optional<std::string> scope_stored_value(const core::ActivationScope& scope);
/// `Global`, or e.g. `Job { job_id: job_... }`.
std::string scope_debug_text(const core::ActivationScope& scope);

/// One open activation as listed: the activated version's definition and its scope.
struct ActiveRuleDef {
    core::RuleDefinition definition;
    core::ActivationScope scope;

    std::string debug_text() const;
    friend bool operator==(const ActiveRuleDef&, const ActiveRuleDef&) = default;
};

/// An open activation whose stored row does not decode (a definition written by another release, a hand
/// edit): the rule and version the row names, and why it cannot be read.
struct UnreadableActivation {
    std::string rule_id;
    std::uint32_t version = 0;
    std::string reason;

    friend bool operator==(const UnreadableActivation&, const UnreadableActivation&) = default;
};

/// The open activations: those read, oldest first, and those whose row could not be.
struct ActiveRuleList {
    std::vector<ActiveRuleDef> defs;
    std::vector<UnreadableActivation> unreadable;
};

/// Opens an activation of the rule version in `scope` unless one is open already (then nothing is
/// written, and the caller's profile and actor are not recorded).
std::expected<void, StoreError> record_activation_scoped(Connection& conn, std::string_view rule_id,
                                                         std::uint32_t version,
                                                         const core::ActivationScope& scope,
                                                         const std::optional<std::string>& profile,
                                                         const std::optional<std::string>& actor);

/// Closes every open activation of the rule version in exactly `scope`; true when one was open.
std::expected<bool, StoreError> deactivate_rule_scoped(Connection& conn, std::string_view rule_id,
                                                       std::uint32_t version,
                                                       const core::ActivationScope& scope);

/// Every open activation with its definition, oldest first; a row whose definition or scope does not
/// decode is listed apart, so one bad row leaves the others usable.
std::expected<ActiveRuleList, StoreError> list_active_rule_defs_scoped(Connection& conn);

}  // namespace cw::store
