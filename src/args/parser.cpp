/*
 * Turns an argument vector into a tree of Matches by walking the tokens once against a Command
 * table. A Parser keeps a stack of Level records, one per command entered, each pairing that
 * command with the Matches node it fills, plus a path of commands from which help and error text
 * are rendered. run sends each token to long_option, short_option or bare; bare descends into a
 * subcommand by pushing a level, and a global option is recorded on the ancestor level that
 * declares it. After the last token, finish reports a missing subcommand or required arguments and
 * then fills defaults; the first help, version or error outcome stops the walk.
 */
#include "args/parser.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "args/help.h"
#include "args/suggest.h"
#include "args/unsigned.h"
#include "platform/utf8.h"

namespace cw::args {

namespace {

// Returned by check_value for any value that fails the UTF-8 test, except values of kind Path,
// which skip it.
constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

// Each message that echoes a user token or value goes through this, so they are all quoted alike.
std::string single_quoted(std::string_view text) {
    return "'" + platform::to_utf8_lossy(text) + "'";
}

// One entered command. positionals_taken counts the positionals already filled, so bare can pick
// the next one in declaration order. had_tokens records whether any token arrived while this level
// was the innermost; finish reads it for help_when_empty.
struct Level {
    const Command* command;
    // Points into the tree rooted at Parser::matches_, either at matches_ itself or at a
    // subcommand node created by start_subcommand.
    Matches* matches;
    std::size_t positionals_taken = 0;
    bool had_tokens = false;
};

class Parser {
  public:
    // The program name is the part of argv[0] after its last '/', so "/usr/bin/tool" gives "tool".
    // When argv is empty or that part comes out empty (argv[0] ends in '/'), the root command's
    // name is used instead.
    Parser(const Command& root, std::span<const std::string> argv) : argv_(argv) {
        if (!argv.empty()) {
            const std::string& program = argv.front();
            const auto slash = program.find_last_of('/');
            bin_ = platform::to_utf8_lossy(slash == std::string::npos ? program : program.substr(slash + 1));
        }
        if (bin_.empty()) bin_ = root.name;
        matches_ = Matches(root.name);
        // The root level holds the address of matches_, so a Parser must not be copied or moved
        // while it runs.
        levels_.push_back({&root, &matches_});
        path_.push_back(&root);
    }

    // Tokens are read from index 1, since argv[0] is the program. Before `--`, a token longer than
    // two characters starting with "--" is a long option, any other token of two or more
    // characters starting with '-' is a short option, and the rest, including a lone "-", are
    // bare; after `--` every token is bare. index_ is a member because long_option and
    // help_command consume later tokens by advancing it.
    std::expected<Matches, ParseExit> run() {
        bool only_positional = false;
        for (index_ = 1; index_ < argv_.size(); ++index_) {
            const std::string& token = argv_[index_];
            // Set before `--` is skipped, so a level that saw only `--` counts as having tokens
            // and skips help_when_empty; `prog --` then reaches the missing-subcommand error
            // instead of the help text.
            levels_.back().had_tokens = true;
            std::optional<ParseExit> exit;
            if (!only_positional && token == "--") {
                only_positional = true;
                continue;
            }
            if (!only_positional && token.size() > 2 && token.starts_with("--")) {
                exit = long_option(token);
            } else if (!only_positional && token.size() > 1 && token.front() == '-') {
                exit = short_option(token);
            } else {
                exit = bare(token);
            }
            if (exit) return std::unexpected(std::move(*exit));
        }
        if (auto exit = finish()) return std::unexpected(std::move(*exit));
        return std::move(matches_);
    }

  private:
    // Rendered against path_ as it stands, so the usage in the message belongs to the innermost
    // command entered so far.
    ParseExit error(std::string message) const {
        return {ParseExit::Kind::Error, render_error(path_, bin_, message)};
    }
    // long_form is true for --help and the help subcommand, false for -h.
    ParseExit help(bool long_form) const {
        return {ParseExit::Kind::Help, render_help(path_, bin_, long_form)};
    }

    /// The argument `--name` refers to at the current level: its own options first, then the globals of
    /// its ancestors. Gives the level that declares it.
    std::pair<const Arg*, Level*> find_long(std::string_view name) {
        // Walks from the innermost level outward, so an own option shadows a same-named global of
        // an ancestor; at ancestor levels only args marked global are visible. A hit on the long
        // name or on any alias ends the search.
        for (std::size_t level = levels_.size(); level-- > 0;) {
            const bool own = level + 1 == levels_.size();
            for (const auto& arg : levels_[level].command->args) {
                if (arg.kind == Arg::Kind::Positional || (!own && !arg.global)) continue;
                if (arg.long_name == name) return {&arg, &levels_[level]};
                for (const auto& alias : arg.aliases) {
                    if (alias == name) return {&arg, &levels_[level]};
                }
            }
        }
        return {nullptr, nullptr};
    }

    // The candidates for a long-option tip: "--help" first, then the options find_long can reach,
    // innermost level first. Aliases are left out, so a tip never offers one; "--version" is added
    // only when the current command has a version. Order matters because closest_match keeps the
    // first of equal scores.
    std::vector<std::string> visible_long_names() const {
        std::vector<std::string> names{"--help"};
        for (std::size_t level = levels_.size(); level-- > 0;) {
            const bool own = level + 1 == levels_.size();
            for (const auto& arg : levels_[level].command->args) {
                if (arg.kind == Arg::Kind::Positional || (!own && !arg.global)) continue;
                names.push_back("--" + arg.long_name);
            }
        }
        if (!levels_.back().command->version.empty()) names.push_back("--version");
        return names;
    }

    // Only tokens starting with "--" get a tip, and only the part before any '=' is compared:
    // "--limt=5" is looked up as "--limt", which scores about 0.95 against "--limit" and so is
    // offered. Short options and bare words get the plain message.
    std::optional<ParseExit> unexpected_argument(std::string_view token) const {
        std::string message = "unexpected argument " + single_quoted(token) + " found";
        if (token.starts_with("--")) {
            const auto name = std::string(token.substr(0, token.find('=')));
            if (auto similar = closest_match(name, visible_long_names())) {
                message += "\n\n  tip: a similar argument exists: '" + *similar + "'";
            }
        }
        return error(std::move(message));
    }

    // The name runs from after "--" up to the first '='; for "--max=10", equals is 5, so the name
    // is substr(2, 3) = "max" and the inline value is "10". "--max=" gives an empty inline value,
    // which is later rejected as a missing value.
    std::optional<ParseExit> long_option(const std::string& token) {
        const auto equals = token.find('=');
        const std::string name =
            token.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        std::optional<std::string> inline_value;
        if (equals != std::string::npos) inline_value = token.substr(equals + 1);

        const Command& current = *levels_.back().command;
        // --help and --version are taken here only without '='; "--help=x" goes to find_long and,
        // unless the table declares such an option, becomes an unexpected argument. --version
        // answers only when the innermost command has a version string.
        if (name == "help" && !inline_value) return help(true);
        if (name == "version" && !inline_value && !current.version.empty()) return version();

        const auto [arg, owner] = find_long(name);
        if (arg == nullptr) return unexpected_argument(token);
        // The repeat check is made on the owning level, so a global given at its own level and
        // again below it is reported, as is a repeated alias of the same argument, since both
        // share one id.
        if (owner->matches->given(arg->id)) {
            return error("the argument '" + arg->display() + "' cannot be used multiple times");
        }
        if (arg->kind == Arg::Kind::Flag) {
            if (inline_value) {
                return error("unexpected value " + single_quoted(*inline_value) + " for '--" +
                             arg->long_name + "' found; no more were expected");
            }
            owner->matches->set_flag(arg->id);
            return std::nullopt;
        }
        std::string value;
        if (inline_value) {
            value = *inline_value;
        } else if (index_ + 1 < argv_.size() && !looks_like_option(argv_[index_ + 1])) {
            value = argv_[++index_];
        }
        // An explicit empty value ("--max=" or an empty next token) is treated the same as no
        // value.
        if (value.empty()) {
            return error("a value is required for '" + arg->display() + "' but none was supplied");
        }
        // Validated before being stored, and stored on the owning level marked as given.
        if (auto exit = check_value(*arg, value)) return exit;
        owner->matches->set_value(arg->id, std::move(value), true);
        return std::nullopt;
    }

    // The same test run uses to send a token to short_option.
    static bool looks_like_option(const std::string& token) {
        return token.size() > 1 && token.front() == '-';
    }

    // The table declares no short names; only -h and -V exist, and -V only when the innermost
    // command has a version. Every other short token, grouped ones such as "-hV" included, is an
    // unexpected argument.
    std::optional<ParseExit> short_option(const std::string& token) {
        if (token == "-h") return help(false);
        if (token == "-V" && !levels_.back().command->version.empty()) return version();
        return unexpected_argument(token);
    }

    // Uses the innermost command's own name and version, not bin_, and needs no usage rendering.
    ParseExit version() const {
        const Command& current = *levels_.back().command;
        return {ParseExit::Kind::Version, current.name + " " + current.version + "\n"};
    }

    // Checks run in a fixed order: UTF-8 first (skipped for Path values), then the possible-values
    // list, then the unsigned reading. A non-empty possible-values list returns either way, so an
    // Unsigned argument with such a list is never number-checked. Matching is exact byte equality;
    // the number is parsed only to validate, and Matches keeps the text.
    std::optional<ParseExit> check_value(const Arg& arg, const std::string& value) const {
        if (arg.value_kind != ValueKind::Path && !platform::is_valid_utf8(value)) {
            return error(std::string(kInvalidUtf8));
        }
        if (!arg.possible_values.empty()) {
            std::vector<std::string> names;
            for (const auto& accepted : arg.possible_values) {
                if (accepted.name == value) return std::nullopt;
                names.push_back(accepted.name);
            }
            std::string list;
            // Joins the accepted names with ", " in declaration order for the error message.
            for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
            std::string message = "invalid value " + single_quoted(value) + " for '" + arg.display() +
                                  "'\n  [possible values: " + list + "]";
            if (auto similar = closest_match(value, names)) {
                message += "\n\n  tip: a similar value exists: '" + *similar + "'";
            }
            return error(std::move(message));
        }
        if (arg.value_kind == ValueKind::Unsigned) {
            if (auto parsed = parse_unsigned(value); !parsed) {
                return error("invalid value " + single_quoted(value) + " for '" + arg.display() +
                             "': " + std::string(unsigned_error_text(parsed.error())));
            }
        }
        return std::nullopt;
    }

    // A command with subcommands takes no positionals: each bare word there must be "help" or a
    // subcommand name, and a match pushes a new level so that later options resolve against it.
    // Otherwise the token fills the first positional not yet taken: with positionals A then B, the
    // first bare word goes to A, the second to B, and a third is an unexpected argument.
    std::optional<ParseExit> bare(const std::string& token) {
        Level& level = levels_.back();
        const Command& current = *level.command;
        if (!current.subcommands.empty()) {
            if (token == "help") return help_command();
            const Command* sub = current.find_subcommand(token);
            if (sub == nullptr) return unrecognized_subcommand(current, token);
            Matches& sub_matches = level.matches->start_subcommand(sub->name);
            levels_.push_back({sub, &sub_matches});
            path_.push_back(sub);
            return std::nullopt;
        }
        std::size_t seen = 0;
        for (const auto& arg : current.args) {
            if (arg.kind != Arg::Kind::Positional) continue;
            // Skips the positionals already filled at this level, counting only positional args.
            if (seen++ < level.positionals_taken) continue;
            if (auto exit = check_value(arg, token)) return exit;
            level.matches->set_value(arg.id, token, true);
            ++level.positionals_taken;
            return std::nullopt;
        }
        return unexpected_argument(token);
    }

    // Hidden subcommands are left out of the tip candidates; "help" is always added last, so
    // "hlep" can be steered to it.
    ParseExit unrecognized_subcommand(const Command& current, const std::string& token) const {
        std::vector<std::string> names;
        for (const auto& sub : current.subcommands) {
            if (!sub.hidden) names.push_back(sub.name);
        }
        names.push_back("help");
        std::string message = "unrecognized subcommand " + single_quoted(token);
        if (auto similar = closest_match(token, names)) {
            message += "\n\n  tip: a similar subcommand exists: '" + *similar + "'";
        }
        return error(std::move(message));
    }

    /// `help [COMMAND]...`: the long help of the named command, the current one when none is named.
    ParseExit help_command() {
        // Built once and used only so that `help help` ends the path in an entry named "help" for
        // the help text.
        static const Command help_itself = [] {
            Command command;
            command.name = "help";
            command.about = std::string(kHelpCommandAbout);
            return command;
        }();
        // Consumes every remaining token and extends only path_, never levels_, so these words
        // create no matches. Tokens starting with '-' are taken as words here too. `help session
        // reap` renders reap's long help; a further word after a command without subcommands is an
        // error.
        for (++index_; index_ < argv_.size(); ++index_) {
            const std::string& word = argv_[index_];
            const Command& current = *path_.back();
            if (current.subcommands.empty()) {
                return error("unexpected argument " + single_quoted(word) + " found");
            }
            if (word == "help") {
                path_.push_back(&help_itself);
                return help(true);
            }
            const Command* sub = current.find_subcommand(word);
            if (sub == nullptr) return unrecognized_subcommand(current, word);
            path_.push_back(sub);
        }
        return help(true);
    }

    // Checks run in order: the help text for an empty level, then a missing subcommand, then
    // missing required arguments, and only when none applies are defaults filled. The
    // help_when_empty text is the short form but has kind Error, so it goes to standard error with
    // status 2.
    std::optional<ParseExit> finish() {
        const Level& last = levels_.back();
        if (last.command->help_when_empty && !last.had_tokens) {
            return ParseExit{ParseExit::Kind::Error, render_help(path_, bin_, false)};
        }
        // Each entered subcommand pushes a level, so an innermost level that still has subcommands
        // means none was chosen there.
        if (last.command->subcommand_required && !last.command->subcommands.empty()) {
            std::string list;
            for (const auto& sub : last.command->subcommands) {
                if (!sub.hidden) list += (list.empty() ? "" : ", ") + sub.name;
            }
            list += list.empty() ? "help" : ", help";
            return error("'" + bin_for_message() +
                         "' requires a subcommand but one was not provided\n  [subcommands: " + list + "]");
        }
        std::string missing;
        // Collects every missing required argument from all levels, root first, one per line, so a
        // single error names them all.
        for (const auto& level : levels_) {
            for (const auto& arg : level.command->args) {
                if (!arg.required || level.matches->given(arg.id)) continue;
                missing += "\n  " + arg.display();
            }
        }
        if (!missing.empty()) return error("the following required arguments were not provided:" + missing);
        // Defaults are stored without check_value and marked not given, so given() stays false for
        // them; a default therefore has to be text that passes its own kind's check.
        for (auto& level : levels_) {
            for (const auto& arg : level.command->args) {
                if (arg.default_value && !level.matches->given(arg.id)) {
                    level.matches->set_value(arg.id, *arg.default_value, false);
                }
            }
        }
        return std::nullopt;
    }

    // bin_ stands for the root, so only the names of later path entries are appended: after
    // entering "session", this gives "tool session".
    std::string bin_for_message() const {
        std::string name = bin_;
        for (std::size_t level = 1; level < path_.size(); ++level) name += " " + path_[level]->name;
        return name;
    }

    // A view of the caller's vector; parse and parse_or_exit keep that vector alive for the whole
    // run.
    std::span<const std::string> argv_;
    std::string bin_;
    Matches matches_;
    std::vector<Level> levels_;
    std::vector<const Command*> path_;
    std::size_t index_ = 0;
};

}  // namespace

std::expected<Matches, ParseExit> parse(const Command& root, std::span<const std::string> argv) {
    return Parser(root, argv).run();
}

// Copies the C strings into a vector so parse can take a span of strings. On any exit outcome the
// text is written as raw bytes to standard output (help, version) or standard error (errors),
// flushed, and the process ends with the outcome's status: 0 or 2.
Matches parse_or_exit(const Command& root, int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
    auto parsed = parse(root, arguments);
    if (parsed) return std::move(*parsed);
    std::FILE* stream = parsed.error().to_stderr() ? stderr : stdout;
    std::fwrite(parsed.error().text.data(), 1, parsed.error().text.size(), stream);
    std::fflush(stream);
    std::exit(parsed.error().status());
}

}  // namespace cw::args
