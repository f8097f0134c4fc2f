/*
 * Checks rule compilation and the slots that hold compiled sets. compile turns a rule list into a
 * shared CompiledRuleSet or the first SifterError, and match_line runs a set over one frame,
 * optionally limited to the hits of a stream's LineScanner. SetCheck answers for index subsets of
 * one pool what compile would answer. SifterSlot holds the current set, swaps it on rebind or
 * replace, and reports old and new rule counts. SlotReader follows the slot's swaps and lets go of
 * a retired set.
 */
#include "sifters/rule_set.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "core/rule_pack.h"
#include "sifters/error.h"
#include "sifters/matching.h"
#include "sifters/rule_fixtures.h"
#include "support/source_dir.h"

namespace cw::sifters {
namespace {

using testing::frame;
using testing::keyword_rule;
using testing::regex_rule;

TEST(SifterError, DisplayTexts) {
    using Code = SifterError::Code;
    // Each error carries a code, a rule id and a detail; the detail shows only for codes whose
    // text has room for it.
    const std::vector<std::pair<SifterError, std::string>> cases = {
        {{Code::NotActive, "r1", ""}, "rule 'r1' is not runtime-eligible (status != Active)"},
        {{Code::NotImplemented, "r1/Prompt", ""}, "rule 'r1/Prompt' kind is not implemented at MVP"},
        {{Code::RegexCompile, "<set>", "boom"}, "rule '<set>' regex failed to compile: boom"},
        {{Code::EmptyKeywords, "r1", ""}, "rule 'r1' keyword list is empty"},
        {{Code::MissingPattern, "r1", ""}, "rule 'r1' pattern is missing"},
        {{Code::Validation, "r1", "why"}, "rule 'r1' validation failed: why"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

// An empty list is not an error: it yields a set with no regex set and a null keyword scanner for
// every stream, so no line produces events.
TEST(Compile, EmptyListMatchesNothing) {
    auto set = compile({});
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ((*set)->rule_count(), 0u);
    EXPECT_EQ((*set)->regex_set, nullptr);
    for (const auto& scanner : (*set)->keyword_scanners) EXPECT_EQ(scanner, nullptr);
    EXPECT_TRUE(match_line(**set, frame("error everywhere"), core::BucketId::generate()).empty());
}

// Rules are checked in list order and the first failure is returned: "ok" passes and the draft
// fails on status. A rule both invalid and Disabled reports the validation failure, so validation
// runs before the status check.
TEST(Compile, FirstFailingRuleEndsTheCompile) {
    auto draft = keyword_rule("draft.rule", {"x"});
    draft.status = core::RuleStatus::Draft;
    auto invalid_and_inactive = keyword_rule("bad.rule", {});
    invalid_and_inactive.status = core::RuleStatus::Disabled;
    const std::vector<std::pair<std::vector<core::RuleDefinition>, std::string>> cases = {
        {{keyword_rule("ok", {"a"}), draft}, "rule 'draft.rule' is not runtime-eligible (status != Active)"},
        {{invalid_and_inactive, draft},
         "rule 'bad.rule' validation failed: rule 'bad.rule' kind=Keyword requires a non-empty keywords "
         "list"},
    };
    for (const auto& [rules, text] : cases) {
        auto set = compile(rules);
        ASSERT_FALSE(set.has_value()) << text;
        EXPECT_EQ(set.error().display(), text);
    }
}

// Two rules with id "a" plus one regex rule.
TEST(Compile, KeywordsAreSortedAndDuplicatesKept) {
    const std::vector rules = {keyword_rule("a", {"b", "a", "a"}), keyword_rule("a", {"z"}),
                               regex_rule("r", "x+")};
    auto set = compile(rules);
    ASSERT_TRUE(set.has_value()) << set.error().display();
    // Keywords are sorted within their rule; the repeated "a" stays.
    EXPECT_EQ((*set)->keyword_rules[0].keywords, (std::vector<std::string>{"a", "a", "b"}));
    // Maps each keyword pattern to the index of its keyword rule: three from the first rule (0),
    // one from the second (1); the regex rule takes no entry.
    EXPECT_EQ((*set)->keyword_pattern_rule, (std::vector<std::uint32_t>{0, 0, 0, 1}));
    EXPECT_EQ((*set)->rule_count(), 3u);  // equal ids are not refused
}

// 10 rules give 655,360, i.e. 65,536 each; 300 rules would exceed the cap of 16,777,216, and
// SIZE_MAX also yields the cap rather than a wrapped small value.
TEST(Compile, SetLimitScalesWithTheRuleCountUpToTheCap) {
    EXPECT_EQ(regex_set_limit(10), 655'360);
    EXPECT_EQ(regex_set_limit(300), 16'777'216);
    EXPECT_EQ(regex_set_limit(SIZE_MAX), 16'777'216);
}

// Patterns that fit their own limit, some of them with Unicode classes that take much of the set's
// engine, fit a set of their own and one with every built-in pack.
// Every rule of the built-in packs, active.
std::vector<core::RuleDefinition> builtin_pack_rules() {
    // Each rule of every .json pack under src/store/rules is forced to Active, so compile does not
    // stop at a draft or disabled rule.
    std::vector<core::RuleDefinition> packs;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(CW_SOURCE_DIR) / "src/store/rules")) {
        if (entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto pack = core::read_rule_pack(text);
        // A pack that fails to parse is recorded as a failure and skipped, so the other packs
        // still load.
        EXPECT_TRUE(pack.has_value()) << entry.path();
        if (!pack) continue;
        for (auto rule : pack->rules) {
            rule.status = core::RuleStatus::Active;
            packs.push_back(std::move(rule));
        }
    }
    return packs;
}

TEST(Compile, APatternThatFitsAloneFitsASetWithTheBuiltInPacks) {
    const std::vector<core::RuleDefinition> packs = builtin_pack_rules();
    // Guards against an empty rules directory, which would make the combined compile trivially
    // pass.
    ASSERT_GT(packs.size(), 20u);
    // "q" followed by 81 groups of 100 letters; it matches "q" plus 8,100 letters and is large
    // enough to stress the set's size limit.
    std::string large = "q";
    for (int i = 0; i < 81; ++i) large += "[a-z]{100}";
    const std::pair<std::string, std::string> cases[] = {
        {"(?i)\\p{L}+ error", "Build ERROR"},          {"^\\p{Lu}\\p{Ll}+Error: (?P<msg>.*)$", "TypeError: "},
        {"(?i)error:\\s+\\pL+", "ERROR: caf\xc3\xa9"}, {"\\PL\\PL\\PL", "1 2"},
        {"^\\w{500}$", std::string(500, 'w')},         {"^\\w{900}$", std::string(900, 'w')},
        {large, "q" + std::string(8100, 'z')},
    };
    for (const auto& [pattern, line] : cases) {
        SCOPED_TRACE(pattern.substr(0, 40));
        std::vector<core::RuleDefinition> rules = {regex_rule("fits", pattern)};
        auto alone = compile(rules);
        ASSERT_TRUE(alone.has_value()) << alone.error().display();
        // Alone, the rule must compile and fire exactly once on its line.
        EXPECT_EQ(match_line(**alone, frame(line), core::BucketId::generate()).size(), 1u);
        // The pack rules are appended after the tested rule, so the set grows without reordering
        // it.
        rules.insert(rules.end(), packs.begin(), packs.end());
        auto with_packs = compile(rules);
        ASSERT_TRUE(with_packs.has_value()) << with_packs.error().display();
        std::size_t fired = 0;
        // Pack rules may also fire on the same line; only events of the tested rule are counted.
        for (const auto& event : match_line(**with_packs, frame(line), core::BucketId::generate()))
            fired += event.kind == "re_fits" ? 1 : 0;
        EXPECT_EQ(fired, 1u);
    }
}

// What the scan of the raw read looks for, and what the matcher lets through, never loses a line the
// decoded text matches: the literal scan does not look for U+FFFD (a byte that is not UTF-8) and lets
// every line beyond ASCII through for a caseless literal (case folding reaches KELVIN SIGN and LONG S);
// the pattern scan takes U+FFFD and those folds into the patterns themselves.
TEST(Compile, TheScanAndThePrefilterLetThroughWhatTheDecodedLineMatches) {
    // The UTF-8 bytes of U+FFFD.
    const std::string replacement = "\xef\xbf\xbd";
    const std::vector only_replacement = {keyword_rule("r", {replacement})};
    auto only = compile(only_replacement, LineScanner::Engine::Automaton);
    ASSERT_TRUE(only.has_value());
    // The Automaton engine cannot look for this keyword, so its scanner passes every line.
    EXPECT_TRUE((*only)->line_scanner(core::Stream::Stdout)->every_line());
    auto by_pattern = compile(only_replacement, LineScanner::Engine::SimdUnchecked);
    ASSERT_TRUE(by_pattern.has_value());
    // The SimdUnchecked engine turns the same keyword into a pattern rule instead of passing every
    // line.
    EXPECT_FALSE((*by_pattern)->line_scanner(core::Stream::Stdout)->every_line());
    EXPECT_EQ((*by_pattern)->line_scanner(core::Stream::Stdout)->pattern_rules(), 1u);
    auto around = compile(std::vector{keyword_rule("r", {"a" + replacement + "bc"})});
    ASSERT_TRUE(around.has_value());
    // Around U+FFFD, the literal kept is "bc", not a piece that holds U+FFFD.
    EXPECT_EQ((*around)->line_scanner(core::Stream::Stdout)->literals(),
              (std::vector<RequiredLiteral>{{"bc", false}}));

    // Both "ci" and "sign" match the KELVIN SIGN text; "stop" matches LONG S; "other" and "kw" add
    // a plain regex and a keyword rule.
    const std::vector rules = {regex_rule("ci", "(?i)kelvin"), regex_rule("sign", "\\x{212A}elvin"),
                               regex_rule("stop", "(?i)stop"), regex_rule("other", "panicked at"),
                               keyword_rule("kw", {"make"})};
    auto literal_scan = compile(rules, LineScanner::Engine::Automaton);
    ASSERT_TRUE(literal_scan.has_value()) << literal_scan.error().display();
    // One caseless rule makes the whole literal scan caseless.
    EXPECT_TRUE((*literal_scan)->line_scanner(core::Stream::Stdout)->caseless());
    auto set = compile(rules, LineScanner::Engine::SimdUnchecked);
    ASSERT_TRUE(set.has_value()) << set.error().display();
    // The pattern scan needs no caseless pass because folds are in the patterns, and it takes all
    // five rules, the keyword rule included.
    EXPECT_FALSE((*set)->line_scanner(core::Stream::Stdout)->caseless());
    EXPECT_EQ((*set)->line_scanner(core::Stream::Stdout)->pattern_rules(), rules.size());
    const auto kinds = [&](const std::string& text) {
        std::vector<std::string> out;
        for (const auto& event : match_line(**set, frame(text), core::BucketId::generate()))
            out.push_back(event.kind);
        return out;
    };
    // KELVIN SIGN followed by "elvin" fires both the caseless rule and the one naming U+212A.
    EXPECT_EQ(kinds("\xe2\x84\xaa"
                    "elvin"),
              (std::vector<std::string>{"re_ci", "re_sign"}));
    // "make" fires the keyword rule and LONG S plus "top" folds to "stop".
    EXPECT_EQ(kinds("make \xc5\xbftop"), (std::vector<std::string>{"kw_kw", "re_stop"}));
    EXPECT_EQ(kinds("Kelvin STOP"), (std::vector<std::string>{"re_ci", "re_stop"}));
    // A near miss with a non-ASCII character yields no events.
    EXPECT_TRUE(kinds("kelvim \xc3\xa9").empty());
}

// The built-in rules are all found by their patterns: a line that holds what a rule's literal scan
// would stop at (the word before a make error, a leading digit, a file system's name) but that no rule
// matches is not picked, and a picked line names the rules that can match it, which give the events of
// the plain match.
TEST(Compile, ThePatternScanTakesEveryBuiltInRule) {
    // On one stream, all of them.
    std::vector<core::RuleDefinition> packs = builtin_pack_rules();
    // Clearing every stream puts all pack rules into the stdout scanner, so its pattern rule count
    // equals the pack size.
    for (auto& rule : packs) rule.stream.reset();
    auto set = compile(packs, LineScanner::Engine::SimdUnchecked);
    ASSERT_TRUE(set.has_value()) << set.error().display();
    const LineScanner* scanner = (*set)->line_scanner(core::Stream::Stdout);
    ASSERT_NE(scanner, nullptr);
    EXPECT_FALSE(scanner->every_line());
    EXPECT_EQ(scanner->pattern_rules(), packs.size());

    // Each line holds something a literal scan would stop at, yet no built-in rule matches it.
    const std::vector<std::string> quiet = {
        "make[2]: Leaving directory '/home/ci/src/core'",
        "2026-12-17T08:12:33.123Z INFO  [api-3] request done in 12 ms",
        "12:31:16.985 cache: flushed 45%",
        "[ 45%] Building CXX object src/core/CMakeFiles/core.dir/table.cpp.o",
        "none of the tests failed",
        "warning-free build",
    };
    const std::vector<std::string> matching = {
        "make[2]: *** [Makefile:12: all] Error 2",  "12K\t./build",
        "/dev/sda1        98G   41G   52G  45% /",  "warning: unused manifest key: package.x",
        "rm: cannot remove 'x': Permission denied",
    };
    // All lines go in one buffer: starts holds each line's first offset, newlines the offset of
    // its ending newline.
    std::string text;
    std::vector<std::uint32_t> newlines;
    std::vector<std::size_t> starts;
    for (const auto* lines : {&quiet, &matching}) {
        for (const auto& line : *lines) {
            starts.push_back(text.size());
            text += line + "\n";
            newlines.push_back(static_cast<std::uint32_t>(text.size() - 1));
        }
    }
    ScanScratch scratch;
    std::vector<ScanHit> hits;
    // One scan over the whole buffer yields hits for every line at once.
    ASSERT_TRUE(scanner->scan(text, newlines, scratch, hits));
    for (std::size_t i = 0; i < starts.size(); ++i) {
        std::vector<ScanHit> of_line;
        for (const ScanHit& hit : hits) {
            // A hit belongs to a line when its position equals that line's start.
            if (hit.position == starts[i]) of_line.push_back(hit);
        }
        const std::string_view shown(text.data() + starts[i], newlines[i] - starts[i]);
        SCOPED_TRACE(std::string(shown));
        const auto plain = match_line(**set, frame(std::string(shown)), core::BucketId::generate());
        // Quiet lines must be neither picked by the scan nor matched by the plain match.
        if (i < quiet.size()) {
            EXPECT_TRUE(of_line.empty());
            EXPECT_TRUE(plain.empty());
            continue;
        }
        ASSERT_FALSE(of_line.empty());
        EXPECT_FALSE(plain.empty());
        // Given only the picked hits, match_line must produce the same events, with the same kinds
        // and captures in the same order, as the plain match.
        const auto picked = match_line(**set, frame(std::string(shown)), core::BucketId::generate(), of_line);
        ASSERT_EQ(picked.size(), plain.size());
        for (std::size_t e = 0; e < plain.size(); ++e) {
            EXPECT_EQ(picked[e].kind, plain[e].kind);
            EXPECT_EQ(picked[e].captures, plain[e].captures);
        }
    }
}

// A rule with no stream gives every stream the same rule list, so all slots point to one shared
// scanner.
TEST(Compile, StreamsWithEqualRuleListsShareOneScanner) {
    const std::vector rules = {keyword_rule("any", {"x"})};
    auto set = compile(rules);
    ASSERT_TRUE(set.has_value());
    EXPECT_NE((*set)->keyword_scanners[0], nullptr);
    for (const auto& scanner : (*set)->keyword_scanners) EXPECT_EQ(scanner, (*set)->keyword_scanners[0]);

    // A stderr-only rule leaves stdout with no rules and therefore no scanner.
    const std::vector only_stderr = {keyword_rule("err", {"x"}, core::Stream::Stderr)};
    set = compile(only_stderr);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ((*set)->keyword_scanner(core::Stream::Stdout), nullptr);
    EXPECT_NE((*set)->keyword_scanner(core::Stream::Stderr), nullptr);
}

// A check of sets drawn from one list answers what compiling each set answers: nothing, or the same
// first error (a rule that cannot be in any set, in the set's order, or the set as a whole).
TEST(SetCheck, AnswersAsCompileDoesForSetsDrawnFromOneList) {
    auto draft = keyword_rule("draft.rule", {"x"});
    draft.status = core::RuleStatus::Draft;
    auto no_keywords = keyword_rule("empty.rule", {});
    auto no_pattern = regex_rule("no.pattern", "x");
    no_pattern.pattern.reset();
    std::string large = "q";
    for (int i = 0; i < 81; ++i) large += "[a-z]{100}";
    // The pool mixes valid rules with one of each failure: a regex that does not compile, one over
    // the size limit, a draft, an empty keyword list and a missing pattern.
    const std::vector<core::RuleDefinition> pool = {
        keyword_rule("k1", {"error"}),
        keyword_rule("k2", {"warn", "fail"}, core::Stream::Stderr),
        regex_rule("r1", R"(^error\[(?P<code>E[0-9]{4})\]: (?P<message>.+)$)", {"code", "message"}),
        regex_rule("r2", R"((?i)\p{L}+ failed)"),
        regex_rule("r3", large),
        regex_rule("bad.regex", "(unclosed"),
        regex_rule("too.large", "\\w{5000}"),
        draft,
        no_keywords,
        no_pattern,
    };
    // Built once over the pool; each check names rules by their indices in it.
    const SetCheck check(pool);
    // A fixed seed makes the 80 rounds repeatable; each draws 0 to 5 indices, with repeats
    // allowed.
    std::mt19937 random(1'907);
    int compiled = 0;
    int failed = 0;
    for (int round = 0; round < 80; ++round) {
        std::vector<std::size_t> indices;
        const std::size_t count = random() % 6;
        for (std::size_t i = 0; i < count; ++i) indices.push_back(random() % pool.size());
        std::vector<core::RuleDefinition> set;
        for (const std::size_t index : indices) set.push_back(pool[index]);
        const auto expected = compile(set);
        const auto checked = check.check(indices);
        // Both must agree on success, and on failure give an equal error.
        ASSERT_EQ(checked.has_value(), expected.has_value()) << round;
        if (!expected) {
            EXPECT_EQ(checked.error(), expected.error()) << round;
            ++failed;
        } else {
            ++compiled;
        }
    }
    // Both outcomes must occur often enough for the comparison to mean something.
    EXPECT_GT(compiled, 10);
    EXPECT_GT(failed, 10);
    // With no indices the check covers the whole pool and returns compile(pool)'s error.
    EXPECT_FALSE(check.check().has_value());
    EXPECT_EQ(check.check().error(), compile(pool).error());
}

TEST(SifterSlot, RebindSwapsOnSuccessOnly) {
    std::vector<core::RuleDefinition> three = {keyword_rule("a", {"a"}), keyword_rule("b", {"b"}),
                                               regex_rule("c", "c")};
    // Starts holding three rules.
    SifterSlot slot(*compile(three));
    auto five = three;
    five.push_back(regex_rule("d", "d"));
    five.push_back(keyword_rule("e", {"e"}));
    auto broken = five;
    // The last rule of the five is made a draft, so the rebind must fail.
    broken.back().status = core::RuleStatus::Draft;

    const auto before = slot.current();
    auto failed = slot.rebind(broken);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, SifterError::Code::NotActive);
    // A failed rebind leaves the same set in place.
    EXPECT_EQ(slot.current(), before);

    auto counts = slot.rebind(five);
    ASSERT_TRUE(counts.has_value());
    // A successful rebind reports the old and new rule counts, 3 and 5.
    EXPECT_EQ(*counts, (std::pair<std::size_t, std::size_t>{3, 5}));
    EXPECT_EQ(slot.current()->rule_count(), 5u);
    EXPECT_EQ(before->rule_count(), 3u);  // a reader that copied the old set keeps it
}

// An ended probe's slot lives on for rebinds that only report: the sets it is given are not kept.
TEST(SifterSlot, ARetiredSlotKeepsNoSetAndReportsTheCounts) {
    // A retired slot keeps its count: after retire, the rebind to two rules reports 3 to 2 and
    // replace then reports 2 to 4, yet no set is kept.
    std::vector<core::RuleDefinition> three = {keyword_rule("a", {"a"}), keyword_rule("b", {"b"}),
                                               regex_rule("c", "c")};
    SifterSlot slot(*compile(three));
    SlotReader reader(slot);
    ASSERT_NE(reader.current(), nullptr);
    // Held weakly so the release of the set can be observed.
    const std::weak_ptr<const CompiledRuleSet> held = slot.current();
    slot.retire();
    EXPECT_EQ(slot.current(), nullptr);
    EXPECT_EQ(reader.current(), nullptr);  // a reader lets go of the set at its next line
    // Once the slot and the reader drop it, nothing else holds the set.
    EXPECT_TRUE(held.expired());
    three.pop_back();
    auto counts = slot.rebind(three);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(*counts, (std::pair<std::size_t, std::size_t>{3, 2}));
    const std::shared_ptr<const CompiledRuleSet> four = *compile(std::vector<core::RuleDefinition>{
        keyword_rule("a", {"a"}), keyword_rule("b", {"b"}), keyword_rule("d", {"d"}), regex_rule("c", "c")});
    EXPECT_EQ(slot.replace(four), (std::pair<std::size_t, std::size_t>{2, 4}));
    // Only the local pointer holds the replacing set; the retired slot kept no copy.
    EXPECT_EQ(four.use_count(), 1);
    EXPECT_EQ(slot.current(), nullptr);
}

TEST(SlotReader, FollowsRebinds) {
    const std::vector<core::RuleDefinition> one = {keyword_rule("a", {"a"})};
    SifterSlot slot(*compile(one));
    SlotReader reader(slot);
    // The reader hands out a raw pointer that stays equal between calls while the slot is
    // unchanged.
    const CompiledRuleSet* first = reader.current();
    EXPECT_EQ(first, slot.current().get());
    EXPECT_EQ(reader.current(), first);
    const std::vector<core::RuleDefinition> two = {keyword_rule("a", {"a"}), keyword_rule("b", {"b"})};
    ASSERT_TRUE(slot.rebind(two).has_value());
    // After a rebind the reader's next call returns the new set.
    EXPECT_EQ(reader.current()->rule_count(), 2u);
    EXPECT_EQ(reader.current(), slot.current().get());
}

}  // namespace
}  // namespace cw::sifters
