/*
 * Drives a real daemon over its socket to check three things: registry changes reach a command
 * that is already running, refusals come back with their exact texts, and a read-only observer
 * profile blocks registry writes. LiveDaemon starts one daemon per test in a fresh sandbox. Its
 * TearDown asks the daemon to shut down, waits for it, and reports its end state and log if the
 * test failed. The subscription test paces the command with gate files, so activation and
 * deactivation land at known points in its output. ObserverDaemon changes only the config the
 * daemon starts with.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/daemon_process.h"

namespace cw::e2e {
namespace {

using namespace std::chrono_literals;

// Every rule built here matches the keyword LATEMARK and emits kind late_mark, so tests count
// events by that kind; the summary puts "late " before the matched line, which is how "late
// LATEMARK one" is found later.
std::string rule_json(const std::string& id, const std::string& status) {
    return R"({"id":")" + id + R"(","version":1,"kind":"keyword","status":")" + status +
           R"(","severity":"high","event_kind":"late_mark","stream":null,"description":null,"pattern":null,)"
           R"("keywords":["LATEMARK"],"summary_template":"late ${line}","rate_limit_per_min":null})";
}

/// Prints "early", then "LATEMARK" once each gate file exists.
std::string gated_argv(const std::filesystem::path& gate1, const std::filesystem::path& gate2) {
    // The backslash-escaped quotes survive both the JSON string and awk's own string literal, so
    // awk polls `test -e gate` every 0.05 s until the file exists.
    const std::string wait1 =
        "while (system(\\\"test -e " + gate1.string() + "\\\") != 0) system(\\\"sleep 0.05\\\");";
    const std::string wait2 =
        "while (system(\\\"test -e " + gate2.string() + "\\\") != 0) system(\\\"sleep 0.05\\\");";
    // Each print is flushed at once so the daemon sees each line when it is printed, not when awk
    // exits; without it the gates would not separate the lines.
    return R"(["awk","BEGIN { print \"early\"; fflush(); )" + wait1 +
           R"( print \"LATEMARK one\"; fflush(); )" + wait2 + R"( print \"LATEMARK two\"; fflush() }"])";
}

void touch(const std::filesystem::path& path) {
    std::ofstream(path) << "go";
}

class LiveDaemon : public ::testing::Test {
  protected:
    Sandbox sandbox;
    std::optional<Daemon> daemon;
    std::string socket;

    // An empty config means the daemon's defaults; otherwise the TOML is written into the sandbox
    // and passed with --config ahead of the "start" argument.
    void start(const std::string& config_toml = "") {
        std::vector<std::string> args;
        if (!config_toml.empty()) {
            const auto path = sandbox.root() / "daemon.toml";
            std::ofstream(path) << config_toml;
            args = {"--config", path.string()};
        }
        args.push_back("start");
        // emplace runs before the health check, so TearDown still sees the daemon if the ASSERT
        // below fails.
        daemon.emplace(sandbox, args);
        socket = sandbox.socket();
        ASSERT_TRUE(wait_for_health(socket)) << sandbox.log_text();
    }
    void SetUp() override { start(); }
    void TearDown() override {
        if (!daemon) return;
        // Shutdown is asked for only while the process runs; wait() is called either way so its
        // status and stderr can be reported.
        if (daemon->running()) call(socket, "shutdown");
        const auto done = daemon->wait();
        // A failure shows how the daemon ended and what it logged: the sandbox goes with the test.
        if (HasFailure()) {
            ADD_FAILURE() << "daemon " << (done ? "status " + std::to_string(done->status) : "still running")
                          << "\n--- stderr\n"
                          << (done ? done->err : "") << "\n--- log\n"
                          << sandbox.log_text();
        }
    }

    /// Pulls until `needle` appears in a reply (a guard against a hang, not a timing check).
    std::string pull_until(const std::string& sub_id, const std::string& needle) {
        std::string all;
        // At most 40 pulls of up to 500 ms each, about 20 s; whatever was gathered is returned
        // even without the needle, so the caller's check fails showing it.
        for (int i = 0; i < 40 && all.find(needle) == std::string::npos; ++i)
            all += call(socket, "subscription_pull", R"({"sub_id":")" + sub_id + R"(","timeout_ms":500})");
        return all;
    }
};

// The rule is stored active but bound to nothing until registry_activate, so the command starts
// without it and only a rebind can make it match.
TEST_F(LiveDaemon, ActivationReachesARunningCommandAndDeactivationStopsIt) {
    const std::string upserted =
        call(socket, "registry_upsert", R"({"definition":)" + rule_json("e2e.late", "active") + "}");
    ASSERT_NE(upserted.find(R"("version":1)"), std::string::npos) << upserted;

    const std::string opened =
        call(socket, "subscription_open", R"({"predicate":{"sources":{"kind":"all"}}})");
    const std::string sub_id = capture(opened, R"re("sub_id":"([0-9a-f-]{36})")re");
    ASSERT_FALSE(sub_id.empty()) << opened;

    const auto gate1 = sandbox.root() / "gate1";
    const auto gate2 = sandbox.root() / "gate2";
    const std::string started =
        call(socket, "command_start_combed", R"({"argv":)" + gated_argv(gate1, gate2) + "}");
    const std::string job = capture(started, R"re("job_id":"(job_[0-9a-f]{32})")re");
    const std::string bucket = capture(started, R"re("bucket_id":"(bkt_[0-9a-f]{32})")re");
    ASSERT_FALSE(job.empty()) << started;

    const std::string activated =
        call(socket, "registry_activate", R"({"rule_id":"e2e.late","scope":{"kind":"global"}})");
    const std::string rebound = capture(activated, R"re("jobs_rebound":([0-9]+))re");
    ASSERT_FALSE(rebound.empty()) << activated;
    // jobs_rebound of at least 1 shows the running job got the new rule set; the capture holds
    // only digits, so stoi cannot throw here.
    EXPECT_GE(std::stoi(rebound), 1);

    touch(gate1);
    // Opened before the command started: the new bucket's events reach the subscription.
    const std::string pulled = pull_until(sub_id, "late_mark");
    EXPECT_NE(pulled.find("late LATEMARK one"), std::string::npos) << pulled;
    EXPECT_NE(pulled.find(bucket), std::string::npos);

    // Deactivation comes before gate2 opens, so "LATEMARK two" is printed with the rule gone.
    const std::string deactivated = call(socket, "registry_deactivate",
                                         R"({"rule_id":"e2e.late","version":1,"scope":{"kind":"global"}})");
    EXPECT_NE(deactivated.find(R"("was_deactivated":true)"), std::string::npos) << deactivated;
    touch(gate2);
    std::string status;
    // Up to 400 polls of 25 ms, about 10 s, for the job to exit.
    for (int i = 0; i < 400 && status.find(R"("state":"exited")") == std::string::npos; ++i) {
        status = call(socket, "command_status", R"({"job_id":")" + job + R"("})");
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_NE(status.find(R"("state":"exited")"), std::string::npos) << status;
    const std::string events =
        call(socket, "bucket_events_since", R"({"bucket_id":")" + bucket + R"(","cursor":0})");
    // Exactly one late_mark: "LATEMARK one" matched, and "LATEMARK two", read before exit, did
    // not.
    EXPECT_EQ(count_of(events, R"("kind":"late_mark")"), 1u) << events;

    // The exited job is still a source; its liveness says so.
    const std::string heartbeat =
        call(socket, "subscription_pull", R"({"sub_id":")" + sub_id + R"(","timeout_ms":0})");
    EXPECT_NE(heartbeat.find(R"("state":"exited")"), std::string::npos) << heartbeat;
}

TEST_F(LiveDaemon, RegistryRefusalsAndTheirTexts) {
    const struct {
        const char* method;
        std::string params;
        std::string expect;
    } cases[] = {
        {"registry_activate", R"({"rule_id":"ghost"})",
         "scope is required; pass {kind:'global'} for explicit global activation"},
        {"registry_activate", R"({"rule_id":"ghost","scope":{"kind":"global"}})", "rule 'ghost' not found"},
        {"registry_deactivate", R"({"rule_id":"ghost","version":1})",
         "scope is required; pass {kind:'global'} for explicit global deactivation"},
        {"registry_import_pack", R"({"pack":"make","activate":true})",
         "scope is required when activate=true; pass {kind:'global'} for explicit global activation"},
        {"registry_activate",
         R"({"rule_id":"e2e.scoped","scope":{"kind":"job","job_id":"job_0123456789abcdef0123456789abcdef"}})",
         "scope job_id=job_0123456789abcdef0123456789abcdef does not resolve to a live job, watch, or pty"},
        {"registry_activate",
         R"({"rule_id":"e2e.scoped","scope":{"kind":"probe","probe_id":"prb_0123456789abcdef0123456789abcdef"}})",
         "scope probe_id=prb_0123456789abcdef0123456789abcdef does not resolve to a live job, watch, or pty"},
    };
    // Storing e2e.scoped makes the unresolved scope ids, not a missing rule, the cause of the last
    // two refusals.
    call(socket, "registry_upsert", R"({"definition":)" + rule_json("e2e.scoped", "active") + "}");
    for (const auto& c : cases) {
        const std::string reply = call(socket, c.method, c.params);
        EXPECT_NE(reply.find(c.expect), std::string::npos) << c.method << " " << c.params << "\n" << reply;
    }
    // The refused import touched nothing.
    EXPECT_NE(call(socket, "registry_get", R"({"rule_id":"make.recipe-error"})").find("rule_not_found"),
              std::string::npos);

    call(socket, "registry_upsert", R"({"definition":)" + rule_json("e2e.draft", "draft") + "}");
    const std::string draft =
        call(socket, "registry_activate", R"({"rule_id":"e2e.draft","scope":{"kind":"global"}})");
    // A rule stored as draft cannot be activated even with an explicit global scope.
    EXPECT_NE(draft.find(R"("code":"rule_not_active")"), std::string::npos) << draft;

    const std::string sample(10'000, 'q');
    const std::string tested =
        call(socket, "registry_test", R"({"rule_id":"e2e.draft","samples":[{"text":")" + sample + R"("}]})");
    // 10,000 − 1,808 = 8,192, so the expectation holds only if the sample is cut to its first
    // 8,192 bytes.
    EXPECT_NE(tested.find(R"("truncated_bytes":1808)"), std::string::npos) << tested.substr(0, 300);
}

class ObserverDaemon : public LiveDaemon {
  protected:
    void SetUp() override {
        // data_dir points into the sandbox so the daemon's store is removed with it.
        start("[daemon]\ndata_dir = \"" + sandbox.data_dir() +
              "\"\n[policy]\nprofile = \"read_only_observer\"\n");
    }
};

TEST_F(ObserverDaemon, RefusesARegistryUpsertWithPolicyDenied) {
    const std::string refused =
        call(socket, "registry_upsert", R"({"definition":)" + rule_json("e2e.observed", "active") + "}");
    // The write is refused by the policy profile, not by the rule's content, which the other tests
    // accept.
    EXPECT_NE(refused.find(R"("code":"policy_denied")"), std::string::npos) << refused;
    // Nothing was stored, and reading still works.
    const std::string got = call(socket, "registry_get", R"({"rule_id":"e2e.observed"})");
    EXPECT_NE(got.find("rule_not_found"), std::string::npos) << got;
}

}  // namespace
}  // namespace cw::e2e
