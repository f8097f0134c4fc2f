/*
 * Tests how rule activations are recorded, closed and listed per scope against a real database
 * file. The fixture opens a fresh database and creates three versions of rule "r" whose summaries
 * name their version, so a listed definition shows which version it came from. The helpers wrap
 * record_activation_scoped and list_active_rule_defs_scoped, and open_rows counts rows of
 * rule_activations not yet closed, bypassing the listing. Rows are written and closed by rule,
 * version and scope together. The listing returns readable definitions oldest first and sets
 * apart, with a reason, rows whose stored scope cannot be read. The last test builds a database at
 * an older schema by hand and checks that, once open_database has run on it, a row without scope
 * columns lists as global.
 */
#include "store/activations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/rule_json.h"
#include "rule_fixture.h"
#include "store/database.h"
#include "store/registry.h"
#include "store/registry_schema.h"
#include "support/temp_dir.h"

namespace cw::store {
namespace {

using core::ActivationScope;
using test_support::TempDir;
using testing::keyword_rule;

// Fixed, parseable ids, so a scope's stored text is the same on every run; .value() throws if a
// literal ever stops parsing.
const auto kJobA = core::JobId::parse("job_0000000000000000000000000000000a").value();
const auto kJobB = core::JobId::parse("job_0000000000000000000000000000000b").value();
const auto kBucket = core::BucketId::parse("bkt_0000000000000000000000000000000c").value();

// Shorthands for the two scopes used most; bucket and probe scopes are built inline where needed.
ActivationScope global() {
    return {ActivationScope::Global{}};
}
ActivationScope job(core::JobId id) {
    return {ActivationScope::Job{id}};
}

class Activations : public ::testing::Test {
  protected:
    // Versions are created in order, so version v carries the summary "summary vv"; the tests
    // check version 3 against "summary v3".
    void SetUp() override {
        auto opened = open_database(dir_.db());
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        conn_ = std::move(*opened);
        for (int v = 1; v <= 3; ++v) {
            auto rule = keyword_rule("r", "summary v" + std::to_string(v));
            ASSERT_TRUE(create_rule_version(conn_, rule).has_value());
        }
    }
    // "dev" and "ipc" are stored as profile and actor; ReactivationOpensANewRowAndKeepsTheHistory
    // reads them back from those columns.
    void activate(std::uint32_t version, const ActivationScope& scope) {
        auto done = record_activation_scoped(conn_, "r", version, scope, "dev", "ipc");
        EXPECT_TRUE(done.has_value()) << done.error().display();
    }
    // On failure it yields an empty list, so the test reports the failed expectation and carries
    // on instead of dereferencing an error.
    std::vector<ActiveRuleDef> listed() {
        auto list = list_active_rule_defs_scoped(conn_);
        EXPECT_TRUE(list.has_value()) << list.error().display();
        return list ? list->defs : std::vector<ActiveRuleDef>{};
    }
    // Counts raw open rows, so a test can see whether a call wrote or closed a row independently
    // of what the listing shows.
    std::int64_t open_rows() {
        auto stmt = conn_.prepare("SELECT COUNT(*) FROM rule_activations WHERE deactivated_at IS NULL");
        EXPECT_TRUE(stmt->step().value_or(false));
        return stmt->column_int64(0);
    }
    TempDir dir_;
    Connection conn_;
};

// Activating the same rule, version and scope twice succeeds but adds no second open row.
TEST_F(Activations, SecondActivationOfTheSameKeyWritesNothing) {
    activate(3, global());
    activate(3, global());
    EXPECT_EQ(open_rows(), 1);
    auto list = listed();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].definition.version, 3u);
    EXPECT_EQ(list[0].definition.summary_template, "summary v3");
    EXPECT_EQ(list[0].scope, global());
}

// The listing follows activation order, not scope kind or version: the bucket row, activated last,
// comes last although its version is the lowest.
TEST_F(Activations, ScopesAreKeptApartAndListedOldestFirst) {
    activate(2, job(kJobA));
    activate(2, job(kJobB));
    activate(2, global());
    activate(1, {ActivationScope::Bucket{kBucket}});
    auto list = listed();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].scope, job(kJobA));
    EXPECT_EQ(list[1].scope, job(kJobB));
    EXPECT_EQ(list[2].scope, global());
    EXPECT_EQ(list[3].scope, (ActivationScope{ActivationScope::Bucket{kBucket}}));
    EXPECT_EQ(list[3].definition.version, 1u);

    // A global deactivation never closes a scoped row, nor the reverse.
    EXPECT_FALSE(deactivate_rule_scoped(conn_, "r", 1, global()).value());
    // Deactivation answers true only when it closed an open row. A scope with no open row gives
    // false, and a second close of the same job row gives false again.
    EXPECT_FALSE(deactivate_rule_scoped(conn_, "r", 2, {ActivationScope::Probe{core::ProbeId{}}}).value());
    EXPECT_TRUE(deactivate_rule_scoped(conn_, "r", 2, job(kJobA)).value());
    EXPECT_FALSE(deactivate_rule_scoped(conn_, "r", 2, job(kJobA)).value());
    // Four rows were opened and one job row closed, so three remain.
    EXPECT_EQ(open_rows(), 3);
    EXPECT_TRUE(deactivate_rule_scoped(conn_, "r", 2, global()).value());
    EXPECT_EQ(open_rows(), 2);
}

// Deactivating and then activating again inserts a second row rather than reopening the first;
// ordering by rowid reads them in insertion order.
TEST_F(Activations, ReactivationOpensANewRowAndKeepsTheHistory) {
    activate(1, job(kJobA));
    ASSERT_TRUE(deactivate_rule_scoped(conn_, "r", 1, job(kJobA)).value());
    activate(1, job(kJobA));
    auto stmt = conn_.prepare(
        "SELECT activated_at, deactivated_at, profile, actor, scope_kind, scope_value FROM rule_activations "
        "ORDER BY rowid");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->step().value());
    const auto first_activated = stmt->column_text(0);
    const auto first_closed = stmt->column_optional_text(1);
    ASSERT_TRUE(first_closed.has_value());
    EXPECT_EQ(stmt->column_text(2), "dev");
    EXPECT_EQ(stmt->column_text(3), "ipc");
    EXPECT_EQ(stmt->column_text(4), "job");
    EXPECT_EQ(stmt->column_text(5), kJobA.to_string());
    ASSERT_TRUE(stmt->step().value());
    EXPECT_NE(stmt->column_text(0), first_activated);
    EXPECT_FALSE(stmt->column_optional_text(1).has_value());
    EXPECT_FALSE(stmt->step().value());
    EXPECT_EQ(listed().size(), 1u);
}

// Version 9 was never created. The database's foreign key refuses the row, the error comes back as
// a Sqlite error, and no row is left open.
TEST_F(Activations, ActivatingAVersionThatDoesNotExistFails) {
    auto refused = record_activation_scoped(conn_, "r", 9, global(), std::nullopt, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, StoreError::Kind::Sqlite);
    EXPECT_NE(refused.error().display().find("FOREIGN KEY"), std::string::npos) << refused.error().display();
    EXPECT_EQ(open_rows(), 0);
}

// Rows with raw scope text are inserted by hand, each inside a savepoint rolled back afterwards,
// so every case starts from the single global activation of version 1.
TEST_F(Activations, StoredScopesReadBackOrAreListedApartAsUnreadable) {
    activate(1, global());
    struct Case {
        const char* kind;   // NULL: column left out (a row of before the scope columns)
        const char* value;  // NULL: SQL NULL
        std::string error;  // empty: lists fine; else the reason the row is listed apart with
    };
    // A missing kind column lists as global, and a global kind ignores any value beside it. Kinds
    // are case-sensitive, so "Global" is unknown, and a job value must carry the job prefix.
    const Case cases[] = {
        {nullptr, nullptr, ""},
        {"global", "job_0000000000000000000000000000000a", ""},
        {"job", nullptr, "invalid stored payload: scope_kind=job but scope_value is NULL"},
        {"bucket", nullptr, "invalid stored payload: scope_kind=bucket but scope_value is NULL"},
        {"job", "nounderscore",
         "invalid stored payload: job scope: could not parse identifier 'nounderscore': missing '_' "
         "separator"},
        {"job", "bkt_0000000000000000000000000000000c",
         "invalid stored payload: job scope: could not parse identifier "
         "'bkt_0000000000000000000000000000000c': "
         "expected prefix 'job' got 'bkt'"},
        {"Global", nullptr, "invalid stored payload: unknown scope_kind 'Global'"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(conn_.execute_batch("SAVEPOINT row;"));
        // Version 2 with an activated_at earlier than any real stamp makes the inserted row list
        // first.
        auto insert = conn_.prepare(
            c.kind ? "INSERT INTO rule_activations (rule_id, version, activated_at, scope_kind, scope_value) "
                     "VALUES ('r', 2, '2000-01-01T00:00:00Z', ?1, ?2)"
                   : "INSERT INTO rule_activations (rule_id, version, activated_at) "
                     "VALUES ('r', 2, '2000-01-01T00:00:00Z')");
        ASSERT_TRUE(insert.has_value());
        if (c.kind) {
            ASSERT_TRUE(insert->bind(1, c.kind));
            ASSERT_TRUE(c.value ? insert->bind(2, c.value) : insert->bind_null(2));
        }
        ASSERT_TRUE(insert->run());
        // Releases the prepared insert before the listing and the rollback run on the same
        // connection.
        insert = Statement();
        auto list = list_active_rule_defs_scoped(conn_);
        ASSERT_TRUE(list.has_value()) << list.error().display();
        if (c.error.empty()) {
            ASSERT_EQ(list->defs.size(), 2u);
            EXPECT_EQ(list->defs.front().scope, global());  // the inserted row is the oldest
            EXPECT_EQ(list->defs.front().definition.version, 2u);
            EXPECT_TRUE(list->unreadable.empty());
        } else {
            // The row that cannot be read does not cost the others theirs.
            ASSERT_EQ(list->defs.size(), 1u);
            EXPECT_EQ(list->defs.front().definition.version, 1u);
            // Each unreadable row is reported with its rule id, version and the reason text.
            EXPECT_EQ(list->unreadable, (std::vector<UnreadableActivation>{{"r", 2, c.error}}));
        }
        ASSERT_TRUE(conn_.execute_batch("ROLLBACK TO row; RELEASE row;"));
    }
}

// Builds the schema as it stood before the scope columns existed: the event store, then migration
// 2, then a rule, its version and an activation with no scope.
TEST(ActivationsBeforeScopes, RowWrittenBeforeTheScopeColumnsListsAsGlobal) {
    TempDir dir;
    {
        auto opened = Connection::open(dir.db().string(), kOpenFlags);
        ASSERT_TRUE(opened.has_value());
        Connection& conn = *opened;
        ASSERT_TRUE(migrate_event_store(conn));
        // Stopping at migration 2 leaves rule_activations without scope columns.
        ASSERT_TRUE(apply_migration(conn, 2, kMigrationV0002));
        auto definition = keyword_rule("old.rule");
        auto insert = conn.prepare(
            "INSERT INTO rules (rule_id, latest_version, created_at, updated_at) VALUES ('old.rule', 1, 'x', "
            "'x')");
        ASSERT_TRUE(insert->run());
        insert = conn.prepare(
            "INSERT INTO rule_versions (rule_id, version, status, severity, kind, event_kind, definition, "
            "created_at) VALUES ('old.rule', 1, 'active', 'high', 'keyword', 'test_event', ?1, 'x')");
        // The definition is stored as rule_to_json text, so the listing can read it back as a
        // rule.
        ASSERT_TRUE(insert->bind(1, core::rule_to_json(definition)));
        ASSERT_TRUE(insert->run());
        ASSERT_TRUE(conn.execute_batch(
            "INSERT INTO rule_activations (rule_id, version, activated_at) VALUES ('old.rule', 1, "
            "'2020-01-01T00:00:00Z');"));
    }
    // The inner block closed the first connection; open_database now opens the same file, and
    // afterwards the old row is expected to list as a global scope.
    auto conn = open_database(dir.db());
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    auto list = list_active_rule_defs_scoped(*conn);
    ASSERT_TRUE(list.has_value()) << list.error().display();
    ASSERT_EQ(list->defs.size(), 1u);
    EXPECT_EQ(list->defs.front().scope, global());
    EXPECT_EQ(list->defs.front().definition.id, "old.rule");
}

}  // namespace
}  // namespace cw::store
