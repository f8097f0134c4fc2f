/*
 * Runs the registry handlers directly against a DaemonState whose store is spawned in a fresh
 * temporary directory, then checks policy refusals and that a fully built daemon serves each
 * method. The Registry fixture spawns the store, creates its audit and registry tables and builds
 * the state; each test then calls handlers in sequence, so later steps see rows written by earlier
 * ones. The upsert, ok and refused helpers record a failed expectation but still return a value,
 * so a test keeps running past one wrong result instead of crashing.
 */
#include "daemon/handlers/registry_handlers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "daemon/host/state_build.h"
#include "daemon/services/active_rules.h"
#include "daemon/services/state.h"
#include "server_fixture.h"
#include "store/store_actor.h"

namespace cw::daemon {
namespace {

namespace registry = handlers::registry;
using cw::ipc::IpcErrorCode;
using cw::ipc::IpcResult;
using Scope = core::ActivationScope;

// A version-1 keyword rule matching "denied" at High severity; tests change single fields of it to
// get drafts, invalid rules or stream-bound rules.
core::RuleDefinition keyword_rule(std::string id, core::RuleStatus status = core::RuleStatus::Active) {
    core::RuleDefinition rule;
    rule.id = std::move(id);
    rule.version = 1;
    rule.kind = core::RuleKind::Keyword;
    rule.status = status;
    rule.severity = core::Severity::High;
    rule.event_kind = "permission_denied";
    rule.keywords = std::vector<std::string>{"denied"};
    rule.summary_template = "denied: ${line}";
    return rule;
}

class Registry : public ::testing::Test {
  protected:
    std::filesystem::path root;
    std::optional<store::StoreClient> store;
    std::shared_ptr<testing::MemoryAudit> audit = std::make_shared<testing::MemoryAudit>();
    std::shared_ptr<DaemonState> state;

    void SetUp() override { start(RouterPolicy{}); }
    void start(RouterPolicy policy) {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather
        // than a string literal.
        char pattern[] = "/tmp/cw-registry-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        auto client = store::StoreClient::spawn(root / "cinderwick.db");
        ASSERT_TRUE(client) << client.error().display();
        store = std::move(*client);
        ASSERT_TRUE(store->ensure_audit());
        ASSERT_TRUE(store->ensure_registry());
        // The state is built only after both tables exist, so handlers never meet a store without
        // them.
        state = std::make_shared<DaemonState>(std::move(policy), store, audit);
    }
    void TearDown() override {
        // The state is dropped first so the store is not shut down while the state still holds it;
        // the `if` covers a SetUp that failed before the store was assigned.
        state.reset();
        if (store) (void)store->shutdown();
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::filesystem::remove_all(root, ignored);
    }

    // Returns the version the store assigned, or 0 after recording the failure.
    std::uint32_t upsert(core::RuleDefinition rule) {
        auto done = registry::upsert(*state, {std::move(rule)});
        EXPECT_TRUE(done) << done.error().message;
        return done ? std::get<cw::ipc::RegistryUpsertResponse>(*done).version : 0;
    }
    template <class Response>
    static Response ok(const IpcResult& result) {
        EXPECT_TRUE(result) << result.error().message;
        // A failed result yields a default Response so the caller's later checks still run.
        return result ? std::get<Response>(*result) : Response{};
    }
    static cw::ipc::IpcError refused(const IpcResult& result) {
        EXPECT_FALSE(result);
        // An unexpected success yields an empty IpcError, so checks on code and message fail
        // instead of reading a missing error.
        return result ? cw::ipc::IpcError{} : result.error();
    }
};

TEST_F(Registry, UpsertAndGet) {
    // The same id upserted twice gets versions 1 and 2; a get without a version reads the latest,
    // a get with 1 still reads the first.
    EXPECT_EQ(upsert(keyword_rule("r1")), 1u);
    auto second = keyword_rule("r1");
    second.summary_template = "v2: ${line}";
    EXPECT_EQ(upsert(second), 2u);
    EXPECT_EQ(ok<cw::ipc::RegistryGetResponse>(registry::get(*state, {"r1", {}})).definition.summary_template,
              "v2: ${line}");
    EXPECT_EQ(ok<cw::ipc::RegistryGetResponse>(registry::get(*state, {"r1", 1})).definition.version, 1u);

    auto missing = refused(registry::get(*state, {"r1", 9}));
    EXPECT_EQ(missing.code, IpcErrorCode::RuleNotFound);
    EXPECT_EQ(missing.message, "rule 'r1' version 9 not found");
    EXPECT_EQ(refused(registry::get(*state, {"nope", {}})).message, "rule 'nope' not found");

    // Without keywords a keyword rule is invalid; the follow-up get shows the refused upsert
    // stored nothing.
    auto invalid = keyword_rule("bad");
    invalid.keywords.reset();
    EXPECT_EQ(refused(registry::upsert(*state, {invalid})).code, IpcErrorCode::RuleInvalid);
    EXPECT_EQ(refused(registry::get(*state, {"bad", {}})).code, IpcErrorCode::RuleNotFound);
}

TEST_F(Registry, TestRunsAnyStatusOverCutSamples) {
    auto draft = keyword_rule("draft", core::RuleStatus::Draft);
    draft.stream = core::Stream::Stdout;
    upsert(draft);
    // 9990 'a' plus " denied" is 9997 bytes; "denied" starts at byte 9991, past the 8192-byte cap,
    // so it cannot match.
    std::string long_sample = std::string(9990, 'a') + " denied";  // 9997 bytes: "denied" lies past 8192
    const cw::ipc::RegistryTestParams params{
        "draft",
        {},
        {{"access denied", {}},
         {"denied on stderr", core::Stream::Stderr},
         {"fine", {}},
         {long_sample, {}},
         {std::string(8190, 'b') + " denied" + std::string(1803, 'c'), {}}}};
    const auto reply = ok<cw::ipc::RegistryTestResponse>(registry::test(*state, params));
    ASSERT_EQ(reply.matches.size(), 1u);  // the stderr sample misses a stdout rule, the long one is cut
    EXPECT_EQ(reply.matches[0].sample_index, 0u);
    EXPECT_EQ(reply.matches[0].kind, "permission_denied");
    EXPECT_EQ(reply.matches[0].severity, core::Severity::High);
    EXPECT_EQ(reply.matches[0].summary, "denied: access denied");
    // Only cut samples count: 9997 - 8192 = 1805 and 8190 + 7 + 1803 - 8192 = 1808, 3613 in all;
    // the fifth sample's " denied" spans bytes 8190 to 8196 and crosses the cap, so it does not
    // match either.
    EXPECT_EQ(reply.truncated_bytes, (9997u - 8192u) + (8190u + 7u + 1803u - 8192u));

    cw::ipc::RegistryTestParams ten_thousand{"draft", {}, {{std::string(10'000, 'z'), {}}}};
    // 10000 - 8192 = 1808 bytes cut.
    EXPECT_EQ(ok<cw::ipc::RegistryTestResponse>(registry::test(*state, ten_thousand)).truncated_bytes, 1808u);

    // 33 default samples are one over the cap of 32, and the call is refused outright.
    cw::ipc::RegistryTestParams too_many{"draft", {}, std::vector<cw::ipc::RegistryTestSample>(33)};
    EXPECT_EQ(refused(registry::test(*state, too_many)).message, "samples count 33 exceeds cap 32");
}

TEST_F(Registry, ActivateAndDeactivate) {
    const Scope global{Scope::Global{}};
    // The scope is checked first, even for a rule that does not exist.
    auto no_scope = refused(registry::activate(*state, {"ghost", {}, {}}));
    EXPECT_EQ(no_scope.code, IpcErrorCode::ScopeInvalid);
    EXPECT_EQ(no_scope.message, "scope is required; pass {kind:'global'} for explicit global activation");

    upsert(keyword_rule("draft", core::RuleStatus::Draft));
    EXPECT_EQ(refused(registry::activate(*state, {"draft", {}, global})).message,
              "rule 'draft' v1 has status Draft, which is not runtime-eligible; only Active rules can be "
              "activated. Remedy: re-upsert the rule with \"status\":\"active\" (then activate), or pass it "
              "inline via the command's rules_json with \"status\":\"active\".");

    upsert(keyword_rule("r"));
    // The second upsert makes version 2, which an activation without a version then picks.
    upsert(keyword_rule("r"));
    const auto first = ok<cw::ipc::RegistryActivateResponse>(registry::activate(*state, {"r", {}, global}));
    EXPECT_EQ(first.version, 2u);
    EXPECT_FALSE(first.was_already_active);
    EXPECT_EQ(first.jobs_rebound, 0u);
    // Activating the same version again changes nothing: it reports already active and the store
    // keeps a single open row.
    EXPECT_TRUE(ok<cw::ipc::RegistryActivateResponse>(registry::activate(*state, {"r", 2, global}))
                    .was_already_active);
    ASSERT_EQ(store->list_active_rule_defs_scoped()->defs.size(), 1u);  // one open row

    // A freshly generated job id belongs to no live job, so a job scope with it cannot resolve.
    const auto ghost = core::JobId::generate();
    EXPECT_EQ(refused(registry::activate(*state, {"r", {}, Scope{Scope::Job{ghost}}})).message,
              "scope job_id=" + ghost.to_string() + " does not resolve to a live job, watch, or pty");

    // Deactivating the wrong version names the one that is active; for a rule never activated the
    // message says no version is active under this scope.
    auto not_active = refused(registry::deactivate(*state, {"r", 1, global}));
    EXPECT_EQ(not_active.code, IpcErrorCode::RuleNotActive);
    EXPECT_EQ(not_active.message, "no active row for rule 'r' v1 scope global; active version is 2");
    EXPECT_EQ(refused(registry::deactivate(*state, {"draft", 1, global})).message,
              "no active row for rule 'draft' v1 scope global; no active version under this scope (it may be "
              "active under a different scope; check registry_list_active)");
    EXPECT_EQ(refused(registry::deactivate(*state, {"r", 2, {}})).message,
              "scope is required; pass {kind:'global'} for explicit global deactivation");

    EXPECT_TRUE(ok<cw::ipc::RegistryDeactivateResponse>(registry::deactivate(*state, {"r", 2, global}))
                    .was_deactivated);
    // Deactivation clears both the in-memory active set and the store's open rows.
    EXPECT_EQ(state->active_rules->size(), 0u);
    EXPECT_TRUE(store->list_active_rule_defs_scoped()->defs.empty());
}

TEST_F(Registry, ImportPackAndListActive) {
    // Asking to activate without a scope is refused before anything is imported, as the following
    // get shows.
    auto refused_import = refused(registry::import_pack(*state, {"make", true, {}}));
    EXPECT_EQ(refused_import.message,
              "scope is required when activate=true; pass {kind:'global'} for explicit global activation");
    EXPECT_EQ(refused(registry::get(*state, {"make.recipe-error", {}})).code, IpcErrorCode::RuleNotFound);

    // activate=false imports the pack's rules but activates none of them.
    const auto plain =
        ok<cw::ipc::RegistryImportPackResponse>(registry::import_pack(*state, {"make", false, {}}));
    EXPECT_FALSE(plain.imported.empty());
    EXPECT_TRUE(plain.activated.empty());
    EXPECT_EQ(state->active_rules->size(), 0u);

    const Scope global{Scope::Global{}};
    const auto activated =
        ok<cw::ipc::RegistryImportPackResponse>(registry::import_pack(*state, {"gcc", true, global}));
    // With a scope, every imported rule is activated and none fails.
    EXPECT_EQ(activated.activated, activated.imported);
    EXPECT_TRUE(activated.failed.empty());

    const auto all = ok<cw::ipc::RegistryListActiveResponse>(registry::list_active(*state, {}));
    EXPECT_EQ(all.entries.size(), activated.imported.size());
    EXPECT_FALSE(all.truncated);
    // A limit of 0 returns no entries yet reports truncation, because active rows exist.
    const auto none = ok<cw::ipc::RegistryListActiveResponse>(registry::list_active(*state, {0}));
    EXPECT_TRUE(none.entries.empty());
    EXPECT_TRUE(none.truncated);

    const auto hits = ok<cw::ipc::RegistrySearchResponse>(registry::search(*state, {"make", 0}));
    EXPECT_LE(hits.hits.size(), 1u);
}

// Both profiles refuse all four changing calls with PolicyDenied, each writing one deny audit row
// whose reason is the returned message.
TEST(RegistryPolicy, ReadOnlyObserverRefusesEveryChange) {
    for (const auto profile : {PolicyProfile::ReadOnlyObserver, PolicyProfile::AdminDebug}) {
        auto audit = std::make_shared<testing::MemoryAudit>();
        RouterPolicy policy;
        policy.profile = profile;
        // No store at all: a refusal must come before anything is written.
        const DaemonState state(policy, std::nullopt, audit);
        const Scope global{Scope::Global{}};
        const IpcResult results[] = {
            registry::upsert(state, {keyword_rule("r")}),
            registry::activate(state, {"r", {}, global}),
            registry::deactivate(state, {"r", 1, global}),
            registry::import_pack(state, {"make", false, {}}),
        };
        for (const auto& result : results) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code, IpcErrorCode::PolicyDenied);
        }
        const auto rows = audit->rows();
        // Array elements are initialized in order, so the audit rows follow the call order: upsert
        // first, import_pack last.
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(rows[0].action, "registry_upsert");
        EXPECT_EQ(rows[0].decision, "deny");
        EXPECT_EQ(rows[0].subject, "r");
        EXPECT_EQ(rows[0].reason, results[0].error().message);
        EXPECT_EQ(rows[3].action, "registry_import_pack");
    }
}

// Builds the whole daemon from default config under a temporary directory and checks that each
// method index up to kMethodCount has a handler, naming the method on failure.
TEST(DaemonMethods, EveryMethodIsServed) {
    char pattern[] = "/tmp/cw-methods-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    {
        auto built =
            build_daemon(DaemonConfig::defaults((std::filesystem::path(pattern) / "state").string()));
        ASSERT_TRUE(built) << built.error().display();
        for (std::size_t i = 0; i < cw::ipc::kMethodCount; ++i) {
            const auto method = static_cast<cw::ipc::Method>(i);
            EXPECT_TRUE(built->server->methods.serves(method)) << cw::ipc::method_name(method);
        }
        (void)built->state->store->shutdown();
    }
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace cw::daemon
