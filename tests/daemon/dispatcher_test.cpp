/*
 * Tests the request dispatcher against an in-memory `ServerState` on a one-thread I/O pool, plus
 * the peer-text and error-mapping helpers it relies on. `DispatchFixture::run` spawns `dispatch`
 * as a coroutine and blocks the test thread on its future, while the pool thread runs the arm and
 * the audit write. The tests check which methods write audit rows and what those rows contain, the
 * replies of the dispatcher's built-in arms, pass-through of wired arms, and that a reply waits
 * until the audit sink answers for its row. `HeldAudit` parks each row's completion until the test
 * releases it, making that ordering observable.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "daemon/server/dispatcher.h"
#include "daemon/server/request_audit.h"
#include "daemon/services/error_replies.h"
#include "server_fixture.h"

namespace cw::daemon {
namespace {

using cw::ipc::IpcErrorCode;
using cw::ipc::IpcRequest;
using cw::ipc::Method;
using testing::IoPool;
using testing::MemoryAudit;

// The uid 1000, gid 100, pid 4242 caller used for every dispatch; its audit texts appear in the
// row and metadata checks below.
const PeerIdentity kPeer{PeerIdentity::Unix{1000, 100, 4242}};

struct DispatchFixture : ::testing::Test {
    IoPool pool{1};
    // Declared before `state` because `make_state()` copies `audit` during member initialization;
    // reordering these would hand the state a null sink.
    std::shared_ptr<MemoryAudit> audit = std::make_shared<MemoryAudit>();
    std::shared_ptr<ServerState> state = make_state();
    int shutdowns = 0;

    std::shared_ptr<ServerState> make_state() {
        auto s = std::make_shared<ServerState>();
        s->data_dir = "/var/lib/cw";
        s->policy_profile_name = "RepoOnly";
        s->file_window_bytes = 65536;
        s->bucket_read_limit = 200;
        s->audit = audit;
        // Answers synchronously with 12, which `self_check` reports as "audit_count: 12".
        s->audit_count = [](AuditCountDone done) { done(12); };
        // Counts invocations, so a test can check that each `shutdown` request fires it.
        s->trigger_shutdown = [this] { ++shutdowns; };
        return s;
    }

    cw::ipc::ResponseEnvelope run(IpcRequest request, std::uint64_t id = 5) {
        auto future = boost::asio::co_spawn(
            pool.io, dispatch(state, cw::ipc::RequestEnvelope{id, std::move(request)}, kPeer),
            boost::asio::use_future);
        // Blocks until the pool thread finishes the whole dispatch, audit write included.
        return future.get();
    }
};

// Builds one default request per `Method` value 0 through N-1, which assumes the enum's values are
// contiguous from zero.
template <std::size_t... I>
std::vector<IpcRequest> every_request(std::index_sequence<I...>) {
    return {IpcRequest::make<static_cast<Method>(I)>()...};
}

TEST_F(DispatchFixture, HealthIsNeitherAuditedNorActivity) {
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(30);
    // Activity is backdated 30 seconds so `health` must report at least 30 idle seconds and must
    // leave this stamp untouched.
    state->activity.touch(past);
    auto reply = run(IpcRequest::make<Method::health>());
    const auto& health = std::get<cw::ipc::HealthResponse>(*reply.result);
    ASSERT_TRUE(health.idle_secs.has_value());
    EXPECT_GE(*health.idle_secs, 30u);
    EXPECT_EQ(state->activity.last(), past);
    EXPECT_TRUE(audit->rows().empty());

    // Any method other than `health` counts as activity and moves the stamp forward.
    run(IpcRequest::make<Method::policy_status>());
    EXPECT_GT(state->activity.last(), past);
}

TEST_F(DispatchFixture, EveryOtherMethodWritesExactlyOneRow) {
    auto requests = every_request(std::make_index_sequence<cw::ipc::kMethodCount>{});
    std::size_t expected_rows = 0;
    for (const auto& request : requests) {
        auto reply = run(request, 77);
        EXPECT_EQ(reply.correlation_id, 77u);
        // `health` writes no row, so the expected count and row index fall one behind the method
        // index for every method after it.
        if (request.method() == Method::health) continue;
        ++expected_rows;
        auto rows = audit->rows();
        ASSERT_EQ(rows.size(), expected_rows) << request.name();
        const auto& row = rows.back();
        EXPECT_EQ(row.action, "ipc_" + std::string(request.name()));
        EXPECT_EQ(row.subject, "uid=1000:pid=4242");
        // Decision is "info" for a success and "error" for an error reply, whichever the arm
        // produced.
        EXPECT_EQ(row.decision, reply.result ? "info" : "error") << request.name();
        EXPECT_EQ(row.actor, "ipc");
        EXPECT_EQ(row.profile, std::nullopt);
        EXPECT_EQ(row.reason, std::nullopt);
        EXPECT_EQ(row.metadata_json, R"({"kind":"unix","uid":1000,"gid":100,"pid":4242})");
    }
    // Arms of methods not wired in this build answer an error; the dispatcher's own arms succeed.
    EXPECT_EQ(audit->rows()[0].decision, "info");  // system_discover
    // Because `health` (index 1) writes no row, method m's row sits at index m - 1.
    EXPECT_EQ(audit->rows()[static_cast<std::size_t>(Method::bucket_wait) - 1].decision, "error");
}

TEST_F(DispatchFixture, InlineArmsAnswerTheirRecords) {
    auto discover =
        std::get<cw::ipc::DiscoverResponse>(*run(IpcRequest::make<Method::system_discover>()).result);
    EXPECT_EQ(discover.version, "0.1.46");
    EXPECT_EQ(discover.mcp_spec, "2025-11-25");
    EXPECT_EQ(discover.policy_profile, "RepoOnly");
    // The list has one name per method in enum order, from `system_discover` to `shutdown`.
    ASSERT_EQ(discover.methods.size(), 38u);
    EXPECT_EQ(discover.methods.front(), "system_discover");
    EXPECT_EQ(discover.methods[1], "health");
    EXPECT_EQ(discover.methods[36], "subscription_seek");
    EXPECT_EQ(discover.methods.back(), "shutdown");

    EXPECT_EQ(std::get<cw::ipc::PolicyStatusResponse>(*run(IpcRequest::make<Method::policy_status>()).result),
              (cw::ipc::PolicyStatusResponse{"RepoOnly", 7, 14, 65536, 200}));

    EXPECT_EQ(
        std::get<cw::ipc::SelfCheckResponse>(*run(IpcRequest::make<Method::self_check>()).result),
        (cw::ipc::SelfCheckResponse{
            "data_dir: /var/lib/cw\npolicy_profile: RepoOnly\naudit: persistent (CW35)\naudit_count: 12",
            0}));
    // A failing audit count does not fail `self_check`; its line carries "error: " plus the store
    // error's display text.
    state->audit_count = [](AuditCountDone done) {
        done(std::unexpected(store::StoreError::unavailable("gone")));
    };
    EXPECT_EQ(
        std::get<cw::ipc::SelfCheckResponse>(*run(IpcRequest::make<Method::self_check>()).result).report,
        "data_dir: /var/lib/cw\npolicy_profile: RepoOnly\naudit: persistent (CW35)\naudit_count: error: "
        "store unavailable: gone");

    auto pty = run(IpcRequest::make<Method::pty_command_write_stdin>()).result;
    ASSERT_FALSE(pty);
    EXPECT_EQ(pty.error().code, IpcErrorCode::UnsupportedPlatform);
    EXPECT_EQ(pty.error().message,
              "PTY command runtime is not available on this platform yet (ConPTY support pending)");
    EXPECT_EQ(pty.error().message.size(), 82u);

    // Two `shutdown` requests both acknowledge draining and both fire `trigger_shutdown`, hence
    // the count of 2.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(std::get<cw::ipc::ShutdownAck>(*run(IpcRequest::make<Method::shutdown>()).result).draining,
                  true);
    }
    EXPECT_EQ(shutdowns, 2);
}

TEST_F(DispatchFixture, WiredArmResultPassesThroughUnchanged) {
    state->methods.set(
        Method::bucket_summary,
        [](const IpcRequest&, const RequestContext&) -> boost::asio::awaitable<cw::ipc::IpcResult> {
            co_return std::unexpected(
                cw::ipc::IpcError{IpcErrorCode::BucketNotFound, "bucket 'x' not found"});
        });
    auto reply = run(IpcRequest::make<Method::bucket_summary>());
    EXPECT_EQ(reply.result.error(),
              (cw::ipc::IpcError{IpcErrorCode::BucketNotFound, "bucket 'x' not found"}));
    EXPECT_EQ(audit->rows().back().decision, "error");
}

/// A sink that keeps each row's answer until the test gives it, as a store busy with other writes does.
class HeldAudit final : public store::AuditSink {
  public:
    std::string debug_text() const override { return "HeldAudit"; }
    std::expected<std::int64_t, store::StoreError> record(const store::NewAuditRecord&) override { return 1; }
    // Accepts the row but parks its completion, so whoever awaits the row stays suspended until
    // `answer` runs.
    void record_then(store::NewAuditRecord record, store::RecordDone done) override {
        std::lock_guard lock(mutex_);
        actions_.push_back(record.action);
        held_.push_back(std::move(done));
    }
    std::expected<std::vector<store::AuditRow>, store::StoreError> since(const store::AuditQuery&) override {
        return std::vector<store::AuditRow>{};
    }
    std::uint64_t count() override { return 0; }
    bool is_empty() override { return true; }

    std::size_t held() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    // Releases the oldest parked completion first (FIFO).
    void answer(std::expected<std::int64_t, store::StoreError> outcome) {
        store::RecordDone done;
        {
            std::lock_guard lock(mutex_);
            done = std::move(held_.front());
            held_.erase(held_.begin());
        }
        // Called after the lock is released, so a completion that calls back into this sink, such
        // as through `held()`, does not deadlock on the non-recursive mutex.
        done(std::move(outcome));  // on this thread, as the store answers on its own
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> actions_;
    std::vector<store::RecordDone> held_;
};

TEST_F(DispatchFixture, TheReplyWaitsForItsRowWhetherStoredOrRefused) {
    auto held = std::make_shared<HeldAudit>();
    state->audit = held;
    // One success and two store failures; in each case the reply must still carry the arm's own
    // result.
    const std::pair<std::expected<std::int64_t, store::StoreError>, const char*> outcomes[] = {
        {41, "stored"},
        {std::unexpected(store::StoreError::unavailable("store actor dropped reply channel")), "store gone"},
        {std::unexpected(store::StoreError::sqlite("database or disk is full")), "disk full"},
    };
    for (const auto& [outcome, what] : outcomes) {
        auto future = boost::asio::co_spawn(
            pool.io,
            dispatch(state, cw::ipc::RequestEnvelope{9, IpcRequest::make<Method::policy_status>()}, kPeer),
            boost::asio::use_future);
        while (held->held() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The arm has answered and the row is handed over; the reply is not out before the store's word.
        EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << what;
        held->answer(outcome);
        auto reply = future.get();
        // A row the store could not keep leaves the handler's result as it was.
        EXPECT_EQ(reply.correlation_id, 9u) << what;
        EXPECT_EQ(std::get<cw::ipc::PolicyStatusResponse>(*reply.result).profile, "RepoOnly") << what;
    }
}

TEST_F(DispatchFixture, ArmsSeeTheCallerAndAnEmptySlotIsNotServed) {
    std::optional<PeerIdentity> seen_peer;
    const ServerState* seen_server = nullptr;
    state->methods.set(
        Method::probe_list,
        [&](const IpcRequest&, const RequestContext& context) -> boost::asio::awaitable<cw::ipc::IpcResult> {
            // The context carries the caller's identity and a pointer to the same `ServerState`
            // that `dispatch` was given.
            seen_peer = context.peer;
            seen_server = context.server;
            co_return cw::ipc::IpcResult(cw::ipc::ShutdownAck{false});
        });
    EXPECT_TRUE(run(IpcRequest::make<Method::probe_list>()).result);
    EXPECT_EQ(seen_peer, kPeer);
    EXPECT_EQ(seen_server, state.get());

    // The dispatcher's own arms are table entries like any other: a cleared one is not served.
    EXPECT_TRUE(state->methods.serves(Method::self_check));
    // Setting an empty handler clears the slot, so `serves` turns false and dispatch answers
    // Internal with "is not served by this daemon".
    state->methods.set(Method::self_check, {});
    auto reply = run(IpcRequest::make<Method::self_check>());
    ASSERT_FALSE(reply.result);
    EXPECT_EQ(reply.result.error(), (cw::ipc::IpcError{IpcErrorCode::Internal,
                                                       "method 'self_check' is not served by this daemon"}));
}

TEST(RequestAudit, PeerTextsAndMetadata) {
    struct Case {
        PeerIdentity peer;
        std::string actor;
        std::string metadata;
    };
    const Case cases[] = {
        {{PeerIdentity::Unix{0, 0, std::nullopt}},
         "uid=0:pid=0",
         R"({"kind":"unix","uid":0,"gid":0,"pid":null})"},
        {{PeerIdentity::Unix{1000, 100, 4242}},
         "uid=1000:pid=4242",
         R"({"kind":"unix","uid":1000,"gid":100,"pid":4242})"},
        {{PeerIdentity::Unknown{"a \"quoted\"\nreason"}},
         "unknown_peer",
         R"({"kind":"unknown","reason":"a \"quoted\"\nreason"})"},
        {{PeerIdentity::Unknown{}}, "unknown_peer", R"({"kind":"unknown","reason":null})"},
        {{PeerIdentity::Unknown{"could not resolve peer SID"}},
         "unknown_peer",
         R"({"kind":"unknown","reason":"could not resolve peer SID"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(audit_actor(c.peer), c.actor);
        EXPECT_EQ(peer_metadata_json(c.peer), c.metadata);
    }
}

TEST(ErrorReplies, ErrorMappings) {
    core::BucketId bucket;
    auto not_found = error_reply(core::CoreError(core::CoreError::BucketNotFound{bucket}));
    EXPECT_EQ(not_found.code, IpcErrorCode::BucketNotFound);
    EXPECT_EQ(not_found.message, "bucket '" + bucket.to_string() + "' not found");
    // Only `BucketNotFound` gets its own code; `BucketExists` falls to Internal.
    EXPECT_EQ(error_reply(core::CoreError(core::CoreError::BucketExists{bucket})).code,
              IpcErrorCode::Internal);

    EXPECT_EQ(store_error_reply(store::StoreError::invalid_payload("bad rule")),
              (cw::ipc::IpcError{IpcErrorCode::RuleInvalid, "bad rule"}));
    EXPECT_EQ(store_error_reply(store::StoreError::unavailable("actor gone")),
              (cw::ipc::IpcError{IpcErrorCode::Internal, "actor gone"}));
    const auto sqlite = store::StoreError::sqlite("disk I/O error");
    // Unavailable errors pass their raw message through, whereas sqlite errors use the full
    // `display()` text.
    EXPECT_EQ(store_error_reply(sqlite), (cw::ipc::IpcError{IpcErrorCode::Internal, sqlite.display()}));

    using E = CommandRuntimeError;
    struct Case {
        E error;
        IpcErrorCode code;
        std::string message;
    };
    const core::JobId job;
    const Case cases[] = {
        {{E::PolicyDenied{"read-only profile"}}, IpcErrorCode::PolicyDenied, "read-only profile"},
        {{E::ShellInterpreterDenied{"bash"}},
         IpcErrorCode::ShellInterpreterDenied,
         "shell interpreter 'bash' denied; command_start_combed is not a shell bridge"},
        {{E::EmptyArgv{}}, IpcErrorCode::ArgvInvalid, "argv must not be empty"},
        {{E::ArgvTooLong{300}}, IpcErrorCode::ArgvInvalid, "argv too long: 300"},
        {{E::ArgvItemTooLong{2, 5000}},
         IpcErrorCode::ArgvInvalid,
         "argv[2] is 5000 bytes; exceeds per-item cap"},
        {{E::SifterBuild{"rule 'x' pattern is missing"}},
         IpcErrorCode::RuleInvalid,
         "inline rule compile failed: rule 'x' pattern is missing"},
        {{E::UnknownJob{job}}, IpcErrorCode::UnknownJob, "unknown job: " + job.to_string()},
        {{E::ProcessSpawn{"No such file or directory (os error 2)"}},
         IpcErrorCode::Internal,
         "process spawn error: No such file or directory (os error 2)"},
        {{E::Io{"Broken pipe (os error 32)"}}, IpcErrorCode::Internal, "io error: Broken pipe (os error 32)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_error_reply(c.error), (cw::ipc::IpcError{c.code, c.message}));
    }
    // A command error's own `to_string` text differs from the IPC reply message checked above, so
    // both forms are pinned separately.
    EXPECT_EQ((E{E::ArgvTooLong{300}}).to_string(), "argv has 300 items; cap is 256");
    EXPECT_EQ((E{E::ArgvItemTooLong{2, 5000}}).to_string(), "argv item 2 is 5000 bytes; cap is 4096");
    EXPECT_EQ((E{E::ShellInterpreterDenied{"sh"}}).to_string(),
              "shell interpreter 'sh' is denied by default; command_start_combed is not a shell bridge");
}

}  // namespace
}  // namespace cw::daemon
