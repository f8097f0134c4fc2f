/*
 * Builds a complete daemon service stack for tests: a store actor in a fresh temporary directory,
 * a persistent audit sink over it, a `DaemonState` seeded with the store's active rule
 * definitions, and a listener serving the method table on a real endpoint. `SetUp` builds these in
 * dependency order and `TearDown` takes them down in reverse, stopping the listener before the
 * store shuts down. Tests connect with `connect()`, exchange frames with `call()`, unwrap replies
 * with `expect_ok()`, and seed data directly through the router with `make_bucket()` and
 * `append()`.
 */
#pragma once

// A whole daemon service layer for tests: a `DaemonState` over a real store in a temporary state
// directory, its handlers in the method table, served by the listener on a real socket. Derive and
// override `policy()` or `register_methods()` to change what is served.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "daemon/handlers/audit_handlers.h"
#include "daemon/handlers/bucket_handlers.h"
#include "daemon/handlers/file_handlers.h"
#include "daemon/server/listener.h"
#include "daemon/services/state.h"
#include "server_fixture.h"
#include "store/audit_sink.h"
#include "store/store_actor.h"

namespace cw::daemon::testing {

class DaemonFixture : public ::testing::Test {
  protected:
    std::filesystem::path root;
    // Optional so that a failed ASSERT in `SetUp`, which returns early, leaves it empty and
    // `TearDown` skips its shutdown.
    std::optional<store::StoreClient> store;
    std::shared_ptr<store::AuditSink> audit;
    std::shared_ptr<DaemonState> state;
    std::shared_ptr<ServerState> server;
    IoPool pool{4};
    std::optional<ListenerHandle> listener;
    // Shared by `serve` (through `ServeOptions`) and `socket_path()`, so both resolve `endpoint`
    // to the same socket; it must not change after `SetUp`.
    platform::EndpointEnvironment environment;
    std::string endpoint = R"(\\.\pipe\cw-daemon-test)";

    // Read in `SetUp` rather than a constructor, so an override in a derived fixture takes effect.
    virtual RouterPolicy policy() const { return RouterPolicy{}; }
    // Handlers take the shared `state`, so this runs only after `state` is built in `SetUp`.
    virtual void register_methods(MethodTable& table) {
        register_bucket_handlers(table, state);
        register_file_handlers(table, state);
        register_audit_handlers(table, state);
    }

    void SetUp() override {
        // `mkdtemp` rewrites the trailing XXXXXX of this writable buffer in place, so `root` is
        // taken from `pattern` after the call.
        char pattern[] = "/tmp/cw-daemon-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        auto client = store::StoreClient::spawn(root / "cinderwick.db");
        ASSERT_TRUE(client) << client.error().display();
        store = std::move(*client);
        // Audit and registry are ensured before the audit sink and the rule query use the store.
        ASSERT_TRUE(store->ensure_audit());
        ASSERT_TRUE(store->ensure_registry());
        audit = std::make_shared<store::PersistentAudit>(*store);
        auto active = store->list_active_rule_defs_scoped();
        ASSERT_TRUE(active);
        // `DaemonState` shares the same `store` and `audit` that `server` receives below, so rows
        // from handlers and from the dispatcher reach one sink.
        state = std::make_shared<DaemonState>(policy(), store, audit, std::move(active->defs));

        server = std::make_shared<ServerState>();
        server->data_dir = root;
        server->audit = audit;
        // Derived from the profile `policy()` produced, so the served profile name matches the
        // state's policy.
        server->policy_profile_name = std::string(profile_variant_name(state->policy.profile));
        register_methods(server->methods);

        environment.run_user_root = (root / "run").string();
        environment.temp_root = root.string();
        ServeOptions options;
        options.environment = environment;
        // Discards listener diagnostics so they do not clutter test output.
        options.diagnostics = [](std::string_view) {};
        listener = serve(pool.io.get_executor(), endpoint, server, std::move(options));
    }

    void TearDown() override {
        // The listener is stopped and its task awaited before the store shuts down, so no served
        // request still uses the store; the 20-second wait only guards against a hang.
        if (listener) {
            listener->stop.raise();
            EXPECT_TRUE(listener->task->wait_for(std::chrono::seconds(20)));
        }
        if (store) (void)store->shutdown();
        std::error_code ignored;
        // The error_code overload keeps cleanup from throwing if the directory is already gone or
        // was never made.
        std::filesystem::remove_all(root, ignored);
    }

    std::string socket_path() const { return platform::locate_endpoint(endpoint, environment)->socket_path; }

    platform::UniqueFd connect() {
        auto fd = connect_to(socket_path());
        // Records a failure but still returns the descriptor, so the caller sees an invalid fd
        // rather than a crash.
        EXPECT_TRUE(fd.valid());
        return fd;
    }

    /// Sends one request and waits for its reply (generous timeout: only a guard against a hang).
    cw::ipc::ResponseEnvelope call(int fd, const cw::ipc::IpcRequest& request, std::uint64_t id = 1,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        EXPECT_TRUE(send_all(fd, request_frame(id, request)));
        auto got = receive(fd, timeout);
        EXPECT_EQ(got.kind, Received::Kind::Frame);
        // On a timeout or a closed connection, returns an Internal "no reply" envelope under the
        // request's id so later assertions fail instead of reading a missing frame.
        if (got.kind != Received::Kind::Frame) {
            return {id, std::unexpected(cw::ipc::IpcError{cw::ipc::IpcErrorCode::Internal, "no reply"})};
        }
        return decoded(got);
    }

    /// The successful reply's record of method M; fails the test on an error reply.
    template <cw::ipc::Method M, class Response>
    Response expect_ok(const cw::ipc::ResponseEnvelope& envelope) {
        EXPECT_TRUE(envelope.result.has_value()) << (envelope.result ? "" : envelope.result.error().message);
        // On an error reply, returns a default-constructed record after failing the test;
        // `std::get` throws if the success holds a different record type.
        if (!envelope.result) return {};
        return std::get<Response>(*envelope.result);
    }

    core::BucketId make_bucket(core::BucketConfig config = {10'000, 3600}) {
        const auto id = core::BucketId::generate();
        // Creates the bucket through the router directly, bypassing IPC, so tests can seed state
        // before calling methods.
        EXPECT_TRUE(state->router->bucket_create(id, config));
        return id;
    }

    std::uint64_t append(const core::BucketId& bucket, std::string kind = "build",
                         core::Severity severity = core::Severity::Info) {
        core::PendingEvent event;
        event.bucket_id = bucket;
        event.timestamp = core::Timestamp::now();  // an epoch stamp would fall to the bucket's TTL
        event.kind = std::move(kind);
        event.summary = "line";
        event.severity = severity;
        // Only events at Medium severity or above carry a `pointer_unavailable_reason`; lower ones
        // leave it unset.
        if (severity >= core::Severity::Medium) event.pointer_unavailable_reason = "test event";
        auto stored = state->router->bucket_append(bucket, core::SignalEvent::from_pending(std::move(event)));
        EXPECT_TRUE(stored);
        // Returns 0 when the append failed, after the expectation above has already failed the
        // test.
        return stored ? stored->seq : 0;
    }
};

}  // namespace cw::daemon::testing
