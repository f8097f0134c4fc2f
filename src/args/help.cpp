/*
 * Renders help, usage and error texts for the last command of a CommandPath, which must not be
 * empty. usage_line and render_help both take their options from visible_options, so the usage
 * line and the Options list cover the same set. Each argument becomes a Row holding a left column,
 * a short right text and an indented long block. append_rows lays rows out either as aligned
 * columns (short form) or as the left column followed by its block (long form). has_long_form
 * decides whether -h and --help differ, which changes the text of the help row.
 */
#include "args/help.h"

#include <algorithm>
#include <vector>

namespace cw::args {

namespace {

struct Row {
    std::string left;
    std::string right;       // short form
    // Empty when the argument has no help, default or possible values; append_rows then adds no
    // blank line after the row.
    std::string long_right;  // long form: the help paragraph(s), already indented
};

// Flags count as options too; only positionals are left out.
bool is_option(const Arg& arg) {
    return arg.kind != Arg::Kind::Positional;
}

/// The visible options of the last command: its own, then the globals of its ancestors.
std::vector<const Arg*> visible_options(CommandPath path) {
    std::vector<const Arg*> out;
    const Command& last = *path.back();
    for (const auto& arg : last.args) {
        if (is_option(arg)) out.push_back(&arg);
    }
    // Counts down from the parent of the last command to the root; with a one-command path the
    // loop body never runs. For a path of three commands it visits levels 1 and then 0.
    for (std::size_t level = path.size() - 1; level-- > 0;) {
        for (const auto& arg : path[level]->args) {
            if (is_option(arg) && arg.global) out.push_back(&arg);
        }
    }
    return out;
}

// True when --help would show more than -h: a long_about differing from about, a long_help
// differing from help, or any possible value with help. These are checked on all args of the last
// command and on the global args of its ancestors.
bool has_long_form(CommandPath path) {
    const Command& last = *path.back();
    if (!last.long_about.empty() && last.long_about != last.about) return true;
    auto differs = [](const Arg& arg) {
        if (!arg.long_help.empty() && arg.long_help != arg.help) return true;
        return std::ranges::any_of(arg.possible_values,
                                   [](const PossibleValue& v) { return !v.help.empty(); });
    };
    if (std::ranges::any_of(last.args, differs)) return true;
    for (std::size_t level = 0; level + 1 < path.size(); ++level) {
        for (const auto& arg : path[level]->args) {
            if (arg.global && differs(arg)) return true;
        }
    }
    return false;
}

// Joins the non-empty parts with single spaces. For example, help "Colour", default "auto" and
// values auto and never give "Colour [default: auto] [possible values: auto, never]".
std::string short_right(const Arg& arg) {
    std::string text = arg.help;
    auto append = [&text](const std::string& part) {
        if (!text.empty()) text += ' ';
        text += part;
    };
    if (arg.default_value) append("[default: " + *arg.default_value + "]");
    if (!arg.possible_values.empty()) {
        std::string list;
        for (const auto& value : arg.possible_values) {
            if (!list.empty()) list += ", ";
            list += value.name;
        }
        append("[possible values: " + list + "]");
    }
    return text;
}

// Ten spaces: the column where long-form help blocks start under their row.
constexpr std::string_view kLongIndent = "          ";

std::string long_right(const Arg& arg) {
    std::string text;
    // The long help replaces the short help; it is not added to it. The default is appended in
    // both forms.
    std::string help = arg.long_help.empty() ? arg.help : arg.long_help;
    if (arg.default_value) {
        if (!help.empty()) help += ' ';
        help += "[default: " + *arg.default_value + "]";
    }
    if (!help.empty()) {
        text += kLongIndent;
        text += help;
        text += '\n';
    }
    if (!arg.possible_values.empty()) {
        const bool any_help =
            std::ranges::any_of(arg.possible_values, [](const PossibleValue& v) { return !v.help.empty(); });
        // When no value has help, the values stay a one-line list, as in the short form; otherwise
        // each value gets its own line.
        if (!any_help) {
            std::string list;
            for (const auto& value : arg.possible_values) {
                if (!list.empty()) list += ", ";
                list += value.name;
            }
            // A blank line separates the value list from the help paragraph, but only when a
            // paragraph was written.
            if (!text.empty()) text += '\n';
            text += std::string(kLongIndent) + "[possible values: " + list + "]\n";
        } else {
            std::size_t width = 0;
            // The width is the longest name plus one for the colon, so the help starts one column
            // past the longest "name:". For names auto and never the width is 6: "auto:" gets two
            // spaces and "never:" one.
            for (const auto& value : arg.possible_values) width = std::max(width, value.name.size() + 1);
            if (!text.empty()) text += '\n';
            text += std::string(kLongIndent) + "Possible values:\n";
            for (const auto& value : arg.possible_values) {
                std::string name = value.name + ":";
                text += std::string(kLongIndent) + "- " + name;
                if (!value.help.empty()) text += std::string(width - name.size() + 1, ' ') + value.help;
                text += '\n';
            }
        }
    }
    return text;
}

Row option_row(const Arg& arg) {
    Row row;
    // Six spaces line the "--" up with "--help" in the "  -h, --help" row.
    row.left = "      " + arg.display();
    row.right = short_right(arg);
    row.long_right = long_right(arg);
    return row;
}

Row positional_row(const Arg& arg) {
    Row row;
    // A required positional shows as <NAME> and an optional one as [NAME], matching usage_line.
    row.left = "  " + (arg.required ? "<" + arg.value_name + ">" : "[" + arg.value_name + "]");
    row.right = short_right(arg);
    row.long_right = long_right(arg);
    return row;
}

void append_rows(std::string& out, const std::vector<Row>& rows, bool long_form) {
    if (long_form) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            out += rows[i].left;
            out += '\n';
            out += rows[i].long_right;
            // In long form, a blank line follows a row only if it has a block and is not the last
            // row.
            if (!rows[i].long_right.empty() && i + 1 < rows.size()) out += '\n';
        }
        return;
    }
    // In short form, every right text starts two spaces past the widest left column. Rows with an
    // empty right text get no padding, so they leave no trailing spaces.
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.left.size());
    for (const auto& row : rows) {
        out += row.left;
        if (!row.right.empty()) {
            out += std::string(width - row.left.size() + 2, ' ');
            out += row.right;
        }
        out += '\n';
    }
}

}  // namespace

std::string usage_line(CommandPath path, std::string_view bin) {
    std::string line(bin);
    // Starts at level 1 because bin stands in for the root command's name.
    for (std::size_t level = 1; level < path.size(); ++level) {
        line += ' ';
        line += path[level]->name;
    }
    const Command& last = *path.back();
    const auto options = visible_options(path);
    // [OPTIONS] covers the non-required options together, while each required option is spelled
    // out. Only the last command's own positionals are listed.
    if (std::ranges::any_of(options, [](const Arg* arg) { return !arg->required; })) line += " [OPTIONS]";
    for (const Arg* arg : options) {
        if (arg->required) line += ' ' + arg->display();
    }
    for (const auto& arg : last.args) {
        if (arg.kind != Arg::Kind::Positional) continue;
        line += arg.required ? " <" + arg.value_name + ">" : " [" + arg.value_name + "]";
    }
    if (!last.subcommands.empty()) line += last.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return line;
}

std::string render_help(CommandPath path, std::string_view bin, bool long_form) {
    const Command& last = *path.back();
    std::string out;
    const std::string& about = long_form && !last.long_about.empty() ? last.long_about : last.about;
    if (!about.empty()) {
        out += about;
        out += "\n\n";
    }
    out += "Usage: " + usage_line(path, bin) + "\n";

    if (!last.subcommands.empty()) {
        std::vector<Row> rows;
        for (const auto& sub : last.subcommands) {
            if (sub.hidden) continue;
            // Hidden subcommands are left out here but can still be found by find_subcommand.
            rows.push_back({"  " + sub.name, sub.about, {}});
        }
        // The generated help row is always appended whenever subcommands exist, even if every
        // subcommand is hidden.
        rows.push_back({"  help", std::string(kHelpCommandAbout), {}});
        out += "\nCommands:\n";
        append_rows(out, rows, false);
    }

    std::vector<Row> positionals;
    for (const auto& arg : last.args) {
        if (arg.kind == Arg::Kind::Positional) positionals.push_back(positional_row(arg));
    }
    if (!positionals.empty()) {
        out += "\nArguments:\n";
        append_rows(out, positionals, long_form);
    }

    std::vector<Row> options;
    for (const Arg* arg : visible_options(path)) options.push_back(option_row(*arg));
    const bool differs = has_long_form(path);
    Row help_row{"  -h, --help", "Print help", {}};
    // Without a long form both help variants just say "Print help". The long_right on the next
    // line copies whichever text was chosen.
    if (differs)
        help_row.right =
            long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
    help_row.long_right = std::string(kLongIndent) + help_row.right + "\n";
    options.push_back(help_row);
    if (!last.version.empty()) {
        options.push_back({"  -V, --version", "Print version", std::string(kLongIndent) + "Print version\n"});
    }
    out += "\nOptions:\n";
    append_rows(out, options, long_form);
    return out;
}

std::string render_error(CommandPath path, std::string_view bin, std::string_view message) {
    std::string out = "error: ";
    out += message;
    // The usage line is the same one render_help prints, so both texts name the arguments
    // identically.
    out += "\n\nUsage: " + usage_line(path, bin) + "\n\nFor more information, try '--help'.\n";
    return out;
}

}  // namespace cw::args
