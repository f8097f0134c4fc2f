/*
 * Tests the store's import of rule packs, both the packs built into the program and pack text
 * passed in directly. The PackImport fixture opens a database in a temporary directory. Its two
 * helpers run an import by name and read back, oldest first, the status of every stored version of
 * a rule. Each test can therefore check both the ImportResult it gets back and what the import
 * wrote to rule_versions. The tests cover embedded texts equal to the rule files, activation
 * adding a version, per-pack counts and statuses, unknown names, rules skipped by validation, and
 * a tombstoned rule ending an import.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/builtin_packs.h"
#include "store/database.h"
#include "store/registry.h"
#include "support/temp_dir.h"

namespace cw::store {
namespace {

using test_support::TempDir;

// gtest builds a new fixture for each test, so each test gets its own TempDir and database and
// starts with no rules stored.
class PackImport : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = open_database(dir_.db());
        // A fatal failure here ends SetUp before conn_ is assigned, and gtest then skips the test
        // body.
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        conn_ = std::move(*opened);
    }
    // For imports expected to succeed. EXPECT rather than ASSERT keeps the test running. On error
    // it returns a default ImportResult, so the caller's comparison fails with a readable diff
    // instead of reading a missing value.
    ImportResult import(std::string_view name, bool activate) {
        auto result = import_rule_pack_by_name(conn_, name, activate);
        EXPECT_TRUE(result.has_value()) << name << ": " << result.error().display();
        return result.value_or(ImportResult{});
    }
    // Gives the status of each stored version of rule_id, oldest first, so {"draft","active"}
    // means version 1 is draft and version 2 is active; a rule never stored gives an empty vector.
    std::vector<std::string> statuses(std::string_view rule_id) {
        auto stmt = conn_.prepare("SELECT status FROM rule_versions WHERE rule_id = ?1 ORDER BY version");
        EXPECT_TRUE(stmt->bind(1, rule_id));
        std::vector<std::string> out;
        while (stmt->step().value_or(false)) out.push_back(stmt->column_text(0));
        return out;
    }
    TempDir dir_;
    Connection conn_;
};

TEST(BuiltinPacks, EmbeddedTextsAreTheRuleFilesByteForByte) {
    // This order must match builtin_rule_packs(), which the loop checks index by index.
    const char* names[] = {"generic.terminal", "apt", "cargo", "npm", "pytest", "gcc", "make", "cleanup"};
    ASSERT_EQ(builtin_rule_packs().size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(builtin_rule_packs()[i].name, names[i]);
        // Binary mode keeps every CR byte, so the comparison also proves the embedded text kept
        // the file's CRLF line endings.
        std::ifstream file(std::string(CW_SOURCE_DIR) + "/src/store/rules/" + names[i] + ".json",
                           std::ios::binary);
        std::ostringstream bytes;
        bytes << file.rdbuf();
        auto text = rule_pack_json(names[i]);
        ASSERT_TRUE(text.has_value()) << names[i];
        EXPECT_EQ(*text, bytes.str()) << names[i];
        // Checks that the CRLF and the two-space indent before "_meta" survive embedding, not just
        // the visible content.
        EXPECT_NE(text->find("\r\n  \"_meta\""), std::string_view::npos) << names[i];
    }
    // Lookup is exact: a different case or a leading space finds no pack.
    EXPECT_FALSE(rule_pack_json("Cargo").has_value());
    EXPECT_FALSE(rule_pack_json(" apt").has_value());
}

// The import without activation stores version 1 as draft. The one with activation adds version 2
// as active for both rules. Both calls return the same ImportResult, so a re-import reports its
// rules as imported, not skipped.
TEST_F(PackImport, GenericTerminalWithAndWithoutActivation) {
    const ImportResult expected{
        "generic.terminal", {"generic.permission-denied", "generic.command-not-found"}, {}};
    EXPECT_EQ(import("generic.terminal", false), expected);
    EXPECT_EQ(statuses("generic.permission-denied"), std::vector<std::string>{"draft"});
    EXPECT_EQ(import("generic.terminal", true), expected);
    EXPECT_EQ(statuses("generic.permission-denied"), (std::vector<std::string>{"draft", "active"}));
    EXPECT_EQ(statuses("generic.command-not-found"), (std::vector<std::string>{"draft", "active"}));
    auto latest = get_latest_rule(conn_, "generic.permission-denied");
    ASSERT_TRUE(latest.has_value() && latest->has_value());
    EXPECT_EQ((*latest)->version, 2u);
    // The pack's single example is stored with the latest version.
    EXPECT_EQ((*latest)->examples.size(), 1u);
}

// Imports all eight packs into one database. Without activation, every pack's rules arrive as
// draft except cleanup's, which arrive active.
TEST_F(PackImport, EveryPackImportsEachRuleAsStated) {
    struct Case {
        const char* name;
        std::size_t rules;
        const char* status;
    };
    const Case cases[] = {{"generic.terminal", 2, "draft"},
                          {"apt", 2, "draft"},
                          {"cargo", 6, "draft"},
                          {"npm", 2, "draft"},
                          {"pytest", 2, "draft"},
                          {"gcc", 2, "draft"},
                          {"make", 1, "draft"},
                          {"cleanup", 5, "active"}};
    for (const auto& c : cases) {
        const ImportResult result = import(c.name, false);
        EXPECT_EQ(result.pack, c.name);
        EXPECT_EQ(result.imported.size(), c.rules) << c.name;
        EXPECT_TRUE(result.skipped.empty()) << c.name;
        for (const auto& id : result.imported) {
            EXPECT_EQ(statuses(id), std::vector<std::string>{c.status}) << id;
        }
    }
    // With every pack imported (22 rules), the search for "cargo" is expected to return exactly
    // the six cargo rules; 500 is far above that count.
    auto hits = search_rules(conn_, "cargo", 500);
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(hits->size(), 6u);
}

TEST_F(PackImport, UnknownNameListsTheKnownPacks) {
    // Each name is close to a real one (wrong case, empty, trailing space), and none is trimmed or
    // case-folded into a match.
    for (const std::string name : {"Cargo", "", "apt "}) {
        auto result = import_rule_pack_by_name(conn_, name, true);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, StoreError::Kind::InvalidStoredPayload);
        EXPECT_EQ(result.error().detail,
                  "unknown rule pack '" + name +
                      "'; known packs: generic.terminal, apt, cargo, npm, pytest, gcc, "
                      "make, cleanup");
    }
}

// One pack with three rules in this order: a valid keyword rule, a regex with a lookahead, which
// RE2 cannot compile, and a rule of kind prompt. A failing rule is reported in skipped rather than
// failing the import, and both lists keep the pack's order.
TEST_F(PackImport, RulesFailingValidationAreSkippedInPackOrder) {
    const std::string text = R"json({"_meta":{"pack":"custom","version":3},"rules":[
        {"id":"ok.keyword","version":1,"kind":"keyword","severity":"low","event_kind":"x","keywords":["boom"],
         "summary_template":"s"},
        {"id":"bad.lookaround","version":1,"kind":"regex","severity":"low","event_kind":"x","pattern":"a(?=b)",
         "summary_template":"s"},
        {"id":"reserved.prompt","version":1,"kind":"prompt","severity":"low","event_kind":"x",
         "summary_template":"s"}]})json";
    struct Case {
        bool activate;
        ImportResult expected;
    };
    const Case cases[] = {
        {false, {"custom", {"ok.keyword", "reserved.prompt"}, {"bad.lookaround"}}},
        // Activation makes the reserved kind leave draft, which validation refuses.
        {true, {"custom", {"ok.keyword"}, {"bad.lookaround", "reserved.prompt"}}},
    };
    // Both cases share one database, so the second run stores version 2 of ok.keyword.
    for (const auto& c : cases) {
        auto result = import_rule_pack_text(conn_, text, c.activate);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(*result, c.expected) << c.activate;
    }
    EXPECT_EQ(statuses("ok.keyword"), (std::vector<std::string>{"draft", "active"}));
    // A skipped rule leaves no row in rule_versions.
    EXPECT_TRUE(statuses("bad.lookaround").empty());

    // Text with no rules field fails as a whole with a Json error instead of importing nothing.
    auto unreadable = import_rule_pack_text(conn_, R"({"_meta":{"pack":"x","version":1}})", false);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().kind, StoreError::Kind::Json);
    EXPECT_TRUE(unreadable.error().display().starts_with("json error: missing field `rules` at line 1"))
        << unreadable.error().display();
}

// apt is imported once, then apt.requires-root is tombstoned and the pack is imported again.
TEST_F(PackImport, TombstonedRuleStopsTheImportAndKeepsWhatWasStored) {
    import("apt", false);
    ASSERT_TRUE(conn_.execute_batch("UPDATE rules SET tombstoned = 1 WHERE rule_id = 'apt.requires-root';"));
    auto result = import_rule_pack_by_name(conn_, "apt", false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "invalid stored payload: rule 'apt.requires-root' is tombstoned; cannot add a new version");
    // apt.missing-package got its second version in the failing run before the tombstoned rule was
    // reached, and that version stays stored. The tombstoned rule keeps its single version.
    EXPECT_EQ(statuses("apt.missing-package").size(), 2u);
    EXPECT_EQ(statuses("apt.requires-root").size(), 1u);
}

}  // namespace
}  // namespace cw::store
