/*
 * Builds a complete, active keyword rule definition for store tests. Version, kind, status,
 * severity, event kind and the single keyword are fixed. Callers choose only the id, the summary
 * template and the tags, so tests can vary just the fields they check.
 */
#pragma once

#include <string>
#include <vector>

#include "core/rule.h"

namespace cw::store::testing {

/// A valid keyword rule; tests change what they look at.
inline core::RuleDefinition keyword_rule(std::string id, std::string summary = "something happened",
                                         std::vector<std::string> tags = {"test"}) {
    core::RuleDefinition rule;
    rule.id = std::move(id);
    rule.version = 1;
    rule.kind = core::RuleKind::Keyword;
    rule.status = core::RuleStatus::Active;
    rule.severity = core::Severity::High;
    rule.event_kind = "test_event";
    rule.keywords = std::vector<std::string>{"boom"};
    rule.summary_template = std::move(summary);
    rule.tags = std::move(tags);
    return rule;
}

}  // namespace cw::store::testing
