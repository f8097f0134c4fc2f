/*
 * Checks the daemon's command-line parser. Accepted argument lists must produce an exact Cli value
 * of {config, data dir, command}. Refused lists carry an exit status: 2 for usage errors and 0 for
 * help and version requests. The second test pins the version, help and bad-value texts.
 */
#include "daemon/host/invocation.h"

#include <gtest/gtest.h>

#include <vector>

namespace cw::daemon {
namespace {

// Puts a program path first, as argv[0] would be at launch, so the tables list only the arguments.
std::expected<Cli, args::ParseExit> parse(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "/opt/cw/cinderwickd");
    return parse_cli(argv);
}

// Global options are accepted before or after the subcommand, in "--opt value" and "--opt=value"
// forms. A data dir with a non-UTF-8 byte is kept byte for byte. --mode belongs to start alone and
// fails before it. Mode names are case-sensitive. An empty or missing option value fails with
// status 2, and so does having no subcommand at all.
TEST(DaemonCli, CommandLines) {
    const std::pair<std::vector<std::string>, Cli> accepted[] = {
        {{"start"}, {std::nullopt, std::nullopt, StartCommand{}}},
        {{"start", "--data-dir", "D"}, {std::nullopt, "D", StartCommand{}}},
        {{"--data-dir", "D", "start"}, {std::nullopt, "D", StartCommand{}}},
        {{"--config=c.toml", "check"}, {"c.toml", std::nullopt, CheckCommand{}}},
        {{"check", "--config", "c.toml"}, {"c.toml", std::nullopt, CheckCommand{}}},
        {{"start", "--mode", "ipc-server"}, {std::nullopt, std::nullopt, StartCommand{StartMode::IpcServer}}},
        {{"start", "--mode=foreground-idle"},
         {std::nullopt, std::nullopt, StartCommand{StartMode::ForegroundIdle}}},
        {{"print-config"}, {std::nullopt, std::nullopt, PrintConfigCommand{}}},
        {{"update"}, {std::nullopt, std::nullopt, UpdateCommand{false}}},
        {{"update", "--force"}, {std::nullopt, std::nullopt, UpdateCommand{true}}},
        {{"--data-dir", "/x/\xff", "update"}, {std::nullopt, "/x/\xff", UpdateCommand{}}},
    };
    for (const auto& [argv, expected] : accepted) {
        const auto cli = parse(argv);
        ASSERT_TRUE(cli.has_value()) << argv.front() << "\n" << cli.error().text;
        EXPECT_EQ(*cli, expected) << argv.front();
    }
    const std::pair<std::vector<std::string>, int> refused[] = {
        {{"--mode", "ipc-server", "start"}, 2},
        {{"start", "--mode", "IPC-SERVER"}, 2},
        {{"start", "--mode", "self-check"}, 2},
        {{"update", "--force=yes"}, 2},
        {{"check", "--version"}, 2},
        {{"--data-dir", "D"}, 2},
        {{"--data-dir", "", "start"}, 2},
        {{"check", "--data-dir"}, 2},
        {{"serve"}, 2},
        {{}, 2},
        {{"--help"}, 0},
        {{"-h"}, 0},
        {{"help", "start"}, 0},
        {{"--version"}, 0},
        {{"-V"}, 0},
    };
    for (const auto& [argv, status] : refused) {
        const auto cli = parse(argv);
        ASSERT_FALSE(cli.has_value()) << (argv.empty() ? "(none)" : argv.front());
        EXPECT_EQ(cli.error().status(), status) << (argv.empty() ? "(none)" : argv.front());
    }
}

TEST(DaemonCli, Texts) {
    // Also fixes the version string the daemon reports.
    EXPECT_EQ(parse({"--version"}).error().text, "cinderwickd 0.1.46\n");
    const std::string short_help = parse({"-h"}).error().text;
    // With no arguments the parser refuses with status 2, yet prints the same text as -h.
    EXPECT_EQ(parse({}).error().text, short_help);
    EXPECT_TRUE(
        short_help.starts_with("Cinderwick daemon\n\nUsage: cinderwickd [OPTIONS] <COMMAND>\n\nCommands:\n"
                               "  check         Bootstrap runtime, run a self-check, print the report, exit\n"
                               "  start         Bootstrap runtime and run a non-exit daemon mode."))
        << short_help;
    const std::string long_help = parse({"--help"}).error().text;
    EXPECT_TRUE(
        long_help.starts_with("Local daemon for the Cinderwick realtime signal channel.\nInitializes the "))
        << long_help;
    EXPECT_NE(long_help.find(
                  "Does NOT spawn child commands by itself.\n\nUsage: cinderwickd [OPTIONS] <COMMAND>\n"),
              std::string::npos);
    const std::string start_help = parse({"start", "--help"}).error().text;
    EXPECT_NE(
        start_help.find("          - ipc-server:      Bind the UDS IPC listener and accept connections. Unix "
                        "only\n          - foreground-idle: Idle in foreground without any IPC binding\n"),
        std::string::npos)
        << start_help;
    // A misspelled mode value lists the possible values and suggests the closest one.
    const std::string bad_mode = parse({"start", "--mode", "ipc-servre"}).error().text;
    EXPECT_TRUE(
        bad_mode.starts_with("error: invalid value 'ipc-servre' for '--mode <MODE>'\n"
                             "  [possible values: ipc-server, foreground-idle]\n\n"
                             "  tip: a similar value exists: 'ipc-server'\n"))
        << bad_mode;
}

}  // namespace
}  // namespace cw::daemon
