/*
 * Builds the declaration tables of a command line. Static factories create an Arg of one kind, and
 * chained setters returning the same Arg fill in the rest. Command collects its args and
 * subcommands by value. display gives the name that help and error texts use for an argument, and
 * find_subcommand looks a word up among the direct subcommands.
 */
#include "args/command.h"

#include <algorithm>
#include <cctype>

namespace cw::args {

namespace {
// Each byte is cast to unsigned char before std::toupper, which needs a non-negative value; for
// example "max_lines" becomes "MAX_LINES".
std::string upper(std::string text) {
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}
}  // namespace

Arg Arg::flag(std::string id, std::string long_name, std::string help) {
    Arg arg;
    arg.kind = Kind::Flag;
    arg.id = std::move(id);
    arg.long_name = std::move(long_name);
    arg.help = std::move(help);
    return arg;
}

Arg Arg::option(std::string id, std::string long_name, std::string value_name, std::string help) {
    Arg arg;
    arg.kind = Kind::Option;
    // value_name is set before id is moved from, because upper reads id; with the order swapped,
    // upper would see a moved-from string. For example, option("limit", "limit", "") gets the
    // value name "LIMIT".
    arg.value_name = value_name.empty() ? upper(id) : std::move(value_name);
    arg.id = std::move(id);
    arg.long_name = std::move(long_name);
    arg.help = std::move(help);
    return arg;
}

Arg Arg::positional(std::string id, std::string value_name, std::string help) {
    Arg arg;
    arg.kind = Kind::Positional;
    // The same order as in option is needed here; positionals set no long_name.
    arg.value_name = value_name.empty() ? upper(id) : std::move(value_name);
    arg.id = std::move(id);
    arg.help = std::move(help);
    return arg;
}

// Each setter returns *this so that calls chain, as in
// Arg::option(...).is_required().alias("max"). alias appends, so every repeated alias is kept,
// while the other setters overwrite.
Arg& Arg::kind_of_value(ValueKind value) {
    value_kind = value;
    return *this;
}
Arg& Arg::is_required(bool value) {
    required = value;
    return *this;
}
Arg& Arg::is_global(bool value) {
    global = value;
    return *this;
}
Arg& Arg::alias(std::string name) {
    aliases.push_back(std::move(name));
    return *this;
}
Arg& Arg::default_to(std::string value) {
    default_value = std::move(value);
    return *this;
}
Arg& Arg::values(std::vector<PossibleValue> accepted) {
    possible_values = std::move(accepted);
    return *this;
}
Arg& Arg::long_help_text(std::string text) {
    long_help = std::move(text);
    return *this;
}

std::string Arg::display() const {
    switch (kind) {
        case Kind::Flag:
            return "--" + long_name;
        case Kind::Option:
            return "--" + long_name + " <" + value_name + ">";
        case Kind::Positional:
            return "<" + value_name + ">";
    }
    // Reached only when kind holds a value outside the three enumerators; it falls back to the id.
    return id;
}

Command& Command::add(Arg arg) {
    args.push_back(std::move(arg));
    return *this;
}

Command& Command::add(Command subcommand) {
    subcommands.push_back(std::move(subcommand));
    return *this;
}

// Only direct subcommands are searched, by exact name, and the first match wins if names repeat.
// The pointer points into the subcommands vector, so a later add of a subcommand may leave it
// dangling.
const Command* Command::find_subcommand(std::string_view word) const {
    for (const auto& sub : subcommands) {
        if (sub.name == word) return &sub;
    }
    return nullptr;
}

}  // namespace cw::args
