/*
 * Declares the daemon's command line once and turns the parser's matches into the typed `Cli`
 * value. `build_table` fills a root command with two path options marked global and four
 * subcommands. `daemon_command_table` keeps that table in a function-local static, so every parse
 * shares one table. `parse_cli` returns the parser's help, version or usage outcome unchanged,
 * while `parse_cli_or_exit` leaves that outcome to the parser. Both hand successful matches to
 * `to_cli`, which picks the command alternative by subcommand name.
 */
#include "daemon/host/invocation.h"

#include <vector>

#include "daemon/server/dispatcher.h"

namespace cw::daemon {

namespace {

args::Command build_table() {
    using args::Arg;
    using args::Command;
    using args::ValueKind;

    Command root;
    root.name = std::string(kDaemonProgram);
    root.version = std::string(kDaemonVersion);
    root.about = "Cinderwick daemon";
    root.long_about =
        "Local daemon for the Cinderwick realtime signal channel.\n"
        "Initializes the persistent event store, audit log, policy engine,\n"
        "and in-memory subsystems. On Unix, binds a local UDS for the\n"
        "CW37 minimal IPC method set. Does NOT open network listeners.\n"
        "Does NOT spawn child commands by itself.";
    root.subcommand_required = true;
    root.help_when_empty = true;
    // The option ids use underscores (`data_dir`), and `to_cli` looks values up by these ids, not
    // by the dashed long names.
    root.add(Arg::option("config", "config", "CONFIG").kind_of_value(ValueKind::Path).is_global());
    root.add(Arg::option("data_dir", "data-dir", "DATA_DIR").kind_of_value(ValueKind::Path).is_global());

    Command check;
    check.name = "check";
    check.about = "Bootstrap runtime, run a self-check, print the report, exit";
    root.add(std::move(check));

    Command start;
    start.name = "start";
    start.about =
        "Bootstrap runtime and run a non-exit daemon mode. Defaults to `ipc-server` (named pipe on Windows, "
        "UDS on "
        "Unix)";
    // Only the two listed values are declared; leaving out --mode leaves `StartCommand::mode`
    // empty.
    start.add(Arg::option("mode", "mode", "MODE", "Override the daemon run mode for this invocation")
                  .values({{"ipc-server", "Bind the UDS IPC listener and accept connections. Unix only"},
                           {"foreground-idle", "Idle in foreground without any IPC binding"}}));
    root.add(std::move(start));

    Command print_config;
    print_config.name = "print-config";
    print_config.about = "Resolve config and print it back as TOML";
    root.add(std::move(print_config));

    Command update;
    update.name = "update";
    update.about =
        "Replace a stale (or, with --force, any) running daemon with this binary, then ensure a current "
        "daemon is "
        "running. Reads the running daemon version from its pidfile; if older than this binary (or no "
        "pidfile, "
        "meaning a pre-feature daemon), kills it and starts this one. Then exits";
    update.add(
        Arg::flag("force", "force",
                  "Replace even when the running daemon version equals this binary (a forced restart). The "
                  "endpoint cross-check still applies, so this never kills a process on a different socket"));
    root.add(std::move(update));
    return root;
}

// `sub` is dereferenced only for `start` and `update`, and every subcommand name other than the
// three tested yields `CheckCommand`.
Cli to_cli(const args::Matches& matches) {
    Cli cli;
    cli.config = matches.value("config");
    cli.data_dir = matches.value("data_dir");
    const args::Matches* sub = matches.subcommand();
    const std::string_view name = matches.subcommand_name();
    if (name == "start") {
        StartCommand start;
        if (auto mode = sub->value("mode")) {
            // Any value other than `foreground-idle` maps to `IpcServer`; with no --mode the
            // optional stays empty, and `run_start` then treats that as the IPC server.
            start.mode = *mode == "foreground-idle" ? StartMode::ForegroundIdle : StartMode::IpcServer;
        }
        cli.command = start;
    } else if (name == "print-config") {
        cli.command = PrintConfigCommand{};
    } else if (name == "update") {
        cli.command = UpdateCommand{sub->flag("force")};
    } else {
        cli.command = CheckCommand{};
    }
    return cli;
}

}  // namespace

const args::Command& daemon_command_table() {
    // The table is built on the first call, and C++ runs this static's initialization once even
    // when callers arrive concurrently.
    static const args::Command table = build_table();
    return table;
}

std::expected<Cli, args::ParseExit> parse_cli(std::span<const std::string> argv) {
    auto matches = args::parse(daemon_command_table(), argv);
    if (!matches) return std::unexpected(std::move(matches.error()));
    return to_cli(*matches);
}

Cli parse_cli_or_exit(int argc, const char* const* argv) {
    return to_cli(args::parse_or_exit(daemon_command_table(), argc, argv));
}

}  // namespace cw::daemon
