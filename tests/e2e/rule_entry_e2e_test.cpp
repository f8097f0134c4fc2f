#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon_process.h"

namespace cw::e2e {
namespace {

using namespace std::chrono_literals;

/// Fits the rule's own check (one pattern under the 64 KiB program limit) with little room to spare.
std::string large_pattern() {
    std::string pattern = "q";
    for (int i = 0; i < 81; ++i) pattern += "[a-z]{100}";
    return pattern;
}

/// Over the rule's own check: refused by every daemon that checks the program size.
const std::string kOversizedPattern = ".{1000}";

std::string regex_rule(const std::string& id, const std::string& pattern) {
    return R"({"id":")" + id +
           R"(","version":1,"kind":"regex","status":"active","severity":"high",)"
           R"("event_kind":"hit","pattern":")" +
           pattern +
           R"(","captures":[],"summary_template":"${line}","tags":[],"redact":[],)"
           R"("context_hint":{"before_lines":0,"after_lines":0},"examples":[]})";
}

const std::string kSizeLimit = "Compiled regex exceeds size limit of 65536 bytes.";

std::string started_job(const std::string& reply) {
    return capture(reply, R"re("job_id":"(job_[0-9a-f]{32})")re");
}

/// A file watch starts on the serving daemon.
void expect_a_watch_starts(const Sandbox& sandbox, const Serving& serving) {
    const auto watched = sandbox.root() / "watched.log";
    std::ofstream(watched) << "line\n";
    const std::string watching = serving.call(
        "file_watch_start", R"({"path":")" + watched.string() + R"(","follow_from_beginning":false})");
    EXPECT_FALSE(capture(watching, R"re("watch_id":"(job_[0-9a-f]{32})")re").empty()) << watching;
}

// Patterns that fit the rule's own check fit a rule set: of their own, together, and beside the built-in
// packs, wherever a rule enters.
TEST(RuleEntry, ARuleThatFitsItsOwnCheckIsTakenWhereverItEnters) {
    Sandbox sandbox;
    Serving serving(sandbox);
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    const std::string w900(900, 'w');
    std::string q8100 = "q";
    for (int i = 0; i < 81; ++i) q8100 += std::string(100, 'a' + i % 26);
    struct Case {
        std::string pattern;  // as JSON text
        std::string line;     // a line it matches, as printf text
    };
    const Case cases[] = {
        {R"((?i)\\p{L}+ error)", "Build ERROR"},
        {R"(^\\p{Lu}\\p{Ll}+Error: (?P<msg>.*)$)", "TypeError: "},
        {R"((?i)error:\\s+\\pL+)", "ERROR: caf\\303\\251"},
        {R"(\\PL\\PL\\PL)", "1 2"},
        {R"(^\\w{900}$)", w900},
        {large_pattern(), q8100},
    };
    // Every built-in pack active, so each rule joins their set wherever it runs.
    for (const char* pack : {"generic.terminal", "apt", "cargo", "npm", "pytest", "gcc", "make", "cleanup"}) {
        const std::string imported =
            serving.call("registry_import_pack", std::string(R"({"pack":")") + pack +
                                                     R"(","activate":true,"scope":{"kind":"global"}})");
        EXPECT_EQ(imported.find("\"error\""), std::string::npos) << imported;
    }
    std::string rules;
    std::string lines;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string rule = regex_rule("e2e.fits" + std::to_string(i), cases[i].pattern);
        SCOPED_TRACE(cases[i].pattern.substr(0, 40));
        const std::string upserted = serving.call("registry_upsert", R"({"definition":)" + rule + "}");
        EXPECT_NE(upserted.find(R"("version":1)"), std::string::npos) << upserted;
        const std::string started =
            serving.call("command_start_combed", R"({"argv":["true"],"rules":[)" + rule + "]}");
        EXPECT_FALSE(started_job(started).empty()) << started;
        const auto watched = sandbox.root() / ("watched" + std::to_string(i) + ".log");
        std::ofstream(watched) << "line\n";
        const std::string watching = serving.call(
            "file_watch_start",
            R"({"path":")" + watched.string() + R"(","follow_from_beginning":false,"rules":[)" + rule + "]}");
        const std::string watch_id = capture(watching, R"re("watch_id":"(job_[0-9a-f]{32})")re");
        EXPECT_FALSE(watch_id.empty()) << watching;
        serving.call("file_watch_stop", R"({"watch_id":")" + watch_id + R"("})");
        rules += (rules.empty() ? "" : ",") + rule;
        lines += cases[i].line + "\\n";
    }
    // All of them inline together: each matches its own line.
    const std::string started = serving.call(
        "command_start_combed", R"({"argv":)" + script_argv(sandbox, "lines", "printf '" + lines + "'") +
                                    R"(,"rules":[)" + rules + "]}");
    const std::string job = started_job(started);
    ASSERT_FALSE(job.empty()) << started;
    const std::string bucket = capture(started, R"re("bucket_id":"(bkt_[0-9a-f]{32})")re");
    bool exited = false;
    for (int i = 0; i < 600 && !exited; ++i) {
        const std::string status = serving.call("command_status", R"({"job_id":")" + job + R"("})");
        exited = status.find("exit_code") != std::string::npos &&
                 status.find(R"("exit_code":null)") == std::string::npos;
        if (!exited) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(exited);
    const std::string page =
        serving.call("bucket_events_since", R"({"bucket_id":")" + bucket + R"(","cursor":0})");
    EXPECT_EQ(count_of(page, R"("kind":"hit")"), std::size(cases)) << page;
}

/// Rewrites a member of the stored definition of a rule version, as a database written by another
/// daemon (an older one that let such a pattern in, a newer one with another severity) or edited by hand
/// holds it.
void store_member(const std::filesystem::path& db, const std::string& rule_id, const std::string& key,
                  const std::string& from, const std::string& to) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    const std::string member = "'\"" + key + "\":\"";
    const std::string sql = "UPDATE rule_versions SET definition = replace(definition, " + member + from +
                            "\"', " + member + to + "\"') WHERE rule_id = '" + rule_id + "'";
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
    sqlite3_free(error);
    EXPECT_EQ(sqlite3_changes(conn), 1);
    sqlite3_close(conn);
}

void store_pattern(const std::filesystem::path& db, const std::string& rule_id, const std::string& from,
                   const std::string& to) {
    store_member(db, rule_id, "pattern", from, to);
}

TEST(RuleEntry, AStoredRuleThatDoesNotCompileIsLeftOutAndCommandsRun) {
    Sandbox sandbox;
    {
        Serving first(sandbox);
        ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
        for (const char* id : {"e2e.legacy", "e2e.good"}) {
            const std::string pattern = std::string(id) == "e2e.good" ? "GOODMARK" : "LEGACYMARK";
            const std::string upserted =
                first.call("registry_upsert", R"({"definition":)" + regex_rule(id, pattern) + "}");
            ASSERT_NE(upserted.find(R"("version":1)"), std::string::npos) << upserted;
            const std::string activated = first.call(
                "registry_activate", std::string(R"({"rule_id":")") + id + R"(","scope":{"kind":"global"}})");
            ASSERT_NE(activated.find(R"("was_already_active":false)"), std::string::npos) << activated;
        }
    }
    store_pattern(std::filesystem::path(sandbox.data_dir()) / "cinderwick.db", "e2e.legacy", "LEGACYMARK",
                  kOversizedPattern);

    Serving second(sandbox);
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    // Commands and watches run with the rules that do compile.
    for (int i = 0; i < 2; ++i) {
        const std::string started =
            second.call("command_start_combed", R"({"argv":["echo","GOODMARK LEGACYMARK"]})");
        EXPECT_FALSE(started_job(started).empty()) << started;
    }
    expect_a_watch_starts(sandbox, second);
    const std::string listed = second.call("registry_list_active", "{}");
    EXPECT_NE(listed.find("e2e.good"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("e2e.legacy"), std::string::npos) << listed;

    // One audit row and one log line say which rule is left out and why.
    const std::string audit = second.call("audit_since", R"({"cursor":0,"limit":1000})");
    EXPECT_EQ(count_of(audit, R"("action":"rule_left_out")"), 1u) << audit;
    EXPECT_NE(audit.find("rule 'e2e.legacy' v1 does not compile and is left out of every rule set: rule "
                         "'e2e.legacy' validation failed: rule 'e2e.legacy' pattern failed to compile: " +
                         kSizeLimit),
              std::string::npos)
        << audit;
    EXPECT_EQ(count_of(sandbox.log_text(), "rule 'e2e.legacy' v1 does not compile"), 1u)
        << sandbox.log_text();

    // Where the stored rule is named again, it is refused with the engine's text.
    for (const auto& [method, params] : std::initializer_list<std::pair<std::string, std::string>>{
             {"registry_test", R"({"rule_id":"e2e.legacy","samples":[{"text":"x"}]})"},
             {"registry_activate", R"({"rule_id":"e2e.legacy","scope":{"kind":"global"}})"}}) {
        const std::string reply = second.call(method, params);
        EXPECT_NE(reply.find("\"code\":\"rule_invalid\""), std::string::npos) << method << ": " << reply;
        EXPECT_NE(
            reply.find("rule 'e2e.legacy' validation failed: rule 'e2e.legacy' pattern failed to compile: " +
                       kSizeLimit),
            std::string::npos)
            << method << ": " << reply;
    }
}

// A stored definition the daemon cannot read (a severity of another release, a hand edit) does not stop
// the start: it is left out as a pattern that does not compile is, beside one such, and the daemon serves
// with the rule that reads.
TEST(RuleEntry, AStoredRuleThatCannotBeReadIsLeftOutAndTheDaemonServes) {
    Sandbox sandbox;
    {
        Serving first(sandbox);
        ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
        for (const char* id : {"e2e.unread", "e2e.legacy", "e2e.good"}) {
            const std::string upserted =
                first.call("registry_upsert", R"({"definition":)" + regex_rule(id, "MARK") + "}");
            ASSERT_NE(upserted.find(R"("version":1)"), std::string::npos) << upserted;
            const std::string activated = first.call(
                "registry_activate", std::string(R"({"rule_id":")") + id + R"(","scope":{"kind":"global"}})");
            ASSERT_NE(activated.find(R"("was_already_active":false)"), std::string::npos) << activated;
        }
    }
    const auto db = std::filesystem::path(sandbox.data_dir()) / "cinderwick.db";
    store_member(db, "e2e.unread", "severity", "high", "bogus");
    store_pattern(db, "e2e.legacy", "MARK", kOversizedPattern);

    Serving second(sandbox);
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    const std::string started = second.call("command_start_combed", R"({"argv":["echo","MARK"]})");
    EXPECT_FALSE(started_job(started).empty()) << started;
    const std::string listed = second.call("registry_list_active", "{}");
    EXPECT_NE(listed.find("e2e.good"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("e2e.unread"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("e2e.legacy"), std::string::npos) << listed;

    // A row and a log line for each, naming the rule, its version and why.
    const std::string audit = second.call("audit_since", R"({"cursor":0,"limit":1000})");
    EXPECT_EQ(count_of(audit, R"("action":"rule_left_out")"), 2u) << audit;
    const std::string unread =
        "rule 'e2e.unread' v1 cannot be read and is left out of every rule set: json error: unknown variant "
        "`bogus`";
    EXPECT_NE(audit.find(unread), std::string::npos) << audit;
    EXPECT_EQ(count_of(sandbox.log_text(), unread), 1u) << sandbox.log_text();
    EXPECT_EQ(count_of(sandbox.log_text(), "rule 'e2e.legacy' v1 does not compile"), 1u)
        << sandbox.log_text();
}

/// A rule that fits a set of its own, about a 350th of what a full rule set may hold.
std::string wide_rule(int number) {
    char id[32];
    std::snprintf(id, sizeof id, "e2e.wide.%03d", number);
    char pattern[32];
    std::snprintf(pattern, sizeof pattern, "kq%03d[a-z]{900}", number);
    return regex_rule(id, pattern);
}

/// Activates each stored rule version globally, in the order given, as a database written by an older
/// daemon (which checked no set as a whole) holds them.
void store_global_activations(const std::filesystem::path& db, const std::vector<std::string>& rule_ids) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    for (std::size_t i = 0; i < rule_ids.size(); ++i) {
        char activated_at[64];
        std::snprintf(activated_at, sizeof activated_at, "2020-01-01T00:00:00.%06zuZ", i);
        const std::string sql =
            "INSERT INTO rule_activations (rule_id, version, activated_at, profile, actor, scope_kind) "
            "VALUES ('" +
            rule_ids[i] + "', 1, '" + activated_at + "', 'DeveloperLocal', 'ipc', 'global')";
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
        sqlite3_free(error);
    }
    sqlite3_close(conn);
}

TEST(RuleEntry, ARuleSetThatWouldNotCompileIsNeitherActivatedNorKeptAtStart) {
    constexpr int kRules = 420;
    const std::string kSetLimit = "Compiled regex exceeds size limit of 16777216 bytes.";
    Sandbox sandbox;
    std::vector<std::string> ids;
    {
        Serving first(sandbox);
        ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
        for (int i = 0; i < kRules; ++i) {
            const std::string rule = wide_rule(i);
            const std::string upserted = first.call("registry_upsert", R"({"definition":)" + rule + "}");
            ASSERT_NE(upserted.find(R"("version":1)"), std::string::npos) << upserted;
            ids.push_back(capture(rule, R"re("id":"([^"]+)")re"));
        }
    }
    store_global_activations(std::filesystem::path(sandbox.data_dir()) / "cinderwick.db", ids);

    Serving second(sandbox);
    // The start-up compiles sets near the limit until one fits: slow under a sanitizer on a busy machine.
    ASSERT_TRUE(wait_for_health(sandbox.socket(), std::chrono::seconds(150))) << sandbox.log_text();
    // The rules activated last are left out until the set compiles; commands and watches run.
    const std::string started = second.call("command_start_combed", R"({"argv":["true"]})");
    EXPECT_FALSE(started_job(started).empty()) << started;
    expect_a_watch_starts(sandbox, second);

    const std::string listed = second.call("registry_list_active", R"({"limit":1000})");
    const std::size_t kept = count_of(listed, R"("rule_id":"e2e.wide.)");
    EXPECT_GT(kept, 200u) << listed;
    EXPECT_LT(kept, static_cast<std::size_t>(kRules)) << listed;
    EXPECT_NE(listed.find(ids.front()), std::string::npos);
    EXPECT_EQ(listed.find(ids.back()), std::string::npos);
    const std::string audit = second.call("audit_since", R"({"cursor":0,"limit":1000})");
    EXPECT_EQ(count_of(audit, R"("action":"rule_left_out")"), kRules - kept) << audit;
    EXPECT_NE(audit.find("rule '" + ids.back() + "' v1 does not fit the active rule set"), std::string::npos)
        << audit;
    EXPECT_NE(audit.find(kSetLimit), std::string::npos) << audit;
    EXPECT_EQ(count_of(sandbox.log_text(), "does not fit the active rule set"), kRules - kept)
        << sandbox.log_text();

    // An activation that would take the set past its limit is refused, naming the limit; one that
    // fits still goes in, and commands keep running.
    const std::string refused =
        second.call("registry_activate", R"({"rule_id":")" + ids.back() + R"(","scope":{"kind":"global"}})");
    EXPECT_NE(refused.find("\"code\":\"rule_invalid\""), std::string::npos) << refused;
    EXPECT_NE(refused.find(kSetLimit), std::string::npos) << refused;
    const std::string keyword =
        R"({"id":"e2e.keyword","version":1,"kind":"keyword","status":"active","severity":"high",)"
        R"("event_kind":"hit","keywords":["MARK"],"captures":[],"summary_template":"${line}","tags":[],)"
        R"("redact":[],"context_hint":{"before_lines":0,"after_lines":0},"examples":[]})";
    ASSERT_NE(second.call("registry_upsert", R"({"definition":)" + keyword + "}").find(R"("version":1)"),
              std::string::npos);
    const std::string fits =
        second.call("registry_activate", R"({"rule_id":"e2e.keyword","scope":{"kind":"global"}})");
    EXPECT_NE(fits.find(R"("was_already_active":false)"), std::string::npos) << fits;
    const std::string after = second.call("command_start_combed", R"({"argv":["true"]})");
    EXPECT_FALSE(started_job(after).empty()) << after;
}

}  // namespace
}  // namespace cw::e2e
