#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

namespace re2 {
class RE2;
}

namespace cw::sifters {

/// Most bytes of a line that are matched.
inline constexpr std::size_t MATCH_LINE_MAX_BYTES = 8192;
/// Most bytes of the "line", "match" and "0" captures.
inline constexpr std::size_t LINE_CAPTURE_MAX_BYTES = 256;
inline constexpr std::string_view REDACTED_MATCH_TEXT = "<full match suppressed: rule declares redact>";
inline constexpr std::string_view REDACTED_CAPTURE_TEXT = "<redacted>";

/// One rule's match on a line, before its event is built: the rule, the clock reading that becomes the
/// event's timestamp, and its captures (a run of `LineMatches::captures`, in the order of the event's map).
struct RuleMatch {
    const core::RuleDefinition* rule = nullptr;
    const core::RuleId* rule_id = nullptr;  ///< `rule->id` derived
    core::Timestamp timestamp;
    std::uint32_t first_capture = 0;
    std::uint32_t capture_count = 0;
};

/// What a probe remembers of its regex rules' recent searches: per rule, a few texts it searched and where
/// the groups fell, each text in the place its hash gives (a later text of that place takes it over). A
/// rule asked about a text it has searched answers from here, without searching: the same regex over the
/// same text finds the same groups. Each entry holds its regex, so that a rule of a later set is never
/// taken for one of an earlier set that happened to lie at the same address. Texts longer than
/// `MAX_TEXT_BYTES` are not kept, so a probe's memo stays within `PLACES` * `MAX_TEXT_BYTES` a rule.
class SearchMemo {
  public:
    static constexpr std::size_t PLACES = 64;
    static constexpr std::size_t MAX_TEXT_BYTES = 512;

    struct Entry {
        std::shared_ptr<const re2::RE2> regex;
        std::string text;
        bool matched = false;
        /// Per group: (offset in the text, size), or offset -1 where the group took no part.
        std::vector<std::pair<std::int32_t, std::int32_t>> groups;
    };
    /// The place of `text` among regex rule `index`'s entries; null for a text too long to keep.
    Entry* entry(std::size_t index, std::string_view text);

  private:
    std::vector<std::vector<Entry>> rules_;
};

/// The matches of one line, in the order of their events. Its views point into the line's text and the
/// rule set, so it is read while both are there. A caller that keeps it from line to line allocates
/// nothing for a line once its lists have grown, and with `memo` it searches a line its rule has just
/// searched only once.
struct LineMatches {
    std::vector<RuleMatch> matches;
    std::vector<core::CaptureView> captures;
    std::unique_ptr<SearchMemo> memo;  ///< kept across lines; none: every line is searched

    void clear() noexcept {
        matches.clear();
        captures.clear();
    }
    bool empty() const noexcept { return matches.empty(); }
    std::span<const core::CaptureView> captures_of(const RuleMatch& match) const noexcept {
        return std::span<const core::CaptureView>(captures.data() + match.first_capture, match.capture_count);
    }
};

/// The matches of `line` under `set`, into `out` (cleared first): the rules `match_line` would raise
/// events for, in the same order, each with the captures its event would carry.
void match_line_into(LineMatches& out, const CompiledRuleSet& set, const core::ContextFrame& line);
/// The same where the scan of the line's read named the rules that can match it (see below).
void match_line_into(LineMatches& out, const CompiledRuleSet& set, const core::ContextFrame& line,
                     std::span<const ScanHit> candidates);

/// The event of one match (`captures`: its run of the line's captures), stamped with the match's clock
/// reading; none when it fails the pointer check.
std::optional<core::PendingEvent> build_event(const RuleMatch& match,
                                              std::span<const core::CaptureView> captures,
                                              const core::ContextFrame& line,
                                              const core::BucketId& bucket_id);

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

}  // namespace cw::sifters
