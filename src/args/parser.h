#pragma once

#include <expected>
#include <span>
#include <string>

#include "args/command.h"
#include "args/matches.h"

namespace cw::args {

/// A parse that ends the program instead of yielding matches: a help or version request (standard
/// output, status 0) or a usage error (standard error, status 2). `text` is the whole output, ending
/// with a line feed.
struct ParseExit {
    enum class Kind { Help, Version, Error };
    Kind kind = Kind::Error;
    std::string text;

    int status() const { return kind == Kind::Error ? 2 : 0; }
    bool to_stderr() const { return kind == Kind::Error; }
};

/// Parses `argv` (the first element is the program path; its file name is the program name of the usage
/// lines) against the table `root`. Options are `--name VALUE` or `--name=VALUE`; a global option is
/// accepted on its command and on every command below it; `--` ends the options. Processing is in
/// order: the first help or version request, or the first error, decides the outcome; missing required
/// arguments and subcommands are reported after the last argument.
std::expected<Matches, ParseExit> parse(const Command& root, std::span<const std::string> argv);

/// `parse` on the process arguments; on a help, version or error outcome it writes the text to its
/// stream and ends the process with its status.
Matches parse_or_exit(const Command& root, int argc, const char* const* argv);

}  // namespace cw::args
