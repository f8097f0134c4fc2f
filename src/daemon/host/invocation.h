#pragma once

// The command line of `cinderwickd`: two global options, four commands.

#include <optional>
#include <span>
#include <string>
#include <variant>

#include "args/command.h"
#include "args/parser.h"

namespace cw::daemon {

inline constexpr std::string_view kDaemonProgram = "cinderwickd";

/// Separate from the configuration's run mode: the command line has no self-check mode.
enum class StartMode { IpcServer, ForegroundIdle };

struct CheckCommand {
    friend bool operator==(const CheckCommand&, const CheckCommand&) = default;
};
struct StartCommand {
    std::optional<StartMode> mode;
    friend bool operator==(const StartCommand&, const StartCommand&) = default;
};
struct PrintConfigCommand {
    friend bool operator==(const PrintConfigCommand&, const PrintConfigCommand&) = default;
};
struct UpdateCommand {
    bool force = false;
    friend bool operator==(const UpdateCommand&, const UpdateCommand&) = default;
};
using DaemonCommand = std::variant<CheckCommand, StartCommand, PrintConfigCommand, UpdateCommand>;

struct Cli {
    std::optional<std::string> config;    ///< `--config`, path bytes as given
    std::optional<std::string> data_dir;  ///< `--data-dir`, path bytes as given
    DaemonCommand command;

    friend bool operator==(const Cli&, const Cli&) = default;
};

/// The declaration table of the daemon's command line.
const args::Command& daemon_command_table();

/// Parses `argv` (program path first): the `Cli`, or the help, version or usage-error outcome.
std::expected<Cli, args::ParseExit> parse_cli(std::span<const std::string> argv);

/// `parse_cli` on the process arguments; a help, version or usage-error outcome is printed and ends
/// the process (0 or 2).
Cli parse_cli_or_exit(int argc, const char* const* argv);

}  // namespace cw::daemon
