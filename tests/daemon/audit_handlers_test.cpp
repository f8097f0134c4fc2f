/*
 * Tests the audit_since read, both by calling handlers::audit_since directly and by sending
 * requests over a daemon connection. The AuditQuery fixture writes numbered rows through the
 * fixture's audit sink and unwraps IPC replies with expect_ok. The tests check the default and
 * zero limits, pages that stop at the frame size, cursor paging that returns every row once, exact
 * case-sensitive filters, the rows that requests themselves leave, and that each PTY method fails
 * with UnsupportedPlatform.
 */
#include <gtest/gtest.h>

#include "daemon_fixture.h"

namespace cw::daemon {
namespace {

using cw::ipc::AuditSinceResponse;
using cw::ipc::IpcErrorCode;
using cw::ipc::IpcRequest;
using cw::ipc::Method;
using testing::DaemonFixture;

class AuditQuery : public DaemonFixture {
  protected:
    // Sends audit_since on the connection `fd` and unwraps the reply with expect_ok as an
    // AuditSinceResponse.
    AuditSinceResponse since(int fd, cw::ipc::AuditSinceParams params) {
        return expect_ok<Method::audit_since, AuditSinceResponse>(
            call(fd, IpcRequest::make<Method::audit_since>(std::move(params))));
    }
    // Row i gets subject "s<i>", so a row's subject tells its write position. An ASSERT failure
    // inside this void helper returns from the helper only, not from the test.
    void write_rows(int count, std::string_view decision = "info") {
        for (int i = 0; i < count; ++i) {
            store::NewAuditRecord row;
            row.action = "test_row";
            row.subject = "s" + std::to_string(i);
            row.decision = std::string(decision);
            ASSERT_TRUE(audit->record(row));
        }
    }
};

TEST_F(AuditQuery, LimitsAndPaging) {
    // 10,050 rows is more than the 10,000 limit, so even the largest limit needs more than one
    // page.
    write_rows(10'050);
    auto fd = connect();
    // The limits, straight from the handler.
    struct Case {
        std::optional<std::uint64_t> limit;
        std::size_t rows;
    };
    // No limit gives 200 rows, and a limit of 0 is answered with 1 row, not an empty page.
    for (const auto& c : {Case{std::nullopt, 200}, Case{0, 1}}) {
        auto page = handlers::audit_since(*audit, {0, std::string("test_row"), {}, c.limit});
        ASSERT_TRUE(page);
        EXPECT_EQ(std::get<AuditSinceResponse>(*page).rows.size(), c.rows);
    }
    EXPECT_EQ(since(fd.get(), {0, std::string("test_row"), {}, {}}).rows.size(), 200u);
    // 10,000 rows are more than one frame holds: the page stops at the frame, and the next page
    // starts with the row that did not fit.
    for (const std::uint64_t limit : {10'000, 50'000}) {
        const auto whole = since(fd.get(), {0, std::string("test_row"), {}, limit});
        EXPECT_GT(whole.rows.size(), 200u);
        EXPECT_LT(whole.rows.size(), 10'000u);
        // next_cursor is the last returned audit_id, and the cursor is exclusive: the next page
        // starts after that id.
        EXPECT_EQ(whole.next_cursor, whole.rows.back().audit_id);
        const auto next = since(fd.get(), {whole.next_cursor, std::string("test_row"), {}, 1});
        ASSERT_EQ(next.rows.size(), 1u);
        // Only test_row rows match, in write order, so a first page of n rows holds s0 to s(n-1).
        // For example, a page of 3,500 rows means the next row is s3500.
        EXPECT_EQ(next.rows[0].subject, "s" + std::to_string(whole.rows.size()));
    }

    std::uint64_t cursor = 0;
    std::uint64_t previous = 0;
    std::size_t seen = 0;
    for (;;) {
        // Pages of as many rows as a frame holds, until the log is drained.
        const auto page = since(fd.get(), {cursor, std::string("test_row"), {}, 10'000});
        // cursor_in echoes the cursor the request sent.
        EXPECT_EQ(page.cursor_in, cursor);
        // A drained log answers with an empty page and leaves next_cursor at the cursor it was
        // given.
        if (page.rows.empty()) {
            EXPECT_EQ(page.next_cursor, cursor);
            break;
        }
        for (const auto& row : page.rows) {
            // Strictly rising ids across all pages show that pages neither overlap nor repeat
            // rows.
            EXPECT_GT(row.audit_id, previous);
            previous = row.audit_id;
            EXPECT_FALSE(row.timestamp.empty());
        }
        seen += page.rows.size();
        EXPECT_EQ(page.next_cursor, page.rows.back().audit_id);
        cursor = page.next_cursor;
    }
    EXPECT_EQ(seen, 10'050u);
}

TEST_F(AuditQuery, FiltersAreExact) {
    write_rows(3, "info");
    write_rows(2, "error");
    auto fd = connect();
    // The health request succeeds, but the next line checks that it leaves no row under the action
    // ipc_health.
    EXPECT_TRUE(call(fd.get(), IpcRequest::make<Method::health>()).result);
    EXPECT_TRUE(since(fd.get(), {0, std::string("ipc_health"), {}, {}}).rows.empty());
    const auto errors = since(fd.get(), {0, std::string("test_row"), std::string("error"), {}});
    ASSERT_EQ(errors.rows.size(), 2u);
    for (const auto& row : errors.rows) EXPECT_EQ(row.decision, "error");
    // An empty action means any action, yet "Error" still matches none of the "error" rows:
    // decision matching is case-sensitive.
    EXPECT_TRUE(since(fd.get(), {0, {}, std::string("Error"), {}}).rows.empty());
    // Earlier requests of this connection left their own rows, with the peer as subject.
    const auto requests = since(fd.get(), {0, std::string("ipc_audit_since"), {}, {}});
    ASSERT_FALSE(requests.rows.empty());
    EXPECT_EQ(requests.rows[0].actor, "ipc");
    EXPECT_TRUE(requests.rows[0].subject.starts_with("uid="));
}

TEST_F(AuditQuery, PtyMethodsAreUnsupported) {
    auto fd = connect();
    const IpcRequest requests[] = {
        IpcRequest::make<Method::pty_command_start>({}),
        IpcRequest::make<Method::pty_command_stop>({core::JobId::generate()}),
        IpcRequest::make<Method::pty_command_list>(),
        IpcRequest::make<Method::pty_command_write_stdin>({core::JobId::generate(), "ls\n"}),
    };
    // All four PTY methods fail with the same code and the same fixed message.
    for (const auto& request : requests) {
        const auto reply = call(fd.get(), request);
        ASSERT_FALSE(reply.result) << request.name();
        EXPECT_EQ(reply.result.error().code, IpcErrorCode::UnsupportedPlatform);
        EXPECT_EQ(reply.result.error().message,
                  "PTY command runtime is not available on this platform yet (ConPTY support pending)");
    }
}

}  // namespace
}  // namespace cw::daemon
