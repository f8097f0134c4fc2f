/*
 * Tests match_line over compiled rule sets: how keyword rules claim the bytes of a line, stream
 * filtering, event order, captures and redaction, summaries, event fields and the pack patterns.
 * Each check compiles its rules with compile, runs match_line with a fresh bucket, and mostly
 * compares the outline strings of the events. One test checks the keyword scan against
 * naive_keyword_events, a slow scan over random rules and text. Another swaps in a regex set that
 * always runs out of memory and expects the same events as the normal set.
 */
#include "sifters/matching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "sifters/regex_set.h"
#include "sifters/rule_fixtures.h"

namespace cw::sifters {
namespace {

using testing::frame;
using testing::keyword_rule;
using testing::regex_rule;

// Reports the compile error's display text as a test failure, then returns the compiled set for
// match_line to use.
std::shared_ptr<const CompiledRuleSet> compiled(const std::vector<core::RuleDefinition>& rules) {
    auto set = compile(rules);
    EXPECT_TRUE(set.has_value()) << (set ? "" : set.error().display());
    return set ? *set : nullptr;
}

std::vector<core::PendingEvent> match(const std::vector<core::RuleDefinition>& rules,
                                      const core::ContextFrame& line) {
    // Every call compiles the rules afresh and stamps the events with a newly generated bucket.
    return match_line(*compiled(rules), line, core::BucketId::generate());
}

// "kind:keyword" per event, or "kind" for regex events.
std::vector<std::string> outline(const std::vector<core::PendingEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) {
        // Only keyword events carry a "keyword" capture, so regex events, and events without
        // captures, come out as the bare kind.
        const std::string* keyword = event.captures ? event.captures->find("keyword") : nullptr;
        out.push_back(keyword ? event.kind + ":" + *keyword : event.kind);
    }
    return out;
}

// The cases pin down how keywords are scanned. A keyword that ends earlier in the line takes its
// bytes first: in "abcd", "bc" ends at byte 3 and "abcd" ends at byte 4, so only kw_b fires. Only
// the first keyword met fires for each rule. When two rules share a keyword, the rule listed first
// takes every hit. Keywords are case-sensitive.
TEST(MatchLine, KeywordScanSemantics) {
    using S = core::Stream;
    struct Case {
        std::vector<core::RuleDefinition> rules;
        core::ContextFrame line;
        std::vector<std::string> expected;
    };
    // The cut cases: 8189 spaces plus the 6 bytes of "needle" make 8195 bytes, so the keyword
    // crosses byte 8192. 8186 plus 6 ends exactly at 8192, so the keyword is found.
    const std::vector<Case> cases = {
        {{keyword_rule("a", {"error", "fail"})}, frame("fail then error"), {"kw_a:fail"}},
        {{keyword_rule("a", {"error"}), keyword_rule("b", {"error:"})}, frame("error: x"), {"kw_a:error"}},
        {{keyword_rule("a", {"abcd"}), keyword_rule("b", {"bc"})}, frame("abcd"), {"kw_b:bc"}},
        {{keyword_rule("a", {"error"}), keyword_rule("b", {"error"})}, frame("error error"), {"kw_a:error"}},
        {{keyword_rule("a", {"error"})}, frame("ERROR"), {}},
        // Events follow the order in which the scan met each rule's first keyword.
        {{keyword_rule("a", {"late"}), keyword_rule("b", {"early"})},
         frame("early late"),
         {"kw_b:early", "kw_a:late"}},
        // A rule for another stream leaves the keyword to the rules that apply to this line.
        {{keyword_rule("err", {"denied"}, S::Stderr), keyword_rule("any", {"denied"})},
         frame("access denied", S::Stdout),
         {"kw_any:denied"}},
        {{keyword_rule("err", {"denied"}, S::Stderr), keyword_rule("any", {"denied"})},
         frame("access denied", S::Stderr),
         {"kw_err:denied"}},
        {{keyword_rule("any", {"x"})}, frame("x", S::Meta), {"kw_any:x"}},
        {{keyword_rule("any", {"x"})}, frame("x", S::File), {"kw_any:x"}},
        {{keyword_rule("err", {"x"}, S::Stderr)}, frame("x", S::Stdout), {}},
        // A keyword straddling the 8,192-byte cut is not seen.
        {{keyword_rule("a", {"needle"})}, frame(std::string(8189, ' ') + "needle"), {}},
        {{keyword_rule("a", {"needle"})}, frame(std::string(8186, ' ') + "needle"), {"kw_a:needle"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outline(match(c.rules, c.line)), c.expected) << c.line.text.substr(0, 40);
}

// The keyword scan as the matching rule words it, over every keyword pattern in pattern order: the first
// report of each rule fires.
std::vector<std::string> naive_keyword_events(const std::vector<core::RuleDefinition>& rules,
                                              std::string_view text) {
    // Keywords are sorted within each rule, and rules keep their given order. The order only
    // breaks ties between equal-length keywords ending at the same byte, which are the same text,
    // so the earlier rule wins.
    std::vector<std::pair<std::string, std::string>> patterns;  // (keyword, kind)
    for (const auto& rule : rules) {
        auto keywords = *rule.keywords;
        std::sort(keywords.begin(), keywords.end());
        for (const auto& keyword : keywords) patterns.emplace_back(keyword, rule.event_kind);
    }
    std::vector<std::string> out;
    std::vector<std::string> fired;
    std::size_t resume = 0;
    // Walks every end position. Among the keywords that end there and start at or after resume, it
    // picks the longest, and on equal length the first in pattern order.
    for (std::size_t end = 1; end <= text.size(); ++end) {
        std::optional<std::size_t> best;
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            const auto& keyword = patterns[i].first;
            // A keyword that would start before resume overlaps the bytes of the last reported
            // match, so it is skipped.
            if (keyword.size() > end || end - keyword.size() < resume) continue;
            if (text.substr(end - keyword.size(), keyword.size()) != keyword) continue;
            if (!best || keyword.size() > patterns[*best].first.size()) best = i;
        }
        if (!best) continue;
        // A reported match claims its bytes even when its rule has already fired. Later keywords
        // that overlap it are therefore never seen, even for rules that have not fired yet.
        resume = end;
        const auto& [keyword, kind] = patterns[*best];
        // Each rule fires at most once, on its first reported keyword.
        if (std::find(fired.begin(), fired.end(), kind) != fired.end()) continue;
        fired.push_back(kind);
        out.push_back(kind + ":" + keyword);
    }
    return out;
}

// Random rules of one to three keywords over the alphabet "aAb:" give dense overlaps and case
// mismatches. Each round runs four random lines of up to 30 bytes through both the real scan and
// the naive one.
TEST(MatchLine, KeywordEventsAgreeWithTheWordedScanOnRandomInput) {
    std::mt19937 random(4242);
    const std::string alphabet = "aAb:";
    auto random_text = [&](std::size_t min_length, std::size_t max_length) {
        // Length is uniform in [min_length, max_length], and the bytes are drawn from the
        // alphabet.
        std::string text(min_length + random() % (max_length - min_length + 1), ' ');
        for (auto& byte : text) byte = alphabet[random() % alphabet.size()];
        return text;
    };
    for (int round = 0; round < 1500; ++round) {
        std::vector<core::RuleDefinition> rules;
        const int rule_count = 1 + static_cast<int>(random() % 4);
        for (int r = 0; r < rule_count; ++r) {
            std::vector<std::string> keywords(1 + random() % 3);
            for (auto& keyword : keywords) keyword = random_text(1, 4);
            rules.push_back(keyword_rule("r" + std::to_string(r), keywords));
        }
        // On even rounds a regex rule is added, whose literal atoms join the keyword scan. Its
        // atoms must not change which keyword events fire.
        if (round % 2 == 0) rules.push_back(regex_rule("atoms", "bab:aa|aAAb"));  // its atoms share the scan
        auto set = compile(rules);
        ASSERT_TRUE(set.has_value());
        // The regex rule is always appended after the keyword rules, so the first rule_count
        // entries are exactly the keyword rules.
        std::vector<core::RuleDefinition> keyword_rules(rules.begin(), rules.begin() + rule_count);
        for (int line = 0; line < 4; ++line) {
            const std::string text = random_text(0, 30);
            auto events = outline(match_line(**set, frame(text), core::BucketId::generate()));
            // The naive scan models keywords only, so the regex event is dropped before comparing.
            std::erase(events, "re_atoms");
            ASSERT_EQ(events, naive_keyword_events(keyword_rules, text))
                << "round " << round << " text " << text;
        }
    }
}

// The regex rule is listed first, yet its event comes after the keyword event. Its captures come
// from the leftmost match, "12", not "34".
TEST(MatchLine, RegexRulesAfterKeywordRulesWithLeftmostCaptures) {
    const std::vector rules = {regex_rule("num", R"((?P<n>[0-9]+))", {"n"}, "n=${n}"),
                               keyword_rule("k", {"tail"})};
    const auto events = match(rules, frame("12 and 34 tail"));
    ASSERT_EQ(outline(events), (std::vector<std::string>{"kw_k:tail", "re_num"}));
    EXPECT_EQ(events[1].summary, "n=12");
    EXPECT_EQ(*events[1].captures->find("n"), "12");
}

TEST(MatchLine, RegexRuleStreamIsChecked) {
    auto rule = regex_rule("r", "boom");
    rule.stream = core::Stream::Stderr;
    EXPECT_TRUE(match({rule}, frame("boom", core::Stream::Stdout)).empty());
    EXPECT_EQ(match({rule}, frame("boom", core::Stream::Stderr)).size(), 1u);
}

// Redacting a named group replaces its value with "<redacted>". A redact list naming a group the
// pattern lacks ("absent", "anything") is accepted. Any redact list, even on a keyword rule, turns
// the line, match and "0" captures into the suppressed text. A group named "line" replaces the
// line capture, while match and "0" still hold "abbc". An optional group that did not take part
// leaves no entry.
TEST(MatchLine, CapturesRedactionAndLineCaptures) {
    const std::string suppressed(REDACTED_MATCH_TEXT);
    auto secret = regex_rule("s", R"(user=(?P<user>\w+) token=(?P<token>\w+))", {"user", "token"}, "${user}");
    secret.redact = {"token", "absent"};
    auto quiet_keyword = keyword_rule("k", {"pw"});
    quiet_keyword.redact = {"anything"};
    auto own_line = regex_rule("l", R"((?P<line>b+))", {"line"}, "${line}");

    using Entries = std::vector<core::CaptureMap::Entry>;
    struct Case {
        core::RuleDefinition rule;
        std::string text;
        Entries captures;
    };
    const std::vector<Case> cases = {
        {secret,
         "login user=ann token=abc",
         {{"user", "ann"},
          {"token", "<redacted>"},
          {"line", suppressed},
          {"match", suppressed},
          {"0", suppressed}}},
        {quiet_keyword,
         "my pw is",
         {{"keyword", "pw"}, {"line", suppressed}, {"match", suppressed}, {"0", suppressed}}},
        {own_line, "abbc", {{"line", "bb"}, {"match", "abbc"}, {"0", "abbc"}}},
        {regex_rule("opt", R"(x(?P<host>h)?)", {"host"}, "${host}"),
         "x",
         {{"line", "x"}, {"match", "x"}, {"0", "x"}}},
    };
    for (const auto& c : cases) {
        const auto events = match({c.rule}, frame(c.text));
        ASSERT_EQ(events.size(), 1u) << c.text;
        EXPECT_EQ(events[0].captures->entries(), c.captures) << c.text;
    }
}

// The line capture is at most 256 bytes. In the wide case the first 255 bytes are ASCII and byte
// 256 would split the two-byte é, so the cut falls at 255.
TEST(MatchLine, LineCaptureIsCutAtACharacterBoundary) {
    const std::vector rules = {keyword_rule("k", {"a"})};
    const auto ascii = match(rules, frame(std::string(300, 'a')));
    EXPECT_EQ(*ascii[0].captures->find("line"), std::string(256, 'a'));
    const auto wide = match(rules, frame("a" + std::string(254, ' ') + "\xc3\xa9" + "tail"));
    EXPECT_EQ(wide[0].captures->find("line")->size(), 255u);
}

// A placeholder whose group did not match leaves the whole template unsubstituted.
TEST(MatchLine, SummaryFallsBackToTheTemplate) {
    const std::vector rules = {regex_rule("opt", R"(x(?P<host>h)?)", {"host"}, "on ${host}")};
    EXPECT_EQ(match(rules, frame("x"))[0].summary, "on ${host}");
    EXPECT_EQ(match(rules, frame("xh"))[0].summary, "on h");
}

// Checks every event field: the kind takes the "re_" prefix, the rule reference is derived from
// the rule name and carries its version, and source and pointer come from the frame. The frame's
// byte_offset becomes the pointer's byte_start.
TEST(MatchLine, EventFields) {
    auto rule = regex_rule("gcc.thing", "boom");
    rule.version = 4;
    rule.severity = core::Severity::High;
    rule.tags = {"build", "c"};
    auto line = frame("boom", core::Stream::File);
    line.byte_offset = 4096;
    const auto bucket = core::BucketId::generate();
    const auto before = core::Timestamp::now();
    const auto events = match_line(*compiled({rule}), line, bucket);
    ASSERT_EQ(events.size(), 1u);
    const auto& event = events[0];
    EXPECT_EQ(event.bucket_id, bucket);
    EXPECT_GE(event.timestamp, before);
    EXPECT_EQ(event.severity, core::Severity::High);
    EXPECT_EQ(event.kind, "re_gcc.thing");
    EXPECT_EQ(event.rule, (core::RuleRef{core::RuleId::derive("gcc.thing"), 4}));
    EXPECT_EQ(event.source,
              (core::EventSource{line.probe_id, core::SourceType::Process, core::Stream::File, {}}));
    EXPECT_EQ(event.pointer, (core::SourcePointer{line.frame_id, 7, 4096, {}, core::Stream::File, true}));
    EXPECT_EQ(event.tags, (std::vector<std::string>{"build", "c"}));
    EXPECT_EQ(event.count, 1u);
    EXPECT_FALSE(event.first_seen || event.last_seen || event.pointer_unavailable_reason || event.suppressed);

    // Without a byte offset the pointer has no byte_start, and a rule without tags gives an event
    // whose tags are absent.
    line.byte_offset.reset();
    const auto untagged = regex_rule("plain", "boom");
    const auto plain = match_line(*compiled({untagged}), line, bucket);
    EXPECT_FALSE(plain[0].pointer->byte_start.has_value());
    EXPECT_FALSE(plain[0].tags.has_value());
}

// The starved copy shares every rule but has a regex set that always reports out of memory.
// Matching must then try each regex rule on its own and still honour streams: b does not match and
// err is for stderr only, leaving re_a and re_c.
TEST(MatchLine, RegexSetOutOfMemoryFallsBackToEveryRule) {
    auto stderr_only = regex_rule("err", "boom");
    stderr_only.stream = core::Stream::Stderr;
    auto set =
        compiled({regex_rule("a", "bo+m"), regex_rule("b", "nothing"), stderr_only, regex_rule("c", "m$")});
    auto starved = std::make_shared<CompiledRuleSet>(*set);
    starved->regex_set = std::make_shared<const RegexSet>(RegexSet::always_out_of_memory());
    const auto line = frame("boom");
    const auto expected = match_line(*set, line, core::BucketId::generate());
    EXPECT_EQ(outline(expected), (std::vector<std::string>{"re_a", "re_c"}));
    EXPECT_EQ(outline(match_line(*starved, line, core::BucketId::generate())), outline(expected));
}

// Every construct the built-in packs use, on lines of the tools they describe.
TEST(MatchLine, PackPatternFeatures) {
    struct Case {
        std::string pattern;
        std::string line;
        std::vector<core::CaptureMap::Entry> groups;
    };
    const std::vector<Case> cases = {
        {R"(^error\[(?P<code>E[0-9]{4})\]: (?P<message>.+)$)",
         "error[E0308]: mismatched types",
         {{"code", "E0308"}, {"message", "mismatched types"}}},
        {R"(^make(?:\[[0-9]+\])?: \*\*\* \[(?P<target>[^]]+)\] Error (?P<code>[0-9]+))",
         "make[2]: *** [Makefile:12: all] Error 2",
         {{"target", "Makefile:12: all"}, {"code", "2"}}},
        {R"(ERROR collecting (?P<test>[^\s]+)$)",
         "ERROR collecting tests/test_x.py",
         {{"test", "tests/test_x.py"}}},
        {R"((?P<fs>/dev/\S+|tmpfs|overlay|none)\s+(?P<size>\S+)\s+(?P<used>\S+)\s+(?P<avail>\S+)\s+(?P<pct>\d+%)\s+(?P<mount>/\S*))",
         "/dev/sda1        50G   20G   28G  42% /",
         {{"fs", "/dev/sda1"},
          {"size", "50G"},
          {"used", "20G"},
          {"avail", "28G"},
          {"pct", "42%"},
          {"mount", "/"}}},
        {R"(^(?P<mount>/\S*):\s+(?P<human>[0-9.]+\s*[KMGT]?i?B)\s+\((?P<bytes>\d+)\s+bytes\)\s+trimmed)",
         "/home: 1.2 GiB (1288490188 bytes) trimmed",
         {{"mount", "/home"}, {"human", "1.2 GiB"}, {"bytes", "1288490188"}}},
        {R"(undefined reference to `(?P<symbol>[^`]+)')",
         "main.c:(.text+0x5): undefined reference to `foo'",
         {{"symbol", "foo"}}},
        {R"(thread '(?P<thread>[^']+)' panicked at (?P<location>.+)$)",
         "thread 'main' panicked at src/main.rs:2:5:",
         {{"thread", "main"}, {"location", "src/main.rs:2:5:"}}},
        {R"((?:Total reclaimed space|freed|trimmed|Freed):?\s+(?P<amount>[0-9.]+\s*[KMGT]?i?B))",
         "Total reclaimed space: 1.5GB",
         {{"amount", "1.5GB"}}},
        {R"(^(?P<type>Images|Containers|Local Volumes|Build Cache)\s+(?P<total>\d+)\s+(?P<active>\d+)\s+(?P<size>[0-9.]+\s*[A-Za-z]+)\s+(?P<reclaimable>[0-9.]+\s*[A-Za-z]+))",
         "Local Volumes   3    1    2.5GB    1.1GB (44%)",
         {{"type", "Local Volumes"},
          {"total", "3"},
          {"active", "1"},
          {"size", "2.5GB"},
          {"reclaimable", "1.1GB"}}},
        {R"(^(?P<size>[0-9.]+[KMGT]?)\s+(?P<path>\S.*)$)",
         "4.0K\t./target dir",
         {{"size", "4.0K"}, {"path", "./target dir"}}},
        {R"(^E: Unable to locate package (?P<package>[A-Za-z0-9._+-]+)$)",
         "E: Unable to locate package libfoo++-dev",
         {{"package", "libfoo++-dev"}}},
        {R"(^=+ (?P<count>[0-9]+) failed)", "===== 3 failed, 10 passed in 0.5s =====", {{"count", "3"}}},
        {R"(^error\[(?P<code>E[0-9]{4})\]: (?P<message>.+)$)", "warning[E0308]: nope", {}},
        // "(?<name>" is the other spelling of a named group.
        {R"(id=(?<id>\d+))", "id=42", {{"id", "42"}}},
    };
    // All of them in one set, behind one prefilter, with a keyword rule sharing the scan.
    std::vector<core::RuleDefinition> together = {keyword_rule("kw", {"Error"})};
    // All patterns go into one joint set behind the keyword rule. Each must fire there exactly
    // when its case expects groups, so no prefilter hides a match.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        together.push_back(regex_rule("pack" + std::to_string(i), cases[i].pattern));
    }
    const auto joint = compiled(together);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto kinds = outline(match_line(*joint, frame(cases[i].line), core::BucketId::generate()));
        const bool found =
            std::find(kinds.begin(), kinds.end(), "re_pack" + std::to_string(i)) != kinds.end();
        EXPECT_EQ(found, !cases[i].groups.empty()) << cases[i].pattern;
    }
    // Each pattern is then compiled alone, with its group names, to compare the captured groups.
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (const auto& [name, value] : c.groups) names.push_back(name);
        const auto events = match({regex_rule("pack", c.pattern, names)}, frame(c.line));
        if (c.groups.empty()) {
            EXPECT_TRUE(events.empty()) << c.pattern;
            continue;
        }
        ASSERT_EQ(events.size(), 1u) << c.pattern;
        auto entries = events[0].captures->entries();
        // The last three entries are the line, match and "0" captures, which every event adds
        // after the named groups.
        entries.resize(entries.size() - 3);  // the line captures
        EXPECT_EQ(entries, c.groups) << c.pattern;
    }
}

}  // namespace
}  // namespace cw::sifters
