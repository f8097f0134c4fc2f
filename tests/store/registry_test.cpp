/*
 * Exercises the rule registry on a freshly migrated database: numbered rule versions, reading them
 * back, refusing bad creates without partial writes, and full-text rule search. The Registry
 * fixture opens a new database in a temporary directory for each test. Its helpers create a
 * version, read one integer or text value, and turn a search into its list of rule ids.
 * rule_search_terms splits a query into quoted phrases, so no user text acts as search syntax.
 * Hand-picked cases and a seeded random mix of syntax pieces both check this.
 */
#include "store/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/debug_text.h"
#include "json/describe.h"
#include "rule_fixture.h"
#include "store/database.h"
#include "support/temp_dir.h"

namespace cw::store {
namespace {

using test_support::TempDir;
using testing::keyword_rule;

class Registry : public ::testing::Test {
  protected:
    // An ASSERT inside SetUp ends the test before its body runs when the database cannot be
    // opened.
    void SetUp() override {
        auto opened = open_database(dir_.db());
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        conn_ = std::move(*opened);
    }
    // Returns 0 on failure, a number that is never a real version, since versions start at 1.
    std::uint32_t create(const core::RuleDefinition& rule) {
        auto version = create_rule_version(conn_, rule);
        EXPECT_TRUE(version.has_value()) << version.error().display();
        return version.value_or(0);
    }
    std::int64_t count(const std::string& sql) {
        auto stmt = conn_.prepare(sql);
        EXPECT_TRUE(stmt.has_value()) << sql;
        EXPECT_TRUE(stmt->step().value_or(false)) << sql;
        return stmt->column_int64(0);
    }
    std::string text(const std::string& sql) {
        auto stmt = conn_.prepare(sql);
        EXPECT_TRUE(stmt.has_value()) << sql;
        EXPECT_TRUE(stmt->step().value_or(false)) << sql;
        return stmt->column_text(0);
    }
    // Without a limit the search uses its default. A failed search records the failure and gives
    // an empty list.
    std::vector<std::string> search_ids(std::string_view query, std::optional<std::uint64_t> limit = {}) {
        auto hits = search_rules(conn_, query, limit);
        EXPECT_TRUE(hits.has_value()) << query << ": " << hits.error().display();
        std::vector<std::string> ids;
        for (const auto& hit : hits.value_or(std::vector<RuleSearchHit>{})) ids.push_back(hit.rule_id);
        return ids;
    }
    TempDir dir_;
    Connection conn_;
};

TEST_F(Registry, VersionsCountFromOneAndTheStoredJsonCarriesTheAssignedVersion) {
    auto rule = keyword_rule("r.one", "first");
    // The version the caller sets is ignored: the registry assigns 1, and the stored JSON says 1,
    // not 7.
    rule.version = 7;
    EXPECT_EQ(create(rule), 1u);
    EXPECT_NE(text("SELECT definition FROM rule_versions WHERE rule_id = 'r.one' AND version = 1")
                  .find("\"version\":1,"),
              std::string::npos);
    // Saved so the test can show that adding version 2 leaves the rule's creation time unchanged.
    const std::string created_at = text("SELECT created_at FROM rules WHERE rule_id = 'r.one'");

    rule.summary_template = "second";
    EXPECT_EQ(create(rule), 2u);
    auto latest = get_latest_rule(conn_, "r.one");
    ASSERT_TRUE(latest.has_value());
    ASSERT_TRUE(latest->has_value());
    EXPECT_EQ((*latest)->version, 2u);
    EXPECT_EQ((*latest)->summary_template, "second");

    auto first = get_rule_version(conn_, "r.one", 1);
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ((*first)->summary_template, "first");
    // Version 1 read back equals the rule as it was sent, apart from the assigned number.
    auto expected = rule;
    expected.version = 1;
    expected.summary_template = "first";
    EXPECT_EQ(**first, expected);

    EXPECT_EQ(count("SELECT latest_version FROM rules WHERE rule_id = 'r.one'"), 2);
    EXPECT_EQ(text("SELECT created_at FROM rules WHERE rule_id = 'r.one'"), created_at);
    EXPECT_EQ(text("SELECT status || ' ' || severity || ' ' || kind || ' ' || event_kind FROM rule_versions "
                   "WHERE rule_id = 'r.one' AND version = 2"),
              "active high keyword test_event");
    EXPECT_EQ(count("SELECT COUNT(*) FROM rule_tags WHERE rule_id = 'r.one'"), 2);

    // An unknown version or rule is a successful lookup with no value, not an error.
    EXPECT_FALSE(get_rule_version(conn_, "r.one", 3).value().has_value());
    EXPECT_FALSE(get_rule_version(conn_, "never", 1).value().has_value());
    EXPECT_FALSE(get_latest_rule(conn_, "never").value().has_value());
}

TEST_F(Registry, RefusedCreatesWriteNothing) {
    EXPECT_EQ(create(keyword_rule("kept")), 1u);
    struct Case {
        const char* name;
        core::RuleDefinition rule;
        StoreError::Kind kind;
        std::string text;  // empty: only the kind is checked
    };
    // Duplicate tags, whether in a new rule or in a new version of an existing one, are refused by
    // the database itself as Sqlite errors.
    auto duplicate_tags = keyword_rule("dup", "x", {"same", "other", "same"});
    auto duplicate_tags_existing = keyword_rule("kept", "x", {"a", "a"});
    const Case cases[] = {
        {"validation failure", keyword_rule(""), StoreError::Kind::InvalidStoredPayload,
         "invalid stored payload: rule id is empty"},
        {"duplicate tag of a new rule", duplicate_tags, StoreError::Kind::Sqlite, ""},
        {"duplicate tag of an existing rule", duplicate_tags_existing, StoreError::Kind::Sqlite, ""},
    };
    for (const auto& c : cases) {
        auto result = create_rule_version(conn_, c.rule);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << result.error().display();
        if (!c.text.empty()) {
            EXPECT_EQ(result.error().display(), c.text) << c.name;
        }
        // Each refusal must also leave no transaction open.
        EXPECT_FALSE(conn_.in_transaction()) << c.name;
    }
    // The counts still match the single good create, so none of the three refusals wrote anything.
    EXPECT_EQ(count("SELECT COUNT(*) FROM rules"), 1);
    EXPECT_EQ(count("SELECT latest_version FROM rules WHERE rule_id = 'kept'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM rule_versions"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM rule_tags"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM rule_search_docsize"), 1);  // one index row per version
}

TEST_F(Registry, TombstonedRuleTakesNoNewVersion) {
    EXPECT_EQ(create(keyword_rule("gone")), 1u);
    ASSERT_TRUE(conn_.execute_batch("UPDATE rules SET tombstoned = 1 WHERE rule_id = 'gone';"));
    auto refused = create_rule_version(conn_, keyword_rule("gone"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "invalid stored payload: rule 'gone' is tombstoned; cannot add a new version");
    EXPECT_EQ(count("SELECT COUNT(*) FROM rule_versions WHERE rule_id = 'gone'"), 1);
}

TEST_F(Registry, HighestVersionCannotBeFollowed) {
    EXPECT_EQ(create(keyword_rule("top")), 1u);
    // Copies version 1 as version 4294967295, the largest uint32_t, and marks it latest, so the
    // next number would overflow.
    ASSERT_TRUE(
        conn_.execute_batch("INSERT INTO rule_versions SELECT rule_id, 4294967295, status, severity, kind, "
                            "event_kind, definition, "
                            "created_at FROM rule_versions WHERE rule_id = 'top';"
                            "UPDATE rules SET latest_version = 4294967295 WHERE rule_id = 'top';"));
    const std::string updated_at = text("SELECT updated_at FROM rules WHERE rule_id = 'top'");
    auto refused = create_rule_version(conn_, keyword_rule("top"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, StoreError::Kind::Sqlite) << refused.error().display();
    // The failed create also rolled back the rule row: updated_at is unchanged and no third
    // version exists.
    EXPECT_EQ(text("SELECT updated_at FROM rules WHERE rule_id = 'top'"), updated_at);
    EXPECT_EQ(count("SELECT COUNT(*) FROM rule_versions WHERE rule_id = 'top'"), 2);
}

TEST(RuleSearchTerms, SplitAtUnicodeWhiteSpaceAndQuoteEachTerm) {
    struct Case {
        std::string query;
        std::vector<std::string> terms;
    };
    // Each term is wrapped in double quotes, with any quote inside it doubled; one lone quote
    // therefore becomes four quote characters. Multi-byte white space splits terms, but a
    // zero-width space and stray non-UTF-8 bytes do not, and operator words and symbols stay plain
    // text.
    const Case cases[] = {
        {"", {}},
        {" \t\r\n ", {}},
        {"compile", {"\"compile\""}},
        {"  two   words ", {"\"two\"", "\"words\""}},
        {"say\"hi", {"\"say\"\"hi\""}},
        {"\"", {"\"\"\"\""}},
        {"a\xC2\xA0"
         "b\xE3\x80\x80"
         "c\xE2\x80\xA8"
         "d\xC2\x85"
         "e",
         {"\"a\"", "\"b\"", "\"c\"", "\"d\"", "\"e\""}},
        {"a\xE2\x80\x8B"
         "b",
         {"\"a\xE2\x80\x8B"
          "b\""}},  // zero-width space is not white space
        {"a\x85"
         "b\xA0"
         "c",
         {"\"a\x85"
          "b\xA0"
          "c\""}},  // lone bytes that are not UTF-8 are no white space, whatever their value
        {"OR NEAR(x y) pre* rule_id:x -y ^z",
         {"\"OR\"", "\"NEAR(x\"", "\"y)\"", "\"pre*\"", "\"rule_id:x\"", "\"-y\"", "\"^z\""}},
    };
    for (const auto& c : cases) EXPECT_EQ(rule_search_terms(c.query), c.terms) << c.query;
}

TEST_F(Registry, SearchReadsTheQueryAsPhrasesOnly) {
    create(keyword_rule("bench.alpha", "linker failed near main", {"build", "linker"}));
    create(keyword_rule("bench.beta", "say \"hello\" or else", {"greeting"}));
    create(keyword_rule("gamma", "compile error in step", {"build"}));
    struct Case {
        std::string query;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"linker", {"bench.alpha"}},
        {"build", {"gamma", "bench.alpha"}},  // the shorter indexed row ranks first
        {"build linker", {"bench.alpha"}},    // every term is required
        {"linker greeting", {}},
        {"hello\"", {"bench.beta"}},  // the quote is doubled inside its phrase, not an end of it
        {"\"hello", {"bench.beta"}},
        {"OR", {"bench.beta"}},  // an operator word is a plain word
        {"near", {"bench.alpha"}},
        {"NEAR(linker main)", {}},  // phrases "near linker" and "main)"
        {"compil*", {}},            // no prefix search
        {"rule_id:bench", {}},      // no column filter
        {"bench", {"bench.alpha", "bench.beta"}},
        {"   ", {}},
    };
    for (const auto& c : cases) {
        auto ids = search_ids(c.query);
        auto expected = c.ids;
        // Nothing here fixes the order of the two bench rows, so only that case is sorted.
        if (c.query == "bench") {
            std::sort(ids.begin(), ids.end());
        }
        EXPECT_EQ(ids, expected) << c.query;
    }
}

TEST_F(Registry, NoQueryTextIsReadAsSearchSyntax) {
    create(keyword_rule("syntax.probe", "alpha beta gamma", {"delta"}));
    // Pieces of the full-text query language, quotes, brackets, Unicode spaces and broken UTF-8, mixed.
    const std::string pieces[] = {"\"",
                                  "\"\"",
                                  "(",
                                  ")",
                                  "*",
                                  ":",
                                  "^",
                                  "-",
                                  "+",
                                  "{",
                                  "}",
                                  ",",
                                  "OR",
                                  "AND",
                                  "NOT",
                                  "NEAR",
                                  "NEAR(",
                                  "rule_id:",
                                  "tags_text:",
                                  "alpha",
                                  "beta",
                                  " ",
                                  "\t",
                                  "\xC2\xA0",
                                  "\xE3\x80\x80",
                                  "\xFF",
                                  "\xE2\x82",
                                  std::string(1, '\0'),
                                  "\\",
                                  "'",
                                  "\xC3\xA9"};
    // A fixed seed and a linear congruential step make the 2000 queries the same on every run.
    std::uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int round = 0; round < 2000; ++round) {
        std::string query;
        // Each query joins one to eight pieces picked by the generator.
        const int length = 1 + next() % 8;
        for (int i = 0; i < length; ++i) query += pieces[next() % std::size(pieces)];
        auto hits = search_rules(conn_, query, std::nullopt);
        // Any mix of pieces, however malformed, must give a successful search, with or without
        // hits.
        ASSERT_TRUE(hits.has_value()) << json::debug_quote(query) << ": " << hits.error().display();
    }
    EXPECT_EQ(search_ids("alpha AND beta"), std::vector<std::string>{});  // "and" is a word of no row
    // Brackets stay inside their quoted phrase, and the query still finds the row.
    EXPECT_EQ(search_ids("alpha (beta)"), std::vector<std::string>{"syntax.probe"});
    // A NUL cannot stand inside a search expression; the indexer reads it as a separator, so does the query.
    EXPECT_EQ(search_ids(std::string("alpha\0beta", 10)), std::vector<std::string>{"syntax.probe"});
}

TEST_F(Registry, SearchFindsOnlyLatestVersionsWithTheirFields) {
    auto rule = keyword_rule("evolving", "oldword here", {"zeta", "alpha"});
    create(rule);
    rule.summary_template = "newword here";
    rule.severity = core::Severity::Low;
    rule.status = core::RuleStatus::Deprecated;
    create(rule);
    // The older version's words stop being searchable once version 2 exists.
    EXPECT_TRUE(search_ids("oldword").empty());
    auto hits = search_rules(conn_, "newword", std::nullopt);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 1u);
    // The hit carries the latest version's number, summary, severity and status, and its tags in
    // the order they were given.
    EXPECT_EQ((*hits)[0], (RuleSearchHit{"evolving",
                                         2,
                                         "test_event",
                                         "newword here",
                                         {"zeta", "alpha"},
                                         core::Severity::Low,
                                         core::RuleStatus::Deprecated}));
}

TEST_F(Registry, SearchLimitsAreClamped) {
    for (int i = 0; i < 520; ++i) create(keyword_rule("many." + std::to_string(i), "common text"));
    // A limit of 0 is raised to 1, no limit gives 50, and 1000 is cut to 500; 520 matching rules
    // make every cap visible.
    EXPECT_EQ(search_ids("common", 0).size(), 1u);
    EXPECT_EQ(search_ids("common").size(), 50u);
    EXPECT_EQ(search_ids("common", 7).size(), 7u);
    EXPECT_EQ(search_ids("common", 1000).size(), 500u);
}

TEST_F(Registry, BadStoredRowFailsTheWholeSearch) {
    create(keyword_rule("fine.one", "shared word"));
    create(keyword_rule("fine.two", "shared word"));
    struct Case {
        const char* damage;
        StoreError::Kind kind;
        std::string text;  // empty: only the kind
    };
    // Each case makes one stored row unreadable in its own way: an unknown status, an unknown
    // severity, or a cut-off JSON definition.
    const Case cases[] = {
        {"UPDATE rule_versions SET status = 'Bo\"gus' WHERE rule_id = 'fine.two';",
         StoreError::Kind::InvalidStoredPayload, "invalid stored payload: unknown rule status \"Bo\\\"gus\""},
        {"UPDATE rule_versions SET severity = 'loud' WHERE rule_id = 'fine.two';",
         StoreError::Kind::InvalidStoredPayload,
         "invalid stored payload: severity parse: unknown severity 'loud' (expected one of "
         "trace/debug/info/low/medium/high/critical)"},
        {"UPDATE rule_versions SET definition = '{\"id\":' WHERE rule_id = 'fine.two';",
         StoreError::Kind::Json, ""},
    };
    for (const auto& c : cases) {
        // Each damage is made inside a savepoint and undone afterwards, so the cases don't pile up
        // and the last search sees the rows as created.
        ASSERT_TRUE(conn_.execute_batch("SAVEPOINT damage;"));
        ASSERT_TRUE(conn_.execute_batch(c.damage));
        // One bad row out of two fails the whole search; the row is not skipped.
        auto hits = search_rules(conn_, "shared", std::nullopt);
        ASSERT_FALSE(hits.has_value()) << c.damage;
        EXPECT_EQ(hits.error().kind, c.kind) << hits.error().display();
        if (!c.text.empty()) {
            EXPECT_EQ(hits.error().display(), c.text);
        }
        ASSERT_TRUE(conn_.execute_batch("ROLLBACK TO damage; RELEASE damage;"));
    }
    EXPECT_EQ(search_ids("shared").size(), 2u);
}

}  // namespace
}  // namespace cw::store
