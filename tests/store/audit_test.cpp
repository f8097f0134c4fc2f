/*
 * Tests the audit log store. record_audit validates one record and returns its new id, and
 * record_audit_batch writes many inside a transaction the caller opens, reporting how many were
 * stored and dropped. audit_since reads rows after an id cursor, with optional action and decision
 * filters and a clamped limit, and audit_count counts them. The checks cover the order and texts
 * of validation errors, byte limits on subject, metadata and reason, timestamps set at write time,
 * and batches that survive a row the database refuses. They also cover the AuditRows buffer,
 * creating the table on first count, and ids that are never reused.
 */
#include "store/audit.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "store/database.h"
#include "store/timestamp.h"
#include "support/temp_dir.h"

namespace cw::store {
namespace {

using test_support::TempDir;

// A record that passes every check, with fields in the order action, subject, decision, profile,
// reason, actor, metadata; tests change one field of it at a time.
NewAuditRecord valid_record(std::string action = "bucket_create", std::string decision = "info") {
    return NewAuditRecord{std::move(action), "bkt_0",  std::move(decision), std::nullopt,
                          std::nullopt,      "router", std::nullopt};
}

class AuditLog : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = open_database(dir_.db());
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        conn_ = std::move(*opened);
    }
    // Returns -1 when recording failed, so callers still get a value and the failed expectation is
    // reported.
    std::int64_t record(const NewAuditRecord& r) {
        auto id = record_audit(conn_, r);
        EXPECT_TRUE(id.has_value()) << id.error().display();
        return id.value_or(-1);
    }
    TempDir dir_;
    Connection conn_;
};

// Checks run in a fixed order: decision, matched exactly against a closed set, then action, then
// subject, then metadata. The limits are inclusive: 1024 bytes of subject and 4096 of metadata
// pass, one byte more is refused.
TEST_F(AuditLog, RefusalsInTheirOrderWithTheirTexts) {
    struct Case {
        const char* name;
        NewAuditRecord record;
        std::string error;  // empty: accepted
    };
    // Starts from valid_record and applies one change, so each case differs from the accepted
    // record in just the field it names.
    auto with = [](auto change) {
        NewAuditRecord r = valid_record();
        change(r);
        return r;
    };
    const Case cases[] = {
        {"decision in another case", valid_record("x", "Allow"),
         "invalid stored payload: audit decision 'Allow' is not in the closed set"},
        {"decision with a trailing blank", valid_record("x", "deny "),
         "invalid stored payload: audit decision 'deny ' is not in the closed set"},
        {"decision checked before action", valid_record("", "nope"),
         "invalid stored payload: audit decision 'nope' is not in the closed set"},
        {"empty action", valid_record("", "allow"), "invalid stored payload: audit action must not be empty"},
        {"subject of 1024 bytes", with([](auto& r) { r.subject.assign(1024, 's'); }), ""},
        {"subject of 1025 bytes", with([](auto& r) { r.subject.assign(1025, 's'); }),
         "invalid stored payload: audit subject exceeds MAX_AUDIT_SUBJECT_BYTES=1024"},
        {"empty subject", with([](auto& r) { r.subject.clear(); }), ""},
        {"metadata of 4096 bytes", with([](auto& r) { r.metadata_json = std::string(4096, 'm'); }), ""},
        {"metadata of 4097 bytes", with([](auto& r) { r.metadata_json = std::string(4097, 'm'); }),
         "invalid stored payload: audit metadata exceeds MAX_AUDIT_METADATA_BYTES=4096"},
        {"subject checked before metadata", with([](auto& r) {
             r.subject.assign(2000, 's');
             r.metadata_json = std::string(5000, 'm');
         }),
         "invalid stored payload: audit subject exceeds MAX_AUDIT_SUBJECT_BYTES=1024"},
        {"every decision word", valid_record("a", "allow_with_audit"), ""},
    };
    for (const auto& c : cases) {
        // Counted before each case, so a refused record is shown to have added no row and an
        // accepted one exactly one.
        const auto before = audit_count(conn_).value();
        auto result = record_audit(conn_, c.record);
        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value()) << c.name;
            EXPECT_EQ(audit_count(conn_).value(), before + 1) << c.name;
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error().kind, StoreError::Kind::InvalidStoredPayload) << c.name;
            EXPECT_EQ(result.error().display(), c.error) << c.name;
            EXPECT_EQ(audit_count(conn_).value(), before) << c.name;
        }
    }
}

// A long reason is not refused but cut to at most 1024 bytes, backing off to the start of a UTF-8
// character. With 1021 "r", a euro sign and "x", the euro ends at byte 1024, so only "x" goes.
TEST_F(AuditLog, LongReasonIsCutOnACharacterBoundary) {
    struct Case {
        std::string reason;
        std::size_t stored_bytes;
    };
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    const Case cases[] = {
        {std::string(1024, 'r'), 1024},
        {std::string(1025, 'r'), 1024},
        // The euro sign spans bytes 1022..1024: cut before it.
        {std::string(1022, 'r') + euro, 1022},
        // It spans bytes 1023..1025.
        {std::string(1023, 'r') + euro, 1023},
        {std::string(1021, 'r') + euro + "x", 1024},
    };
    for (const auto& c : cases) {
        NewAuditRecord r = valid_record();
        r.reason = c.reason;
        const auto id = record(r);
        // The cursor is exclusive, so id - 1 with a limit of 1 reads back exactly the row just
        // written.
        auto rows = audit_since(conn_, AuditQuery{static_cast<std::uint64_t>(id - 1), {}, {}, 1});
        ASSERT_TRUE(rows.has_value());
        ASSERT_EQ(rows->size(), 1u);
        ASSERT_TRUE(rows->front().reason.has_value());
        EXPECT_EQ(rows->front().reason->size(), c.stored_bytes);
        EXPECT_EQ(*rows->front().reason, c.reason.substr(0, c.stored_bytes));
    }
}

TEST_F(AuditLog, RowsReadBackWithEveryField) {
    // Every optional field is set, so each column's read-back can be compared with what was given.
    NewAuditRecord full{"command_start", "job_1", "allow_with_audit", "dev", "ok", "peer", R"({"argv":1})"};
    const auto id = record(full);
    // The first record in a fresh database gets id 1.
    EXPECT_EQ(id, 1);
    auto rows = audit_since(conn_, AuditQuery{});
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    const AuditRow& row = rows->front();
    EXPECT_EQ(row.audit_id, 1);
    EXPECT_EQ(row.action, full.action);
    EXPECT_EQ(row.subject, full.subject);
    EXPECT_EQ(row.decision, full.decision);
    EXPECT_EQ(row.profile, full.profile);
    EXPECT_EQ(row.reason, full.reason);
    EXPECT_EQ(row.actor, full.actor);
    EXPECT_EQ(row.metadata_json, full.metadata_json);
    const auto now = core::Timestamp::now();
    EXPECT_LE(row.timestamp, now);
    // The store stamps the row itself, so the stamp must fall within the last minute and not after
    // now.
    EXPECT_GT(row.timestamp.unix_seconds(), now.unix_seconds() - 60);

    NewAuditRecord bare = valid_record();
    bare.actor.reset();
    record(bare);
    // Cursor 1 skips the full record and reads only the bare one, whose optional fields must all
    // come back absent.
    rows = audit_since(conn_, AuditQuery{1, {}, {}, {}});
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_FALSE(rows->front().profile || rows->front().reason || rows->front().actor ||
                 rows->front().metadata_json);
}

// 10,050 rows give room to test the limit clamps. A limit of 0 returns 1 row, no limit returns
// 200, and 50,000 is cut to 10,000. A cursor at or past the last id, including values beyond the
// signed 64-bit range, returns nothing rather than failing. An empty filter matches no row instead
// of meaning no filter.
TEST_F(AuditLog, SinceClampsLimitsAndCursor) {
    for (int i = 0; i < 10'050; ++i) {
        // Record i gets id i + 1, action "odd" when i is odd, and decision "deny" when i is
        // divisible by 3.
        ASSERT_TRUE(
            record_audit(conn_, valid_record(i % 2 ? "odd" : "even", i % 3 ? "info" : "deny")).has_value());
    }
    struct Case {
        AuditQuery query;
        std::size_t rows;
        std::int64_t first_id;  // 0: no rows
    };
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {AuditQuery{0, {}, {}, 0}, 1, 1},
        {AuditQuery{0, {}, {}, {}}, 200, 1},
        {AuditQuery{0, {}, {}, 50'000}, 10'000, 1},
        {AuditQuery{10'050, {}, {}, {}}, 0, 0},
        {AuditQuery{10'045, {}, {}, {}}, 5, 10'046},
        {AuditQuery{static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1, {}, {}, {}}, 0,
         0},
        {AuditQuery{u64_max, {}, {}, {}}, 0, 0},
        // ids 1.. hold i = id-1: "even" with i%3==0 means id-1 divisible by 6.
        {AuditQuery{0, "even", "deny", 3}, 3, 1},
        {AuditQuery{1, "even", "deny", 1}, 1, 7},
        {AuditQuery{0, "", {}, {}}, 0, 0},
        {AuditQuery{0, {}, "", {}}, 0, 0},
    };
    for (const auto& c : cases) {
        auto rows = audit_since(conn_, c.query);
        // debug_text names the failing query in the message.
        ASSERT_TRUE(rows.has_value()) << c.query.debug_text();
        EXPECT_EQ(rows->size(), c.rows) << c.query.debug_text();
        if (!rows->empty()) {
            EXPECT_EQ(rows->front().audit_id, c.first_id) << c.query.debug_text();
        }
        // Rows always come back in ascending id order.
        for (std::size_t i = 1; i < rows->size(); ++i)
            EXPECT_LT((*rows)[i - 1].audit_id, (*rows)[i].audit_id);
        for (const auto& row : *rows) {
            if (c.query.action_filter) {
                EXPECT_EQ(row.action, *c.query.action_filter);
            }
            if (c.query.decision_filter) {
                EXPECT_EQ(row.decision, *c.query.decision_filter);
            }
        }
    }
}

// 300 records in one batch. mix picks which optional fields are present; the i / 64 term shifts
// the pattern so the same mix does not repeat at the same place. Record 150 carries a decision
// outside the set and is dropped, not failing the batch.
TEST_F(AuditLog, RowsOfABatchAreStoredAsGivenEachWithAStampOfItsOwnInOrder) {
    // Every mix of present and absent fields, over several statements of several sizes, and a refused row
    // among them: an absent field is NULL whatever the rows before it held, in its statement or in the
    // same place of the statement before (the mix differs there too).
    std::vector<NewAuditRecord> rows;
    for (int i = 0; i < 300; ++i) {
        // For example, i = 65 gives (2405 + 1) % 16 = 6: reason set and actor absent.
        const int mix = (i * 37 + i / 64) % 16;
        NewAuditRecord r = valid_record(i % 2 ? "bucket_append" : "bucket_patch_aggregation");
        r.subject = "bkt_" + std::to_string(i);
        if (mix & 1) r.profile = "profile " + std::to_string(i);
        if (mix & 2) r.reason = i % 10 == 2 ? std::string(1500, 'r') : "reason " + std::to_string(i);
        if (mix & 4) r.actor.reset();
        if (mix & 8) r.metadata_json = R"({"i":)" + std::to_string(i) + "}";
        if (i == 150) r.decision = "maybe";
        rows.push_back(std::move(r));
    }
    const auto before = core::Timestamp::now();
    // The caller owns the transaction: record_audit_batch writes inside it, and the rows persist
    // only on commit.
    auto tx = Transaction::begin(conn_, "BEGIN IMMEDIATE");
    ASSERT_TRUE(tx.has_value());
    auto outcome = record_audit_batch(conn_, rows);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    ASSERT_TRUE(tx->commit().has_value());
    const auto after = core::Timestamp::now();
    EXPECT_EQ(outcome->stored, 299u);
    EXPECT_EQ(outcome->dropped, 1u);

    auto stored = audit_since(conn_, AuditQuery{0, {}, {}, 1000});
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 299u);
    auto stamps = conn_.prepare("SELECT timestamp FROM audit_records ORDER BY audit_id");
    ASSERT_TRUE(stamps.has_value());
    std::size_t at = 0;
    // The dropped record took no id, so the stored rows keep ids 1 to 299 in the order given, with
    // the dropped one skipped.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i == 150) continue;
        SCOPED_TRACE(i);
        const NewAuditRecord& given = rows[i];
        const AuditRow& row = (*stored)[at++];
        EXPECT_EQ(row.audit_id, static_cast<std::int64_t>(at));
        EXPECT_EQ(row.action, given.action);
        EXPECT_EQ(row.subject, given.subject);
        EXPECT_EQ(row.decision, given.decision);
        EXPECT_EQ(row.profile, given.profile);
        // A reason of 1500 bytes comes back cut to its first 1024; these reasons are ASCII, so no
        // character boundary moves the cut.
        EXPECT_EQ(row.reason, given.reason ? std::optional(given.reason->substr(0, 1024)) : std::nullopt);
        EXPECT_EQ(row.actor, given.actor);
        EXPECT_EQ(row.metadata_json, given.metadata_json);
        // Stamped as the row was written, in the store's text.
        EXPECT_LE(before, row.timestamp);
        EXPECT_LE(row.timestamp, after);
        if (at > 1) {
            // Stamps never go backwards across consecutive rows.
            EXPECT_LE((*stored)[at - 2].timestamp, row.timestamp);
        }
        ASSERT_TRUE(stamps->step().value_or(false));
        // The raw stored text must equal format_store_time of the parsed stamp, so stamps
        // round-trip exactly.
        EXPECT_EQ(stamps->column_text(0), format_store_time(row.timestamp).value());
    }
}

TEST(AuditRowsTest, EveryRowReadsBackAsGivenWhateverTextsRepeatAndRowsMovedFromTakeMore) {
    // Each field cycles through three texts (one more than a field remembers), an empty one among them, and
    // the optional fields are now absent, now empty, now set: a text kept once must never answer for
    // another, and an empty text is not an absent one.
    const auto text_of = [](int field, int i) -> std::optional<std::string> {
        // pick 3 gives the required fields 0 to 2 the text "f<field>" and leaves fields 3 to 6
        // absent; pick 2 is an empty text. For example, field 0 at i = 5 gives (5 + 1) % 4 = 2, an
        // empty action.
        const int pick = (i * (field + 1) + i / 3) % 4;
        if (pick == 3)
            return field >= 3 ? std::nullopt : std::optional<std::string>("f" + std::to_string(field));
        if (pick == 2) return std::string();
        return "field " + std::to_string(field) + " text " + std::to_string(pick);
    };
    std::vector<NewAuditRecord> given;
    for (int i = 0; i < 200; ++i) {
        // The required fields can be dereferenced, because text_of returns a value for every field
        // below 3.
        given.push_back(NewAuditRecord{*text_of(0, i), *text_of(1, i), *text_of(2, i), text_of(3, i),
                                       text_of(4, i), text_of(5, i), text_of(6, i)});
    }
    AuditRows rows;
    for (const auto& record : given) rows.add(record);
    ASSERT_EQ(rows.size(), given.size());
    for (std::size_t i = 0; i < given.size(); ++i) EXPECT_EQ(rows.record(i), given[i]) << i;

    // The moved-to buffer keeps all 200 records; the moved-from one must be empty and accept new
    // records from index 0.
    AuditRows taken = std::move(rows);
    EXPECT_TRUE(rows.empty());  // NOLINT: moved from, and left ready for more
    rows.add(given[5]);
    rows.add(given[0]);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.record(0), given[5]);
    EXPECT_EQ(rows.record(1), given[0]);
    EXPECT_EQ(taken.record(199), given[199]);
}

TEST_F(AuditLog, BatchesOfEverySizeKeepEachRowOnceInOrderAroundARowTheDatabaseRefuses) {
    // Every size a batch's statements are cut from, and a row the database refuses (RAISE(FAIL) keeps the
    // rows of its statement before it; ABORT undoes them) at each place of them.
    for (const char* raise : {"FAIL", "ABORT"}) {
        SCOPED_TRACE(raise);
        // Clears the table and trigger, so the second mode starts from the same empty state as the
        // first.
        ASSERT_TRUE(conn_.execute_batch("DROP TRIGGER IF EXISTS refuse_boom; DELETE FROM audit_records;"));
        ASSERT_TRUE(conn_.execute_batch(
            std::string("CREATE TRIGGER refuse_boom BEFORE INSERT ON audit_records WHEN NEW.subject = "
                        "'boom' BEGIN SELECT RAISE(") +
            raise + ", 'boom refused'); END;"));
        // Every subject except "boom" is collected across all sizes, and the final read must match
        // this exactly, so no row is lost or written twice in either mode.
        std::vector<std::string> expected;
        for (std::size_t size = 1; size <= 140; ++size) {
            SCOPED_TRACE(size);
            std::vector<NewAuditRecord> rows;
            const std::size_t boom = size * 5 / 7;  // a different place in each size
            for (std::size_t i = 0; i < size; ++i) {
                NewAuditRecord r = valid_record("bucket_append");
                r.subject =
                    i == boom && size % 3 == 0 ? "boom" : std::to_string(size) + "." + std::to_string(i);
                if (r.subject != "boom") expected.push_back(r.subject);
                rows.push_back(std::move(r));
            }
            auto tx = Transaction::begin(conn_, "BEGIN IMMEDIATE");
            ASSERT_TRUE(tx.has_value());
            auto outcome = record_audit_batch(conn_, rows);
            ASSERT_TRUE(outcome.has_value());
            ASSERT_TRUE(tx->commit().has_value());
            // Only sizes divisible by 3 hold a refused row.
            const std::size_t dropped = size % 3 == 0 ? 1 : 0;
            EXPECT_EQ(outcome->stored, size - dropped);
            EXPECT_EQ(outcome->dropped, dropped);
        }
        auto stored = conn_.prepare("SELECT subject FROM audit_records ORDER BY audit_id");
        ASSERT_TRUE(stored.has_value());
        std::vector<std::string> subjects;
        while (stored->step().value_or(false)) subjects.push_back(stored->column_text(0));
        EXPECT_EQ(subjects, expected);
    }
}

// One stored timestamp that does not parse fails the whole read with TimeParse, rather than
// skipping that row.
TEST_F(AuditLog, StoredTimestampThatDoesNotParseFailsTheWholeRead) {
    record(valid_record());
    ASSERT_TRUE(
        conn_.execute_batch("INSERT INTO audit_records (timestamp, action, subject, decision) VALUES "
                            "('yesterday', 'a', 's', 'info');"));
    auto rows = audit_since(conn_, AuditQuery{});
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().kind, StoreError::Kind::TimeParse);
}

// Only the event store is migrated here; the first audit_count creates the table and records
// migration 3.
TEST(AuditSchema, FirstCountOnADatabaseWithoutTheTableCreatesIt) {
    TempDir dir;
    auto opened = Connection::open(dir.db().string(), kOpenFlags);
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(migrate_event_store(*opened).has_value());
    auto count = audit_count(*opened);
    ASSERT_TRUE(count.has_value()) << count.error().display();
    EXPECT_EQ(*count, 0u);
    auto stmt = opened->prepare("SELECT COUNT(*) FROM schema_migrations WHERE version = 3");
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->column_int64(0), 1);
}

// Ids grow strictly, and deleting the latest row does not free its id: the next record gets 3, not
// 2.
TEST(AuditIds, GrowStrictlyAndAreNotReusedAfterDeletes) {
    TempDir dir;
    auto conn = open_database(dir.db());
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(record_audit(*conn, valid_record()).value(), 1);
    EXPECT_EQ(record_audit(*conn, valid_record()).value(), 2);
    ASSERT_TRUE(conn->execute_batch("DELETE FROM audit_records WHERE audit_id = 2;"));
    EXPECT_EQ(record_audit(*conn, valid_record()).value(), 3);
}

}  // namespace
}  // namespace cw::store
