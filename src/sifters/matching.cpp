/*
 * Matches one line against a compiled rule set and turns what matched into pending events. Keyword
 * rules are found first, by the stream's automaton, which also collects the regex set's atoms it
 * passes; the regex set then picks the regex rules that may match, using those atoms when the
 * scanner covers them, and each picked rule searches the line, with its last result kept in a
 * per-rule memo. Matches go into a `LineMatches` as `RuleMatch` entries that hold an offset and
 * count into one shared capture list, and `build_event` turns each into a `PendingEvent`. The
 * overload taking `ScanHit` candidates runs only the rules an earlier scan named, and falls back
 * to the full match when any hit is `ANY_RULE`.
 */
#include "sifters/matching.h"

#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <span>

#include <boost/container/small_vector.hpp>

#include "platform/utf8.h"
#include "sifters/regex_set.h"

namespace cw::sifters {
namespace {

// Added in this order after a match's own captures, each only when the match has no capture of
// that name yet.
constexpr std::string_view LINE_CAPTURE_NAMES[] = {"line", "match", "0"};

// The line captures "line", "match" and "0" that the match's `named` captures (the last ones of `out`) do not
// hold: the matched text cut to 256 bytes at a character boundary, or the suppression text when the rule
// redacts.
void add_line_captures(LineMatches& out, std::size_t named, std::string_view matching_text,
                       bool rule_redacts) {
    // All three added names share this one value.
    const std::string_view value =
        rule_redacts ? REDACTED_MATCH_TEXT
                     : platform::truncate_at_char_boundary(matching_text, LINE_CAPTURE_MAX_BYTES);
    // By position: the pushes below may move the list.
    const std::size_t first = out.captures.size() - named;
    for (const std::string_view name : LINE_CAPTURE_NAMES) {
        bool held = false;
        // Only the match's own captures are searched; the names in the list are distinct, so the
        // captures pushed here never need checking against each other.
        for (std::size_t i = first; i < first + named && !held; ++i) held = out.captures[i].name == name;
        if (!held) out.captures.push_back({name, value});
    }
}

// Records a match whose captures are every entry of `out.captures` from `first_capture` to the
// end, so the match's own captures must already be pushed; offset and count are stored as 32-bit
// values, and the time is read at the push.
void push_match(LineMatches& out, const core::RuleDefinition& rule, const core::RuleId& rule_id,
                std::size_t first_capture) {
    out.matches.push_back(RuleMatch{&rule, &rule_id, core::Timestamp::now(),
                                    static_cast<std::uint32_t>(first_capture),
                                    static_cast<std::uint32_t>(out.captures.size() - first_capture)});
}

// `index`: the rule's place in the set's regex rules, where the memo keeps its last search.
void match_regex_rule(const CompiledRegexRule& compiled, std::size_t index, std::string_view text,
                      LineMatches& out) {
    const auto groups = static_cast<std::size_t>(compiled.submatch_count);
    // Up to 16 submatches live on the stack; a rule with more groups uses the heap vector instead.
    re2::StringPiece small[16];
    std::vector<re2::StringPiece> large;
    re2::StringPiece* submatches = small;
    if (groups > std::size(small)) {
        large.resize(groups);
        submatches = large.data();
    }
    // Null when the line has no memo, or when `entry` refuses the text for being too long; the
    // search then runs unmemoized.
    SearchMemo::Entry* memo = out.memo ? out.memo->entry(index, text) : nullptr;
    // Memo places are picked by text hash, so two texts can share one; the entry is reused only
    // when regex, group count and the whole text all agree.
    if (memo != nullptr && memo->regex == compiled.regex && memo->groups.size() == groups &&
        memo->text == text) {
        if (!memo->matched) return;
        for (std::size_t g = 0; g < groups; ++g) {
            const auto [offset, size] = memo->groups[g];
            // An offset of -1 marks a group that took no part; the others are rebuilt as views
            // into the current `text`, not the stored copy.
            submatches[g] = offset < 0
                                ? re2::StringPiece()
                                : re2::StringPiece(text.data() + offset, static_cast<std::size_t>(size));
        }
    } else {
        const re2::StringPiece input(text.data(), text.size());
        // An ASCII line takes the rule's byte-wise form where it has one: the same answer, for less work.
        const RE2& regex =
            compiled.ascii_regex && platform::is_ascii(text) ? *compiled.ascii_regex : *compiled.regex;
        // A miss is stored too, so that the same text searched again returns at once through the
        // `matched` check.
        const bool matched =
            regex.Match(input, 0, input.size(), RE2::UNANCHORED, submatches, static_cast<int>(groups));
        if (memo != nullptr) {
            if (memo->regex != compiled.regex) memo->regex = compiled.regex;
            memo->text.assign(text);
            memo->matched = matched;
            memo->groups.resize(groups);
            for (std::size_t g = 0; g < groups; ++g) {
                const auto& group = submatches[g];
                // Groups are kept as (offset from the text's start, size), e.g. a group "42" at
                // byte 10 becomes {10, 2}, so the entry stays valid for any later buffer holding
                // the same bytes.
                memo->groups[g] = group.data() == nullptr
                                      ? std::pair<std::int32_t, std::int32_t>{-1, 0}
                                      : std::pair<std::int32_t, std::int32_t>{
                                            static_cast<std::int32_t>(group.data() - text.data()),
                                            static_cast<std::int32_t>(group.size())};
            }
        }
        if (!matched) return;
    }
    // Start of this match's captures, which `push_match` needs.
    const std::size_t first = out.captures.size();
    const auto& redact = compiled.rule.redact;
    // Group names are distinct, so each named group that took part is one new entry of the map.
    for (const auto& [index, name] : compiled.named_groups) {
        const auto& group = submatches[index];
        if (group.data() == nullptr) continue;
        // A group named in the rule's redact list keeps its name but gets `REDACTED_CAPTURE_TEXT`
        // as value.
        const bool redacted =
            !redact.empty() && std::find(redact.begin(), redact.end(), name) != redact.end();
        out.captures.push_back(
            {name, redacted ? REDACTED_CAPTURE_TEXT : std::string_view(group.data(), group.size())});
    }
    // Any redact entry at all makes the line captures show `REDACTED_MATCH_TEXT` rather than the
    // line.
    add_line_captures(out, out.captures.size() - first, text, !redact.empty());
    push_match(out, compiled.rule, compiled.rule_id, first);
}

// The keyword rules' matches, and (`atoms_found`) the regex set's atoms the scan came across.
void match_keywords(const CompiledRuleSet& set, const KeywordScanner& scanner, std::string_view text,
                    LineMatches& out, boost::container::small_vector<int, 16>& atoms_found) {
    // One flag per keyword rule, on the stack for the usual few.
    boost::container::small_vector<bool, 64> fired;
    // No keyword starting before this offset is reported; it moves to the end of each one that is.
    std::size_t resume = 0;
    // Occurrences come by end position, longest first: the first confirmed keyword that starts at or
    // after the resume point is the one the standard scan reports; the scan then resumes at its end.
    scanner.automaton.scan_overlapping(text, [&](const KeywordAutomaton::Match& match) {
        // Atoms are gathered from every occurrence, even those skipped below, so the regex set's
        // selection loses none.
        for (const int atom : scanner.atoms_of[match.pattern]) {
            if (std::find(atoms_found.begin(), atoms_found.end(), atom) == atoms_found.end()) {
                atoms_found.push_back(atom);
            }
        }
        // E.g. "abc" and "bcd" in "abcd": "abc" is reported and resume becomes 3; "bcd" starts at
        // 1 and is skipped.
        if (match.start < resume) return true;
        for (const auto& candidate : scanner.keywords_of[match.pattern]) {
            const auto& compiled = set.keyword_rules[candidate.rule];
            const std::string& keyword = compiled.keywords[candidate.keyword];
            // One automaton pattern can stand for several rules' keywords, so each one's bytes are
            // compared at the start.
            if (text.compare(match.start, keyword.size(), keyword) != 0) continue;
            resume = match.end;
            // The flags are sized only on the first confirmed keyword, so a line with none
            // allocates nothing.
            if (fired.empty()) fired.resize(set.keyword_rules.size(), false);
            // A rule fires at most once per line, but its later keywords still move the resume
            // point.
            if (fired[candidate.rule]) break;
            fired[candidate.rule] = true;
            const std::size_t first = out.captures.size();
            // The single "keyword" capture is why `add_line_captures` is told one capture is the
            // match's own.
            out.captures.push_back({"keyword", keyword});
            add_line_captures(out, 1, text, !compiled.rule.redact.empty());
            push_match(out, compiled.rule, compiled.rule_id, first);
            break;
        }
        return true;
    });
}

}  // namespace

// Each rule gets `PLACES` slots, made on first use, and the text's hash picks one; texts over
// `MAX_TEXT_BYTES` get none and are never memoized.
SearchMemo::Entry* SearchMemo::entry(std::size_t index, std::string_view text) {
    if (text.size() > MAX_TEXT_BYTES) return nullptr;
    if (index >= rules_.size()) rules_.resize(index + 1);
    auto& places = rules_[index];
    if (places.empty()) places.resize(PLACES);
    return &places[std::hash<std::string_view>{}(text) % PLACES];
}

namespace {

// The summary is rendered from the rule's template with the captures; when rendering fails the raw
// template is used instead.
core::PendingEvent event_of(const core::RuleDefinition& rule, const core::RuleId& rule_id,
                            const core::ContextFrame& line, const core::BucketId& bucket_id,
                            core::CaptureMap captures, core::Timestamp timestamp) {
    core::PendingEvent event;
    auto summary = core::render_summary(rule.summary_template, captures);
    event.summary = summary ? std::move(*summary) : rule.summary_template;
    event.timestamp = timestamp;
    event.bucket_id = bucket_id;
    event.severity = rule.severity;
    event.kind = rule.event_kind;
    event.rule = core::RuleRef{rule_id, rule.version};
    event.source = core::EventSource{line.probe_id, core::SourceType::Process, line.stream, std::nullopt};
    event.captures = std::move(captures);
    event.pointer =
        core::SourcePointer{line.frame_id, line.line, line.byte_offset, std::nullopt, line.stream, true};
    if (!rule.tags.empty()) event.tags = rule.tags;
    return event;
}

}  // namespace

// None when `check_pointer` rejects the event's source pointer; `build_all` then simply drops that
// match.
std::optional<core::PendingEvent> build_event(const RuleMatch& match,
                                              std::span<const core::CaptureView> captures,
                                              const core::ContextFrame& line,
                                              const core::BucketId& bucket_id) {
    core::CaptureMap map;
    map.reserve(captures.size());
    // A match's names are distinct (the regex's groups, or "keyword", then the line captures it lacks).
    for (const auto& capture : captures) map.append_new(capture.name, capture.value);
    auto event = event_of(*match.rule, *match.rule_id, line, bucket_id, std::move(map), match.timestamp);
    if (!core::check_pointer(event)) return std::nullopt;
    return event;
}

void match_line_into(LineMatches& out, const CompiledRuleSet& set, const core::ContextFrame& line) {
    // Earlier results are cleared first; every capture is a view into `text`, cut to
    // `MATCH_LINE_MAX_BYTES` at a character boundary.
    out.clear();
    const std::string_view text = platform::truncate_at_char_boundary(line.text, MATCH_LINE_MAX_BYTES);

    const KeywordScanner* scanner = set.keyword_scanner(line.stream);
    // Few atoms occur on one line; they stay off the heap.
    boost::container::small_vector<int, 16> atoms_found;
    if (scanner != nullptr) match_keywords(set, *scanner, text, out, atoms_found);

    if (set.regex_set) {
        // The atoms narrow the selection only when the scanner covers every atom; otherwise the
        // set scans the line itself.
        const auto selected =
            scanner != nullptr && scanner->covers_atoms
                ? set.regex_set->matching(text, std::span<const int>(atoms_found.data(), atoms_found.size()))
                : set.regex_set->matching(text);
        if (selected) {
            for (const int index : *selected) {
                const auto& compiled = set.regex_rules[static_cast<std::size_t>(index)];
                // The set selects by text alone, so rules for other streams are filtered out here.
                if (compiled.rule.applies_to(line.stream))
                    match_regex_rule(compiled, static_cast<std::size_t>(index), text, out);
            }
        } else {
            // The set's DFA gave up on this line: every rule searches on its own so that no event is lost.
            for (std::size_t index = 0; index < set.regex_rules.size(); ++index) {
                const auto& compiled = set.regex_rules[index];
                if (compiled.rule.applies_to(line.stream)) match_regex_rule(compiled, index, text, out);
            }
        }
    }
}

void match_line_into(LineMatches& out, const CompiledRuleSet& set, const core::ContextFrame& line,
                     std::span<const ScanHit> candidates) {
    // One hit that names no particular rule means the candidate list cannot narrow the work.
    if (std::any_of(candidates.begin(), candidates.end(),
                    [](const ScanHit& hit) { return hit.rule == ScanHit::ANY_RULE; })) {
        match_line_into(out, set, line);
        return;
    }
    out.clear();
    const std::string_view text = platform::truncate_at_char_boundary(line.text, MATCH_LINE_MAX_BYTES);
    const std::size_t keyword_count = set.keyword_rules.size();
    // Every keyword of the stream is looked for as one scan reports them, once some keyword rule may match.
    const KeywordScanner* scanner = set.keyword_scanner(line.stream);
    // Keyword rules come first in rule numbering and candidates are in rule order, so the front
    // hit tells whether any keyword rule is named; the scan then reports all the stream's keyword
    // rules, not only the named ones.
    if (scanner != nullptr && !candidates.empty() && candidates.front().rule < keyword_count) {
        boost::container::small_vector<int, 16> atoms_found;
        match_keywords(set, *scanner, text, out, atoms_found);
    }
    // The candidates are in rule order.
    for (const ScanHit& hit : candidates) {
        if (hit.rule < keyword_count) continue;
        // Regex rules are numbered after the keyword rules: with 5 keyword rules, hit 7 is regex
        // rule 2.
        const std::size_t index = hit.rule - keyword_count;
        const auto& compiled = set.regex_rules[index];
        if (compiled.rule.applies_to(line.stream)) match_regex_rule(compiled, index, text, out);
    }
}

namespace {

void build_all(std::vector<core::PendingEvent>& events, const LineMatches& matches,
               const core::ContextFrame& line, const core::BucketId& bucket_id) {
    for (const RuleMatch& match : matches.matches) {
        if (auto event = build_event(match, matches.captures_of(match), line, bucket_id))
            events.push_back(std::move(*event));
    }
}

}  // namespace

std::vector<core::PendingEvent> match_line(const SifterSlot& slot, const core::ContextFrame& line,
                                           const core::BucketId& bucket_id) {
    // The slot's current rule set is taken once; without one the line yields no events.
    const auto set = slot.current();
    if (!set) return {};
    return match_line(*set, line, bucket_id);
}

void match_line_into(std::vector<core::PendingEvent>& events, const CompiledRuleSet& set,
                     const core::ContextFrame& line, const core::BucketId& bucket_id) {
    // Events are appended after any already in `events`; matches that fail `build_event` add none.
    LineMatches matches;
    match_line_into(matches, set, line);
    build_all(events, matches, line, bucket_id);
}

void match_line_into(std::vector<core::PendingEvent>& events, const CompiledRuleSet& set,
                     const core::ContextFrame& line, const core::BucketId& bucket_id,
                     std::span<const ScanHit> candidates) {
    LineMatches matches;
    match_line_into(matches, set, line, candidates);
    build_all(events, matches, line, bucket_id);
}

std::vector<core::PendingEvent> match_line(const CompiledRuleSet& set, const core::ContextFrame& line,
                                           const core::BucketId& bucket_id) {
    std::vector<core::PendingEvent> events;
    match_line_into(events, set, line, bucket_id);
    return events;
}

std::vector<core::PendingEvent> match_line(const CompiledRuleSet& set, const core::ContextFrame& line,
                                           const core::BucketId& bucket_id,
                                           std::span<const ScanHit> candidates) {
    std::vector<core::PendingEvent> events;
    match_line_into(events, set, line, bucket_id, candidates);
    return events;
}

}  // namespace cw::sifters
