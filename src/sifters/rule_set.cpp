/*
 * Turns rule definitions into an immutable compiled rule set and keeps the current one swappable.
 * `judge_rule` validates each rule and compiles regex patterns. `compile` then builds a regex set
 * within a size budget and, per stream, a keyword scanner and a line scanner; streams with
 * identical applicable rules share one scanner. `SetCheck` runs the same judging once, up front,
 * so any subset of rules can be tested against the set budget. `SifterSlot` guards the current set
 * with a shared mutex and bumps a generation counter on each swap, and `SlotReader` re-reads the
 * set only when that counter moves.
 */
#include "sifters/rule_set.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include <re2/re2.h>

#include "core/regex.h"
#include "platform/ascii.h"
#include "platform/saturating.h"
#include "sifters/regex_set.h"
#include "sifters/scan_pattern.h"

namespace cw::sifters {
namespace {

// Ceiling on `regex_set_limit` whatever the rule count, since the per-rule budget times the count
// grows without bound.
constexpr std::int64_t SET_LIMIT_CAP = 16'777'216;
// The scanner loops visit stream indices below this, casting each index to `core::Stream`.
constexpr std::size_t STREAM_COUNT = 5;

// `submatch_count` is the whole match plus the highest group index: groups at indexes 1 and 3 give
// 4. Clearing first matters because `run_as_judged` calls this again on a rule already read.
void read_groups(CompiledRegexRule& compiled) {
    compiled.named_groups.clear();
    compiled.submatch_count = 1;
    for (const auto& [index, name] : compiled.regex->CapturingGroupNames()) {
        compiled.named_groups.emplace_back(index, name);
        compiled.submatch_count = std::max(compiled.submatch_count, index + 1);
    }
}

// Errors about the combined regex set belong to no single rule, so they carry "<set>" where a rule
// id would go.
SifterError set_error(std::string text) {
    return SifterError{SifterError::Code::RegexCompile, "<set>", std::move(text)};
}

// Whether a rule can be in a rule set at all, the checks `compile` and `SetCheck` share: for a regex
// rule, its pattern as written compiled alone (null for a keyword rule).
std::expected<std::unique_ptr<RE2>, SifterError> judge_rule(const core::RuleDefinition& rule) {
    // Checks run as validation, then status, then kind; only the first failure is reported.
    if (auto valid = rule.validate(); !valid)
        return std::unexpected(SifterError{SifterError::Code::Validation, rule.id, valid.error().display()});
    if (rule.status != core::RuleStatus::Active)
        return std::unexpected(SifterError{SifterError::Code::NotActive, rule.id, {}});
    switch (rule.kind) {
        case core::RuleKind::Keyword:
            if (!rule.keywords || rule.keywords->empty())
                return std::unexpected(SifterError{SifterError::Code::EmptyKeywords, rule.id, {}});
            // Null means "keyword rule, accepted", which callers tell apart from a compiled regex.
            return nullptr;
        case core::RuleKind::Regex: {
            if (!rule.pattern)
                return std::unexpected(SifterError{SifterError::Code::MissingPattern, rule.id, {}});
            auto judged = core::compile_regex(*rule.pattern);
            if (!judged)
                return std::unexpected(SifterError{SifterError::Code::RegexCompile, rule.id, judged.error()});
            return std::move(*judged);
        }
        // Every kind other than keyword and regex is refused, and the error names the rule id
        // together with the kind.
        default:
            return std::unexpected(
                SifterError{SifterError::Code::NotImplemented,
                            rule.id + "/" + std::string(core::rule_kind_display_name(rule.kind)),
                            {}});
    }
}

// The regex rule as it runs, from its pattern as `judge_rule` compiled it, and its place in the rule
// set's regex set.
std::pair<CompiledRegexRule, RegexSet::Member> compile_regex_rule(const core::RuleDefinition& rule,
                                                                  std::unique_ptr<RE2> judged) {
    // The judged pattern and its program size are read here, before `judged` is moved into
    // `running_regex` on the next line.
    RegexSet::Member member{judged->pattern(), {}, judged->ProgramSize(), 0};
    auto running = core::running_regex(*rule.pattern, std::move(judged));
    member.running = running.regex->pattern();
    member.added_size = running.added_size;
    std::shared_ptr<const RE2> ascii = core::ascii_regex(*rule.pattern, *running.regex, running.unicode());
    // `named_groups` and `submatch_count` start empty and at 1, and `read_groups` fills them. The
    // line requirement and scan pattern come from the running pattern text, so line filtering
    // agrees with the regex that actually runs.
    CompiledRegexRule compiled{rule,
                               std::shared_ptr<const RE2>(std::move(running.regex)),
                               std::move(ascii),
                               {},
                               1,
                               core::RuleId::derive(rule.id),
                               line_requirement(member.running),
                               sifters::scan_pattern(member.running)};
    read_groups(compiled);
    return std::pair{std::move(compiled), std::move(member)};
}

// A rule that ran with Unicode classes, back to its form as judged (its set could not hold the others).
void run_as_judged(CompiledRegexRule& compiled, const RegexSet::Member& member) {
    // An `added_size` of zero means the running form added nothing over the judged one, so there
    // is nothing to undo.
    if (member.added_size == 0) return;
    // Everything derived from the running pattern is rebuilt from the judged text: the regex, the
    // ASCII regex (without Unicode), the requirement and the scan pattern. Otherwise the scanners
    // would filter by a pattern that no longer runs.
    compiled.regex = std::make_shared<const RE2>(member.judged, core::regex_options());
    compiled.ascii_regex = core::ascii_regex(*compiled.rule.pattern, *compiled.regex, false);
    compiled.requirement = line_requirement(member.judged);
    compiled.scan_pattern = sifters::scan_pattern(member.judged);
    read_groups(compiled);
}

// Appends `offset` plus the index of each of `rules` that reads lines of `stream`.
template <class Compiled>
void add_applicable(std::vector<std::uint32_t>& applicable, const std::vector<Compiled>& rules,
                    std::size_t stream, std::uint32_t offset = 0) {
    // `offset` lets regex rules be numbered after keyword rules in one combined index space.
    for (std::uint32_t index = 0; index < rules.size(); ++index) {
        if (rules[index].rule.applies_to(static_cast<core::Stream>(stream)))
            applicable.push_back(offset + index);
    }
}

// Builds one keyword scanner per stream over the ASCII-lowered keywords of the applicable keyword
// rules plus the regex set's atoms. Streams whose applicable rule list is identical share the
// scanner kept in `built`.
void build_keyword_scanners(CompiledRuleSet& set) {
    const std::vector<std::string>* atoms = set.regex_set ? set.regex_set->atoms() : nullptr;
    std::map<std::vector<std::uint32_t>, std::shared_ptr<const KeywordScanner>> built;
    for (std::size_t stream = 0; stream < STREAM_COUNT; ++stream) {
        std::vector<std::uint32_t> applicable;
        add_applicable(applicable, set.keyword_rules, stream);
        // A stream is left without a scanner only when no keyword rule applies and there are no
        // atoms. With atoms, even an empty rule list gets a scanner.
        if (applicable.empty() && (atoms == nullptr || atoms->empty())) continue;
        auto& scanner = built[applicable];
        if (!scanner) {
            auto fresh = std::make_shared<KeywordScanner>();
            std::vector<std::string> texts;
            std::map<std::string, std::uint32_t, std::less<>> position;
            // Each distinct text gets one entry, and `keywords_of` and `atoms_of` grow in step
            // with `texts` so their indexes line up. For example, keywords "Error" and "error"
            // both lower to "error" and share one entry holding two (rule, keyword) pairs.
            auto entry_for = [&](std::string text) -> std::uint32_t {
                auto [found, inserted] = position.try_emplace(text, static_cast<std::uint32_t>(texts.size()));
                if (inserted) {
                    texts.push_back(std::move(text));
                    fresh->keywords_of.emplace_back();
                    fresh->atoms_of.emplace_back();
                }
                return found->second;
            };
            for (const std::uint32_t rule : applicable) {
                const auto& keywords = set.keyword_rules[rule].keywords;
                for (std::uint32_t keyword = 0; keyword < keywords.size(); ++keyword) {
                    // `keyword` indexes the rule's keywords in the sorted order `compile` gave
                    // them.
                    fresh->keywords_of[entry_for(platform::ascii_lowered(keywords[keyword]))].push_back(
                        {rule, keyword});
                }
            }
            if (atoms != nullptr) {
                for (std::size_t atom = 0; atom < atoms->size(); ++atom) {
                    fresh->atoms_of[entry_for((*atoms)[atom])].push_back(static_cast<int>(atom));
                }
                // Set whenever the regex set provides an atoms list, even an empty one.
                fresh->covers_atoms = true;
            }
            fresh->automaton = KeywordAutomaton::build(texts, true);
            scanner = std::move(fresh);
        }
        set.keyword_scanners[stream] = scanner;
    }
}

// Same sharing as the keyword scanners, but the key mixes both rule kinds. With 3 keyword rules,
// regex rule 1 gets index 4, and `index < keyword_count` tells the kinds apart.
void build_line_scanners(CompiledRuleSet& set, LineScanner::Engine engine) {
    // Keyed by the rules that apply (keyword rules, then regex rules offset past them).
    std::map<std::vector<std::uint32_t>, std::shared_ptr<const LineScanner>> built;
    const auto keyword_count = static_cast<std::uint32_t>(set.keyword_rules.size());
    for (std::size_t stream = 0; stream < STREAM_COUNT; ++stream) {
        std::vector<std::uint32_t> applicable;
        add_applicable(applicable, set.keyword_rules, stream);
        add_applicable(applicable, set.regex_rules, stream, keyword_count);
        // Streams that no rule applies to get no line scanner.
        if (applicable.empty()) continue;
        auto& scanner = built[applicable];
        if (!scanner) {
            std::vector<ScanRule> scan_rules;
            for (const std::uint32_t index : applicable) {
                if (index < keyword_count) {
                    scan_rules.push_back(ScanRule::of_keywords(set.keyword_rules[index].keywords));
                } else {
                    const auto& compiled = set.regex_rules[index - keyword_count];
                    scan_rules.push_back(ScanRule::of_regex(compiled.requirement, compiled.scan_pattern));
                }
                // The scan names a line's rules as the matcher counts them: keyword rules, then regex rules.
                scan_rules.back().id = index;
            }
            scanner = LineScanner::build(scan_rules, engine);
        }
        set.line_scanners[stream] = scanner;
    }
}

}  // namespace

// Null for an index past the array or for a stream that was skipped when scanners were built.
const LineScanner* CompiledRuleSet::line_scanner(core::Stream stream) const noexcept {
    const auto index = static_cast<std::size_t>(stream);
    return index < line_scanners.size() ? line_scanners[index].get() : nullptr;
}

const KeywordScanner* CompiledRuleSet::keyword_scanner(core::Stream stream) const noexcept {
    const auto index = static_cast<std::size_t>(stream);
    return index < keyword_scanners.size() ? keyword_scanners[index].get() : nullptr;
}

// Saturating arithmetic keeps a huge rule count from overflowing before the cap applies; zero
// rules give a limit of 0.
std::int64_t regex_set_limit(std::size_t regex_rule_count) noexcept {
    const auto count = platform::saturating_cast<std::int64_t>(regex_rule_count);
    return std::min(platform::saturating_mul(core::REGEX_SIZE_LIMIT, count), SET_LIMIT_CAP);
}

// `judged_` lines up with `rules` by index and holds, for each rule, either its error, nullopt for
// a keyword rule, or the judged pattern with its program size.
SetCheck::SetCheck(std::span<const core::RuleDefinition> rules) {
    judged_.reserve(rules.size());
    for (const auto& rule : rules) {
        auto regex = judge_rule(rule);
        if (!regex) {
            judged_.emplace_back(std::unexpected(std::move(regex.error())));
        } else if (*regex == nullptr) {
            judged_.emplace_back(std::nullopt);
        } else {
            judged_.emplace_back(Pattern{(*regex)->pattern(), (*regex)->ProgramSize()});
        }
    }
}

// Reports the first failing rule among `indices`, and `at` throws on an index past the rules
// given. Keyword rules add no member, and members use the judged pattern rather than the running
// one. If no regex rule is picked, the check succeeds without judging a set.
std::expected<void, SifterError> SetCheck::check(std::span<const std::size_t> indices) const {
    std::vector<RegexSet::Member> members;
    for (const std::size_t index : indices) {
        const auto& judged = judged_.at(index);
        if (!judged) return std::unexpected(judged.error());
        if (*judged) members.push_back(RegexSet::Member{(*judged)->judged, {}, (*judged)->size, 0});
    }
    if (members.empty()) return {};
    if (auto fits = RegexSet::judge(members, regex_set_limit(members.size())); !fits)
        return std::unexpected(set_error(fits.error()));
    return {};
}

std::expected<void, SifterError> SetCheck::check() const {
    std::vector<std::size_t> all(judged_.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return check(all);
}

// Stops at the first rule `judge_rule` refuses. `keyword_pattern_rule` gets one entry per keyword
// naming its rule: rules with 2 and 3 keywords give [0, 0, 1, 1, 1].
std::expected<std::shared_ptr<const CompiledRuleSet>, SifterError> compile(
    std::span<const core::RuleDefinition> rules, LineScanner::Engine engine) {
    auto set = std::make_shared<CompiledRuleSet>();
    std::vector<RegexSet::Member> members;
    for (const auto& rule : rules) {
        auto judged = judge_rule(rule);
        if (!judged) return std::unexpected(std::move(judged.error()));
        if (rule.kind == core::RuleKind::Keyword) {
            CompiledKeywordRule compiled{rule, *rule.keywords, core::RuleId::derive(rule.id)};
            std::sort(compiled.keywords.begin(), compiled.keywords.end());
            const auto index = static_cast<std::uint32_t>(set->keyword_rules.size());
            set->keyword_pattern_rule.insert(set->keyword_pattern_rule.end(), compiled.keywords.size(),
                                             index);
            set->keyword_rules.push_back(std::move(compiled));
        } else {
            auto compiled = compile_regex_rule(rule, std::move(*judged));
            set->regex_rules.push_back(std::move(compiled.first));
            members.push_back(std::move(compiled.second));
        }
    }
    if (!set->regex_rules.empty()) {
        // `members` lines up with `regex_rules` by index, which `run_as_judged` relies on.
        auto regex_set = RegexSet::build(members, regex_set_limit(members.size()));
        if (!regex_set) return std::unexpected(set_error(regex_set.error()));
        // If the set runs as judged, every regex rule reverts, so each rule and the set agree on
        // which pattern is in force.
        if (regex_set->runs_as_judged()) {
            for (std::size_t index = 0; index < members.size(); ++index)
                run_as_judged(set->regex_rules[index], members[index]);
        }
        set->regex_set = std::make_shared<const RegexSet>(std::move(*regex_set));
    }
    // Keyword scanners need the regex set's atoms, and line scanners need each rule's requirement
    // after any revert, so both come last.
    build_keyword_scanners(*set);
    build_line_scanners(*set, engine);
    return std::shared_ptr<const CompiledRuleSet>(std::move(set));
}

SifterSlot::SifterSlot(std::shared_ptr<const CompiledRuleSet> initial) : set_(std::move(initial)) {}

// Returns a shared copy, which keeps the set alive for the caller even after a later `replace`.
std::shared_ptr<const CompiledRuleSet> SifterSlot::current() const {
    std::shared_lock lock(mutex_);
    return set_;
}

// `compile` uses its default engine here. If compiling fails, the slot keeps its current set.
std::expected<std::pair<std::size_t, std::size_t>, SifterError> SifterSlot::rebind(
    std::span<const core::RuleDefinition> rules) {
    auto compiled = compile(rules);
    if (!compiled) return std::unexpected(compiled.error());
    return replace(std::move(*compiled));
}

// Returns the old and new rule counts. A retired slot installs nothing and leaves the generation
// alone; it only records the new count, and `set` is dropped on return.
std::pair<std::size_t, std::size_t> SifterSlot::replace(std::shared_ptr<const CompiledRuleSet> set) {
    const std::size_t new_count = set ? set->rule_count() : 0;
    std::shared_ptr<const CompiledRuleSet> replaced;
    std::size_t old_count = 0;
    {
        std::unique_lock lock(mutex_);
        if (retired_) {
            old_count = std::exchange(retired_rule_count_, new_count);
        } else {
            // The old set is held in `replaced` so that its destruction happens after the lock is
            // released.
            replaced = std::exchange(set_, std::move(set));
            old_count = replaced ? replaced->rule_count() : 0;
            // Release ordering pairs with the readers that compare generations in
            // `SlotReader::current`.
            generation_.fetch_add(1, std::memory_order_release);
        }
    }
    // Sets are let go outside the lock (a retired slot drops `set` here too).
    return std::pair{old_count, new_count};
}

// Calling this again does nothing. The recorded count becomes the "old" count a later `replace`
// reports, and `dropped` is destroyed after the lock scope closes.
void SifterSlot::retire() {
    std::shared_ptr<const CompiledRuleSet> dropped;
    {
        std::unique_lock lock(mutex_);
        if (retired_) return;
        retired_ = true;
        retired_rule_count_ = set_ ? set_->rule_count() : 0;
        dropped = std::move(set_);
        generation_.fetch_add(1, std::memory_order_release);
    }
}

// Takes the slot's lock only when the generation has moved. The returned pointer stays valid while
// this reader holds `set_`, and it is null once the slot is retired.
const CompiledRuleSet* SlotReader::current() {
    const std::uint64_t generation = slot_->generation();
    if (generation != generation_) {
        set_ = slot_->current();
        generation_ = generation;
    }
    return set_.get();
}

}  // namespace cw::sifters
