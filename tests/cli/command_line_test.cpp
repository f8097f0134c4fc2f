/*
 * Tests parse_cli, which turns the cinderwick command line into a Cli whose command is a variant
 * of per-subcommand records. The local parse helper puts a program path in front as argv[0].
 * Tables check each accepted command line against its expected record, and each rejected one for a
 * usage exit: status 2, standard error, text starting "error: ". Group help, top-level help and
 * version text, and the shared default strings are then checked.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cw::cli {
namespace {

std::expected<Cli, args::ParseExit> parse(std::vector<std::string> words) {
    words.insert(words.begin(), "/usr/bin/cinderwick");
    return parse_cli(words);
}

TEST(CliCommandLine, CommandLinesBecomeRecords) {
    struct Case {
        std::vector<std::string> argv;
        CliCommand expected;
    };
    // Optional numbers such as --max and --timeout-ms stay nullopt when omitted, while audit's
    // limit defaults to 50 and reap's idle seconds to 1800. The hidden update-locks command
    // accepts --bin-dir as well as --scope-dir.
    const std::vector<Case> cases = {
        {{"status"}, StatusCommand{}},
        {{"doctor"}, DoctorCommand{}},
        {{"rules", "list"}, RulesCommand{RulesList{}}},
        {{"rules", "show", "rust.panic"}, RulesCommand{RulesShow{"rust.panic"}}},
        {{"buckets", "list"}, BucketsCommand{BucketsList{}}},
        {{"buckets", "show", "not-an-id"}, BucketsCommand{BucketsShow{"not-an-id"}}},
        {{"jobs"}, JobsCommand{}},
        {{"probes"}, ProbesCommand{}},
        {{"subscription-stream", "sub1"}, SubscriptionStream{"sub1", std::nullopt}},
        {{"subscription-stream", "sub1", "--max", "0"}, SubscriptionStream{"sub1", 0}},
        {{"subscription-pull", "sub1"}, SubscriptionPull{"sub1", std::nullopt, std::nullopt}},
        {{"subscription-pull", "sub1", "--max=3", "--timeout-ms", "20000"},
         SubscriptionPull{"sub1", 3, 20000}},
        {{"subscription-pull", "sub1", "--timeout-ms", "+0"}, SubscriptionPull{"sub1", std::nullopt, 0}},
        {{"policy"}, PolicyCommand{}},
        {{"audit"}, AuditCommand{50}},
        {{"audit", "--limit", "0"}, AuditCommand{0}},
        {{"session", "list"}, SessionCommand{SessionList{}}},
        {{"session", "reap", "--all"}, SessionCommand{SessionReap{std::nullopt, true, false, 1800}}},
        // A number after --idle is the token, not a threshold.
        {{"session", "reap", "--idle", "5"}, SessionCommand{SessionReap{"5", false, true, 1800}}},
        {{"session", "reap", "--idle-secs", "7"}, SessionCommand{SessionReap{std::nullopt, false, false, 7}}},
        {{"update-locks", "--scope-dir", "/opt/x"}, UpdateLocks{"/opt/x"}},
        {{"update-locks", "--bin-dir", "/opt/x"}, UpdateLocks{"/opt/x"}},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.argv);
        // ASSERT stops at the first failing line and prints the parser's error text for it.
        ASSERT_TRUE(parsed) << c.argv.front() << ": " << parsed.error().text;
        EXPECT_EQ(parsed->command, c.expected) << c.argv.front();
    }
}

TEST(CliCommandLine, UsageErrorsExitTwoOnStandardError) {
    // "status --version" is refused because version is handled only at the top level, and the 2^64
    // limit is refused as too large.
    const std::vector<std::vector<std::string>> cases = {
        {"audit", "--limit", "abc"},
        {"audit", "--limit", "-1"},
        {"rules", "show"},
        {"buckets", "show"},
        {"status", "--version"},
        {"nonsense"},
        {"update-locks"},
        {"jobs", "extra"},
        {"subscription-pull"},
        {"audit", "--limit", "18446744073709551616"},
    };
    for (const auto& argv : cases) {
        auto parsed = parse(argv);
        ASSERT_FALSE(parsed) << argv.front();
        EXPECT_EQ(parsed.error().status(), 2) << argv.front();
        EXPECT_TRUE(parsed.error().to_stderr()) << argv.front();
        EXPECT_TRUE(parsed.error().text.starts_with("error: ")) << parsed.error().text;
    }
}

TEST(CliCommandLine, NothingAfterAGroupShowsItsHelpAsAnError) {
    // The empty string stands for no argument at all. The root and each group print their help as
    // an error ending in "<COMMAND>" when nothing follows.
    for (const std::string group : {"", "rules", "buckets", "session"}) {
        auto parsed = parse(group.empty() ? std::vector<std::string>{} : std::vector<std::string>{group});
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().status(), 2);
        EXPECT_TRUE(parsed.error().to_stderr());
        EXPECT_NE(
            parsed.error().text.find("Usage: cinderwick " + (group.empty() ? "" : group + " ") + "<COMMAND>"),
            std::string::npos)
            << parsed.error().text;
    }
}

TEST(CliCommandLine, HelpAndVersion) {
    auto version = parse({"--version"});
    ASSERT_FALSE(version);
    // Version is its own exit kind; its text is the program name and the build version.
    EXPECT_EQ(version.error().kind, args::ParseExit::Kind::Version);
    EXPECT_EQ(version.error().text, "cinderwick 0.1.46\n");

    auto top = parse({"-h"});
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().status(), 0);
    const std::string& text = top.error().text;
    EXPECT_TRUE(text.starts_with("Cinderwick admin CLI\n")) << text;
    std::size_t last = 0;
    // Each command line in the help is matched as "\n  name " so a word inside a description
    // cannot count, and each must come after the one before, which pins the listed order.
    for (const char* word : {"status", "doctor", "rules", "buckets", "jobs", "probes", "subscription-stream",
                             "subscription-pull", "policy", "audit", "session", "help"}) {
        const std::size_t at = text.find(std::string("\n  ") + word + " ");
        ASSERT_NE(at, std::string::npos) << word;
        EXPECT_GT(at, last) << word;
        last = at;
    }
    // update-locks is hidden, so it never appears in the top-level help.
    EXPECT_EQ(text.find("update-locks"), std::string::npos);

    auto long_help = parse({"--help"});
    ASSERT_FALSE(long_help);
    EXPECT_TRUE(long_help.error().text.starts_with(
        "Operator entry point for the Cinderwick daemon. Inspects status, lists buckets, jobs, probes, audit "
        "records, and policy. NEVER bypasses the policy engine.\n"));

    auto audit = parse({"audit", "--help"});
    ASSERT_FALSE(audit);
    EXPECT_NE(audit.error().text.find("Limit on records to display [default: 50]"), std::string::npos)
        << audit.error().text;

    auto reap = parse({"session", "reap", "--help"});
    ASSERT_FALSE(reap);
    // Nested help uses the subcommand's long description when --help is given.
    EXPECT_TRUE(reap.error().text.starts_with(
        "Reap sessions (graceful Shutdown-IPC; identity-gated force fallback).\n\nOne mode at a time:"));
}

TEST(CliCommandLine, DefaultsAreComputedOnce) {
    EXPECT_EQ(default_audit_limit(), "50");
    EXPECT_EQ(default_idle_secs(), "1800");
    // The same address on two calls shows that the default string is one stored object, not
    // rebuilt per call.
    EXPECT_EQ(&default_audit_limit(), &default_audit_limit());
}

}  // namespace
}  // namespace cw::cli
