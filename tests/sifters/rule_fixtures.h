/*
 * Test helpers that build runtime-eligible rule definitions and context frames: keyword_rule and
 * regex_rule each give an Active, version 1, Medium severity rule whose event kind is derived from
 * its id, and frame wraps a line of text with fresh ids and the current time.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/ids.h"
#include "core/rule.h"

namespace cw::sifters::testing {

inline core::RuleDefinition keyword_rule(std::string id, std::vector<std::string> keywords,
                                         std::optional<core::Stream> stream = std::nullopt) {
    core::RuleDefinition rule;
    rule.id = std::move(id);
    rule.version = 1;
    rule.kind = core::RuleKind::Keyword;
    rule.status = core::RuleStatus::Active;
    rule.severity = core::Severity::Medium;
    // Tests identify the rule that fired by this kind, e.g. id "kw" gives "kw_kw".
    rule.event_kind = "kw_" + rule.id;
    // With no stream, the rule reaches every stream's scanner; with one, only that stream's.
    rule.stream = stream;
    rule.keywords = std::move(keywords);
    rule.summary_template = "keyword ${keyword}";
    rule.captures = {"keyword"};
    return rule;
}

inline core::RuleDefinition regex_rule(std::string id, std::string pattern,
                                       std::vector<std::string> captures = {},
                                       std::string summary_template = "matched") {
    core::RuleDefinition rule;
    rule.id = std::move(id);
    rule.version = 1;
    rule.kind = core::RuleKind::Regex;
    rule.status = core::RuleStatus::Active;
    rule.severity = core::Severity::Medium;
    // Prefix "re_" tells regex events apart from keyword events of the same id, e.g. "fits" gives
    // "re_fits".
    rule.event_kind = "re_" + rule.id;
    rule.pattern = std::move(pattern);
    rule.captures = std::move(captures);
    rule.summary_template = std::move(summary_template);
    return rule;
}

inline core::ContextFrame frame(std::string text, core::Stream stream = core::Stream::Stdout) {
    core::ContextFrame line;
    line.text = std::move(text);
    line.stream = stream;
    // Fixed line number; no test here depends on it.
    line.line = 7;
    // Fresh ids on each call, so two frames of one text stay distinct.
    line.frame_id = core::FrameId::generate();
    line.probe_id = core::ProbeId::generate();
    line.captured_at = core::Timestamp::now();
    return line;
}

}  // namespace cw::sifters::testing
