#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/capture_map.h"
#include "core/context.h"
#include "core/event.h"
#include "core/ids.h"
#include "core/rule.h"
#include "sifters/line_scanner.h"
#include "sifters/rule_set.h"

namespace cw::sifters {

/// Most bytes of a line that are matched.
inline constexpr std::size_t MATCH_LINE_MAX_BYTES = 8192;
/// Most bytes of the "line", "match" and "0" captures.
inline constexpr std::size_t LINE_CAPTURE_MAX_BYTES = 256;
inline constexpr std::string_view REDACTED_MATCH_TEXT = "<full match suppressed: rule declares redact>";
inline constexpr std::string_view REDACTED_CAPTURE_TEXT = "<redacted>";

/// The events `line` raises under the slot's current set, at most one per rule: keyword rules first, in
/// the order the scan reported their first keyword, then regex rules in rule order. Never fails.
std::vector<core::PendingEvent> match_line(const SifterSlot& slot, const core::ContextFrame& line,
                                           const core::BucketId& bucket_id);

/// The same against a set already in hand.
std::vector<core::PendingEvent> match_line(const CompiledRuleSet& set, const core::ContextFrame& line,
                                           const core::BucketId& bucket_id);

/// The same where the scan of the line's read named the rules that can match it (`candidates`: the hits
/// of its line, ascending; one naming no rule means any): only those are tried, without the regex set.
std::vector<core::PendingEvent> match_line(const CompiledRuleSet& set, const core::ContextFrame& line,
                                           const core::BucketId& bucket_id,
                                           std::span<const ScanHit> candidates);

/// The two above, appending to `events`: a caller that keeps its buffer from line to line allocates none.
void match_line_into(std::vector<core::PendingEvent>& events, const CompiledRuleSet& set,
                     const core::ContextFrame& line, const core::BucketId& bucket_id);
void match_line_into(std::vector<core::PendingEvent>& events, const CompiledRuleSet& set,
                     const core::ContextFrame& line, const core::BucketId& bucket_id,
                     std::span<const ScanHit> candidates);

/// The event of one match, or none when it fails the pointer check. `rule_id` is `rule.id` derived.
std::optional<core::PendingEvent> build_event(const core::RuleDefinition& rule, const core::RuleId& rule_id,
                                              const core::ContextFrame& line, const core::BucketId& bucket_id,
                                              core::CaptureMap captures);

/// Adds the line captures "line", "match" and "0" that the map does not hold yet: the matched text cut
/// to 256 bytes at a character boundary, or the suppression text when the rule redacts.
void redact(core::CaptureMap& captures, std::string_view matching_text, bool rule_redacts);

}  // namespace cw::sifters
