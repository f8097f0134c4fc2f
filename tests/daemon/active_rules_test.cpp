/*
 * Tests the daemon's handling of active rules. ActiveRuleCache keys entries by rule id, version
 * and activation scope; rules::effective_rule_set merges cached and inline rules; and the compile
 * checks drop_uncompilable, compile_effective and compile_alone are exercised. A final sweep
 * compiles every built-in pack. rule() builds a valid keyword rule varied only by id, version,
 * status and summary. ids() reduces a rule list to (id, version) pairs for comparison.
 */
#include <gtest/gtest.h>

#include "daemon/services/active_rules.h"
#include "daemon/services/compiled_rule_cache.h"
#include "store/builtin_packs.h"
#include "store/rule_json.h"

namespace cw::daemon {
namespace {

using core::ActivationScope;
using core::RuleDefinition;
using core::RuleStatus;

RuleDefinition rule(std::string id, std::uint32_t version, RuleStatus status = RuleStatus::Active,
                    std::string summary = "s") {
    RuleDefinition d;
    d.id = std::move(id);
    d.version = version;
    d.status = status;
    d.event_kind = "k";
    d.summary_template = std::move(summary);
    d.keywords = std::vector<std::string>{"error"};
    return d;
}

// The ids are generated once per process; the tests rely only on them being distinct.
const core::BucketId kBucket = core::BucketId::generate();
const core::BucketId kOtherBucket = core::BucketId::generate();
const core::JobId kJob = core::JobId::generate();
const core::ProbeId kProbe = core::ProbeId::generate();
const ActivationScope kGlobal{ActivationScope::Global{}};
const ActivationScope kForBucket{ActivationScope::Bucket{kBucket}};

std::vector<std::pair<std::string, std::uint32_t>> ids(const std::vector<RuleDefinition>& rules) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const auto& r : rules) out.emplace_back(r.id, r.version);
    return out;
}

TEST(ActiveRuleCache, LoadKeepsLaterRowAndDropsNonActive) {
    // Two rows share id, version and scope; the later one ("second") replaces the earlier. The
    // Draft row is not kept.
    auto cache = ActiveRuleCache::load({{rule("a", 1, RuleStatus::Active, "first"), kGlobal},
                                        {rule("a", 1, RuleStatus::Active, "second"), kGlobal},
                                        {rule("d", 1, RuleStatus::Draft), kGlobal}});
    EXPECT_EQ(cache->size(), 1u);
    EXPECT_FALSE(cache->contains("d", 1, kGlobal));
    ASSERT_EQ(cache->list().size(), 1u);
    EXPECT_EQ(cache->list()[0].definition.summary_template, "second");

    // insert also ignores a rule that is not Active.
    cache->insert(rule("x", 1, RuleStatus::Disabled), kGlobal);
    EXPECT_FALSE(cache->contains("x", 1, kGlobal));
}

TEST(ActiveRuleCache, ScopesAreSeparateEntries) {
    ActiveRuleCache cache;
    cache.insert(rule("r", 2), kForBucket);
    cache.insert(rule("r", 3), kForBucket);
    cache.insert(rule("r", 2), kGlobal);
    cache.insert(rule("only-other", 1), ActivationScope{ActivationScope::Bucket{kOtherBucket}});
    cache.insert(rule("job", 1), ActivationScope{ActivationScope::Job{kJob}});
    cache.insert(rule("probe", 1), ActivationScope{ActivationScope::Probe{kProbe}});
    cache.insert(rule("other-probe", 1), ActivationScope{ActivationScope::Probe{core::ProbeId::generate()}});

    using V = std::vector<std::pair<std::string, std::uint32_t>>;
    // The result holds Global entries and entries whose bucket, job or probe matches, sorted by id
    // and then version. The other bucket and the other probe are left out. "r" v2 sits in both the
    // bucket and the global scope but appears once, so the result is de-duplicated by id and
    // version.
    EXPECT_EQ(ids(cache.rules_for_scope(kBucket, kJob, kProbe)),
              (V{{"job", 1}, {"probe", 1}, {"r", 2}, {"r", 3}}));

    // list: bucket entry before the global one of the same version, then the next version.
    const auto rows = cache.list();
    std::vector<std::string> r_scopes;
    for (const auto& row : rows) {
        if (row.definition.id == "r")
            r_scopes.push_back(std::to_string(row.definition.version) + ":" +
                               std::string(row.scope.kind_word()));
    }
    EXPECT_EQ(r_scopes, (std::vector<std::string>{"2:bucket", "2:global", "3:bucket"}));

    // remove needs the exact scope.
    EXPECT_FALSE(cache.remove("r", 3, kGlobal));
    EXPECT_FALSE(cache.remove("r", 3, ActivationScope{ActivationScope::Bucket{kOtherBucket}}));
    // A Job scope built from the bucket's own bytes does not match the Bucket entry, so the scope
    // kind is part of the key.
    EXPECT_FALSE(cache.remove("r", 3, ActivationScope{ActivationScope::Job{core::JobId(kBucket.bytes())}}));
    EXPECT_TRUE(cache.contains("r", 3, kForBucket));
    EXPECT_TRUE(cache.remove("r", 3, kForBucket));
    EXPECT_FALSE(cache.remove("r", 3, kForBucket));
}

TEST(ActiveRuleCache, ListSortsByIdVersionKindAndScopeId) {
    ActiveRuleCache cache;
    const core::BucketId low(core::UuidBytes{0x01});
    const core::BucketId high(core::UuidBytes{0xf0});
    cache.insert(rule("b", 1), kGlobal);
    cache.insert(rule("a", 10), kGlobal);
    cache.insert(rule("a", 9), ActivationScope{ActivationScope::Probe{kProbe}});
    cache.insert(rule("a", 9), ActivationScope{ActivationScope::Bucket{high}});
    cache.insert(rule("a", 9), ActivationScope{ActivationScope::Bucket{low}});
    cache.insert(rule("a", 9), ActivationScope{ActivationScope::Job{kJob}});
    cache.insert(rule("ab", 1), kGlobal);
    std::vector<std::string> order;
    for (const auto& row : cache.list()) {
        order.push_back(row.definition.id + "/" + std::to_string(row.definition.version) + "/" +
                        std::string(row.scope.kind_word()));
    }
    // Ids sort bytewise ("a" < "ab" < "b") and versions numerically (9 before 10). Within one
    // version, bucket comes before job and job before probe; the earlier test puts bucket before
    // global. Scopes of the same kind are ordered by their id bytes.
    EXPECT_EQ(order, (std::vector<std::string>{"a/9/bucket", "a/9/bucket", "a/9/job", "a/9/probe",
                                               "a/10/global", "ab/1/global", "b/1/global"}));
    const auto rows = cache.list();
    // The bucket with the 0x01 leading byte comes before the one with 0xf0.
    EXPECT_EQ(std::get<ActivationScope::Bucket>(rows[0].scope.value).bucket_id, low);
}

TEST(EffectiveRuleSet, InlineDisplacesOnlyTheSameVersion) {
    using V = std::vector<std::pair<std::string, std::uint32_t>>;
    const std::vector<RuleDefinition> active = {rule("a", 1), rule("b", 2), rule("c", 1)};
    // The result is the cached active rules minus any that an inline rule matches by id and
    // version, followed by the inline rules in the order given. Here inline b2 replaces cached b2,
    // and b3 is appended, giving a1, c1, b2, b3.
    EXPECT_EQ(ids(rules::effective_rule_set(active, {rule("b", 2), rule("b", 3)})),
              (V{{"a", 1}, {"c", 1}, {"b", 2}, {"b", 3}}));
    // A draft inline copy removes the cached version and adds nothing.
    EXPECT_EQ(ids(rules::effective_rule_set(active, {rule("a", 1, RuleStatus::Draft)})),
              (V{{"b", 2}, {"c", 1}}));
    // Inline rules are not de-duplicated among themselves; non-active cached rules are skipped.
    EXPECT_EQ(ids(rules::effective_rule_set({rule("z", 1, RuleStatus::Disabled)},
                                            {rule("a", 1), rule("b", 1, RuleStatus::Draft), rule("a", 1)})),
              (V{{"a", 1}, {"a", 1}}));
}

/// A regex rule over its own 64 KiB program limit, as a database of an older daemon may hold one.
RuleDefinition oversized(std::string id, std::uint32_t version) {
    // Reuses the ".{1000}" pattern that RegexPatterns shows failing the 65536-byte compile limit.
    RuleDefinition d = rule(std::move(id), version);
    d.kind = core::RuleKind::Regex;
    d.keywords.reset();
    d.pattern = ".{1000}";
    return d;
}

/// A regex rule that fits its own limit with little room to spare: some dozens of them fit no one set.
RuleDefinition large(std::string id) {
    // The pattern is the id followed by 81 copies of "[a-z]{100}". It compiles alone, but 30 such
    // rules fail as one set.
    RuleDefinition d = rule(std::move(id), 1);
    d.kind = core::RuleKind::Regex;
    d.keywords.reset();
    d.pattern = d.id;
    for (int i = 0; i < 81; ++i) *d.pattern += "[a-z]{100}";
    return d;
}

TEST(RulesThatCannotCompile, AreDroppedFromTheStoredRowsOncePerVersion) {
    std::vector<store::ActiveRuleDef> rows = {{rule("a", 1), kGlobal},    {oversized("big", 1), kGlobal},
                                              {rule("b", 1), kForBucket}, {oversized("big", 1), kForBucket},
                                              {rule("big", 2), kGlobal},  {oversized("draft", 1), kGlobal}};
    rows.back().definition.status = RuleStatus::Draft;  // never runs, so never judged here
    std::vector<std::string> reported;
    // Every row of a rule version that fails to compile alone is removed, whatever its scope. The
    // callback runs once per version: "big" v1 sits in two scopes but is reported once. "big" v2
    // is a separate version and stays, and the Draft row is neither judged nor removed.
    rules::drop_uncompilable(rows, [&](const RuleDefinition& left, const sifters::SifterError& error) {
        reported.push_back(left.id + " v" + std::to_string(left.version) + ": " + error.display());
    });
    EXPECT_EQ(reported, std::vector<std::string>{"big v1: rule 'big' validation failed: rule 'big' pattern "
                                                 "failed to compile: Compiled regex exceeds size limit of "
                                                 "65536 bytes."});
    std::vector<std::pair<std::string, std::uint32_t>> kept;
    for (const auto& row : rows) kept.emplace_back(row.definition.id, row.definition.version);
    EXPECT_EQ(kept, (std::vector<std::pair<std::string, std::uint32_t>>{
                        {"a", 1}, {"b", 1}, {"big", 2}, {"draft", 1}}));
    // A rule that fits its own limit fits a set of its own, however large it is.
    std::vector<store::ActiveRuleDef> fitting = {{large("l"), kGlobal}};
    rules::drop_uncompilable(fitting, [](const RuleDefinition&, const sifters::SifterError&) {});
    EXPECT_EQ(fitting.size(), 1u);
}

TEST(RulesThatCannotCompile, AnInlineOneIsNamedWhenTheSetFails) {
    CompiledRuleCache cache;
    const std::vector<RuleDefinition> inline_rules = {rule("fine", 1), oversized("inline-big", 1)};
    const auto effective = rules::effective_rule_set({rule("cached", 1)}, inline_rules);
    // When the set fails because of an inline rule that cannot compile, the error names that rule
    // rather than the set.
    auto compiled = rules::compile_effective(cache, effective, inline_rules);
    ASSERT_FALSE(compiled.has_value());
    EXPECT_EQ(compiled.error().rule, "inline-big");
    // Alone, whatever its status: the check where a rule enters.
    RuleDefinition draft = oversized("d", 1);
    draft.status = RuleStatus::Draft;
    // compile_alone judges a rule whatever its status: a Draft is still rejected, and a Disabled
    // rule that fits still passes.
    EXPECT_EQ(rules::compile_alone(draft).error().rule, "d");
    EXPECT_TRUE(rules::compile_alone(rule("k", 1, RuleStatus::Disabled)).has_value());
    // Rules that each fit a set, but not one set together: the set is named.
    std::vector<RuleDefinition> many;
    for (int i = 0; i < 30; ++i) many.push_back(large("r" + std::to_string(i)));
    // When every rule fits alone but the group does not, the error names "<set>" instead of a
    // single rule.
    EXPECT_EQ(rules::compile_effective(cache, rules::effective_rule_set({}, many), many).error().rule,
              "<set>");
}

// A pack import takes only the built-in packs, which the check at upsert never sees: each of their rules
// must enter any set, alone and with the rest of its pack.
TEST(RulesThatCannotCompile, NoneIsInABuiltInPack) {
    // Each built-in pack must parse, hold at least one rule, have every rule compile alone, and
    // compile as one set.
    for (const auto& pack : store::builtin_rule_packs()) {
        auto content = store::read_rule_pack_text(pack.text);
        ASSERT_TRUE(content.has_value()) << pack.name << ": " << content.error().display();
        ASSERT_FALSE(content->rules.empty()) << pack.name;
        for (const auto& definition : content->rules) {
            auto alone = rules::compile_alone(definition);
            EXPECT_TRUE(alone.has_value())
                << pack.name << " " << definition.id << ": " << alone.error().display();
        }
        std::vector<RuleDefinition> active = content->rules;
        // Every rule is set Active before the combined compile, so the pack is judged as if all of
        // it were activated.
        for (auto& definition : active) definition.status = RuleStatus::Active;
        auto together = sifters::compile(active);
        EXPECT_TRUE(together.has_value()) << pack.name << ": " << together.error().display();
    }
}

}  // namespace
}  // namespace cw::daemon
