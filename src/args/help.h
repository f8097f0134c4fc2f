#pragma once

#include <span>
#include <string>
#include <string_view>

#include "args/command.h"

namespace cw::args {

/// The chain of commands from the root to the one a text is about.
using CommandPath = std::span<const Command* const>;

/// "Usage: " is not included: `bin sub [OPTIONS] <POSITIONAL> <COMMAND>`.
std::string usage_line(CommandPath path, std::string_view bin);

/// The help of the last command of `path`: the short form (`-h`) or the long form (`--help`). Ends
/// with a line feed.
std::string render_help(CommandPath path, std::string_view bin, bool long_form);

/// A usage error: "error: " and `message`, the usage line, and the pointer to `--help`. Ends with a
/// line feed.
std::string render_error(CommandPath path, std::string_view bin, std::string_view message);

/// The about text of the generated `help` subcommand.
inline constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";

}  // namespace cw::args
