#pragma once

// The declaration tables of a command line: a program declares its commands and arguments once, and
// the parser, the help and the error texts are all derived from the same table.

#include <optional>
#include <string>
#include <vector>

namespace cw::args {

/// What a value must look like. Every kind refuses an empty value.
enum class ValueKind {
    Text,      ///< valid UTF-8
    Path,      ///< any bytes the system takes in a path
    Unsigned,  ///< the strict unsigned 64-bit form of `parse_unsigned`
};

/// One accepted word of an argument with a closed set of values, and the help shown beside it.
struct PossibleValue {
    std::string name;
    std::string help;
};

/// One argument. `id` is the key the program reads the match by.
struct Arg {
    enum class Kind {
        Flag,        ///< `--name`, no value
        Option,      ///< `--name VALUE` or `--name=VALUE`
        Positional,  ///< a bare value, in declaration order
    };
    Kind kind = Kind::Option;
    std::string id;
    std::string long_name;   ///< without the dashes; unused for positionals
    std::string value_name;  ///< shown as `<VALUE_NAME>`; defaults to `id` in upper case
    std::string help;        ///< the short help (`-h`)
    std::string long_help;   ///< the long help (`--help`); empty: the short one
    ValueKind value_kind = ValueKind::Text;
    bool required = false;
    /// Accepted on every subcommand below the declaring command too, before or after their names.
    bool global = false;
    std::vector<std::string> aliases;  ///< further long names, never shown
    std::optional<std::string> default_value;
    std::vector<PossibleValue> possible_values;

    static Arg flag(std::string id, std::string long_name, std::string help = {});
    static Arg option(std::string id, std::string long_name, std::string value_name, std::string help = {});
    static Arg positional(std::string id, std::string value_name, std::string help = {});

    Arg& kind_of_value(ValueKind kind);
    Arg& is_required(bool value = true);
    Arg& is_global(bool value = true);
    Arg& alias(std::string long_name);
    Arg& default_to(std::string value);
    Arg& values(std::vector<PossibleValue> accepted);
    Arg& long_help_text(std::string text);

    /// `--name <VALUE>`, `--name` or `<VALUE>`, as help and errors name the argument.
    std::string display() const;
};

/// One command (the program itself is the root command). Subcommands are listed in help in declaration
/// order; every command that has subcommands gets a generated `help` subcommand after them.
struct Command {
    std::string name;
    std::string version;     ///< non-empty: `-V`/`--version` on this command
    std::string about;       ///< shown by `-h` and in the parent's command list
    std::string long_about;  ///< shown by `--help`; empty: `about`
    std::vector<Arg> args;
    std::vector<Command> subcommands;
    bool subcommand_required = false;
    /// Nothing after the command's name: its help is shown as an error (exit 2).
    bool help_when_empty = false;
    bool hidden = false;

    Command& add(Arg arg);
    Command& add(Command subcommand);

    const Command* find_subcommand(std::string_view word) const;
};

}  // namespace cw::args
