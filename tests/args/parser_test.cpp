/*
 * Checks the argument parser against one sample command tree. A table maps each command line
 * either to a flat description of its matches or to the exit status of a help, version or usage
 * outcome. Further tests pin exact help and error texts, defaulted versus given values, path
 * values that keep their bytes, hidden commands and aliases, and the similarity suggestions.
 * run_parse puts a program path in front as argv[0] before each parse, and describe walks nested
 * subcommands by recursion.
 */
#include "args/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "args/suggest.h"

namespace cw::args {
namespace {

// A small program that has every shape the three programs use: global options, a subcommand with a
// closed value set and a defaulted number, positionals, a group that needs a subcommand, a hidden
// command with a required aliased option.
Command sample() {
    Command root;
    root.name = "tool";
    root.version = "1.2.3";
    root.about = "Sample tool";
    root.long_about = "Sample tool.\nSecond line.";
    // With help_when_empty and subcommand_required, an empty command line yields the short help as
    // a usage error (exit 2), while "--config c" alone gets the missing-subcommand error.
    root.help_when_empty = true;
    root.subcommand_required = true;
    // A global option is accepted before or after the subcommand, but giving it at both levels is
    // a usage error. An empty value is also refused.
    root.add(Arg::option("config", "config", "CONFIG").kind_of_value(ValueKind::Path).is_global());

    Command run;
    run.name = "run";
    run.about = "Run it";
    // The value set is closed and matched exactly: "FAST-LANE" is refused, and a near miss such as
    // "fast-lan" gets a tip naming "fast-lane".
    run.add(Arg::option("mode", "mode", "MODE", "How to run")
                .values({{"fast-lane", "Go fast"}, {"slow-lane", "Go slow"}}));
    // The default "5" shows up as the value even when the option is absent, yet given() stays
    // false. A leading "+" is accepted and kept verbatim ("+0"), while "-1" and "abc" are refused.
    run.add(Arg::option("count", "count", "COUNT", "How many")
                .kind_of_value(ValueKind::Unsigned)
                .default_to("5"));
    // A flag takes no value: "--force=yes" and a repeated "--force" are both usage errors.
    run.add(Arg::flag("force", "force", "Do it anyway"));
    root.add(run);

    Command show;
    show.name = "show";
    show.about = "Show one";
    // One required positional and one optional positional. A third word is an error, and "--" lets
    // "-a" be taken as the ID rather than as an option.
    show.add(Arg::positional("id", "ID").is_required());
    show.add(Arg::positional("extra", "EXTRA", "More"));
    root.add(show);

    Command group;
    group.name = "group";
    group.about = "A group";
    group.help_when_empty = true;
    group.subcommand_required = true;
    Command list;
    list.name = "list";
    list.about = "List them";
    group.add(list);
    root.add(group);

    Command secret;
    secret.name = "secret";
    secret.about = "Hidden one";
    secret.hidden = true;
    // The option's id is "dir", its long name is scope-dir and bin-dir is an alias. Either
    // spelling fills "dir", but only scope-dir appears in help, and the command itself is left out
    // of the root help.
    secret.add(Arg::option("dir", "scope-dir", "SCOPE_DIR")
                   .kind_of_value(ValueKind::Path)
                   .is_required()
                   .alias("bin-dir"));
    root.add(secret);
    return root;
}

std::expected<Matches, ParseExit> run_parse(std::vector<std::string> argv) {
    // The parser skips argv[0]; usage and version texts use root.name ("tool"), not this path.
    argv.insert(argv.begin(), "/usr/bin/tool");
    return parse(sample(), argv);
}

/// A flat text of what a parse yielded, so a table can state it in one line.
std::string describe(const Matches& m) {
    std::string out = m.command_name();
    // Only these ids are probed. For example {"run"} gives "tool" then " > run count=5", the
    // default included.
    for (const char* id : {"config", "mode", "count", "id", "extra", "dir"}) {
        if (auto v = m.value(id)) out += std::string(" ") + id + "=" + *v;
    }
    if (m.flag("force")) out += " force";
    // Each nested level adds " > " and its own description, so "group list" reads "tool > group >
    // list".
    if (m.subcommand()) out += " > " + describe(*m.subcommand());
    return out;
}

struct ParseCase {
    std::vector<std::string> argv;
    std::string expected;  // describe() of the matches, or "exit N" for an outcome
};

TEST(Parse, TableOfCommandLines) {
    const ParseCase cases[] = {
        {{"run"}, "tool > run count=5"},
        {{"--config", "c.toml", "run"}, "tool config=c.toml > run count=5"},
        {{"run", "--config", "c.toml"}, "tool config=c.toml > run count=5"},
        {{"run", "--config=c.toml", "--mode=fast-lane"}, "tool config=c.toml > run mode=fast-lane count=5"},
        {{"run", "--count", "+0", "--force"}, "tool > run count=+0 force"},
        {{"show", "a"}, "tool > show id=a"},
        {{"show", "a", "b"}, "tool > show id=a extra=b"},
        {{"show", "--", "-a"}, "tool > show id=-a"},
        {{"group", "list"}, "tool > group > list"},
        {{"secret", "--scope-dir", "/x"}, "tool > secret dir=/x"},
        {{"secret", "--bin-dir=/x"}, "tool > secret dir=/x"},
        // Help and version.
        {{"-h"}, "exit 0"},
        {{"--help"}, "exit 0"},
        {{"run", "-h"}, "exit 0"},
        {{"help"}, "exit 0"},
        {{"help", "group", "list"}, "exit 0"},
        {{"-V"}, "exit 0"},
        {{"--version"}, "exit 0"},
        // Usage errors.
        {{}, "exit 2"},
        {{"--config", "c"}, "exit 2"},
        {{"--mode", "fast-lane", "run"}, "exit 2"},
        {{"run", "--version"}, "exit 2"},
        {{"run", "-V"}, "exit 2"},
        {{"run", "--mode", "FAST-LANE"}, "exit 2"},
        {{"run", "--mode"}, "exit 2"},
        {{"run", "--mode="}, "exit 2"},
        {{"run", "--count", "-1"}, "exit 2"},
        {{"run", "--count", "abc"}, "exit 2"},
        {{"run", "--force=yes"}, "exit 2"},
        {{"run", "--force", "--force"}, "exit 2"},
        {{"--config", "a", "run", "--config", "b"}, "exit 2"},
        {{"run", "--config", ""}, "exit 2"},
        {{"run", "extra"}, "exit 2"},
        {{"run", "-x"}, "exit 2"},
        {{"nope"}, "exit 2"},
        {{"show"}, "exit 2"},
        {{"show", "a", "b", "c"}, "exit 2"},
        {{"group"}, "exit 2"},
        {{"secret"}, "exit 2"},
        {{"help", "nope"}, "exit 2"},
        {{"show", "\xff"}, "exit 2"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.argv) joined += a + " ";
        const auto parsed = run_parse(c.argv);
        const std::string got =
            parsed ? describe(*parsed) : "exit " + std::to_string(parsed.error().status());
        EXPECT_EQ(got, c.expected) << joined;
        if (!parsed) {
            // Help and version text is flagged for standard output; only usage errors (status 2)
            // are flagged for standard error.
            EXPECT_EQ(parsed.error().to_stderr(), parsed.error().status() == 2) << joined;
        }
    }
}

TEST(Parse, DefaultIsNotGivenButGivenValueIs) {
    const auto defaulted = run_parse({"run"});
    ASSERT_TRUE(defaulted.has_value());
    // given() tells a typed value from a default, while unsigned_value returns the default 5 all
    // the same.
    EXPECT_FALSE(defaulted->subcommand()->given("count"));
    EXPECT_EQ(defaulted->subcommand()->unsigned_value("count"), 5u);
    // The largest 64-bit value is accepted; one more fails with the overflow text checked in
    // ExactTexts.
    const auto typed = run_parse({"run", "--count", "18446744073709551615"});
    ASSERT_TRUE(typed.has_value());
    EXPECT_TRUE(typed->subcommand()->given("count"));
    EXPECT_EQ(typed->subcommand()->unsigned_value("count"), 18446744073709551615ull);
}

TEST(Parse, PathValuesKeepNonUtf8Bytes) {
    // A Path value keeps its raw non-UTF-8 byte, whereas the same byte in the plain "show"
    // positional is refused as invalid UTF-8.
    const auto parsed = run_parse({"--config", "dir\xff/c.toml", "run"});
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->value("config"), "dir\xff/c.toml");
}

std::string output_of(std::vector<std::string> argv) {
    const auto parsed = run_parse(std::move(argv));
    // A successful parse gives "(matched)", so a test that expects output text fails visibly
    // instead of comparing against nothing.
    return parsed ? std::string("(matched)") : parsed.error().text;
}

TEST(Parse, ExactTexts) {
    EXPECT_EQ(output_of({"--version"}), "tool 1.2.3\n");
    // The short help aligns descriptions in one column. --config has no help text, so its line
    // ends after the value name, and the generated help subcommand is listed last.
    EXPECT_EQ(output_of({"-h"}),
              "Sample tool\n"
              "\n"
              "Usage: tool [OPTIONS] <COMMAND>\n"
              "\n"
              "Commands:\n"
              "  run    Run it\n"
              "  show   Show one\n"
              "  group  A group\n"
              "  help   Print this message or the help of the given subcommand(s)\n"
              "\n"
              "Options:\n"
              "      --config <CONFIG>\n"
              "  -h, --help             Print help (see more with '--help')\n"
              "  -V, --version          Print version\n");
    // --help starts with long_about instead of about.
    EXPECT_TRUE(
        output_of({"--help"}).starts_with("Sample tool.\nSecond line.\n\nUsage: tool [OPTIONS] <COMMAND>\n"));
    // With no argument at all the short help is the error.
    EXPECT_EQ(output_of({}), output_of({"-h"}));
    // The subcommand lists its own options first, then the global --config, then -h. It has no -V
    // line, which matches "run --version" being a usage error.
    EXPECT_EQ(output_of({"run", "-h"}),
              "Run it\n"
              "\n"
              "Usage: tool run [OPTIONS]\n"
              "\n"
              "Options:\n"
              "      --mode <MODE>      How to run [possible values: fast-lane, slow-lane]\n"
              "      --count <COUNT>    How many [default: 5]\n"
              "      --force            Do it anyway\n"
              "      --config <CONFIG>\n"
              "  -h, --help             Print help (see more with '--help')\n");
    // In the long form, each description goes on its own indented line and possible values are
    // listed one per line with their descriptions.
    EXPECT_EQ(output_of({"run", "--help"}),
              "Run it\n"
              "\n"
              "Usage: tool run [OPTIONS]\n"
              "\n"
              "Options:\n"
              "      --mode <MODE>\n"
              "          How to run\n"
              "\n"
              "          Possible values:\n"
              "          - fast-lane: Go fast\n"
              "          - slow-lane: Go slow\n"
              "\n"
              "      --count <COUNT>\n"
              "          How many [default: 5]\n"
              "\n"
              "      --force\n"
              "          Do it anyway\n"
              "\n"
              "      --config <CONFIG>\n"
              "  -h, --help\n"
              "          Print help (see a summary with '-h')\n");
    EXPECT_EQ(output_of({"run", "--mode", "fast-lan"}),
              "error: invalid value 'fast-lan' for '--mode <MODE>'\n"
              "  [possible values: fast-lane, slow-lane]\n"
              "\n"
              "  tip: a similar value exists: 'fast-lane'\n"
              "\n"
              "Usage: tool run [OPTIONS]\n"
              "\n"
              "For more information, try '--help'.\n");
    // Overflow uses the same reason text that unsigned_error_text gives for a value too large.
    EXPECT_EQ(output_of({"run", "--count", "18446744073709551616"}),
              "error: invalid value '18446744073709551616' for '--count <COUNT>': number too large to fit in "
              "target type\n"
              "\n"
              "Usage: tool run [OPTIONS]\n"
              "\n"
              "For more information, try '--help'.\n");
    // Only the start of each text is compared, so the usage and footer lines that follow are not
    // pinned here.
    const std::pair<std::vector<std::string>, std::string> prefixes[] = {
        {{"shwo"},
         "error: unrecognized subcommand 'shwo'\n\n  tip: a similar subcommand exists: 'show'\n\nUsage"},
        {{"--config", "c"},
         "error: 'tool' requires a subcommand but one was not provided\n  [subcommands: run, show, group, "
         "help]\n"},
        {{"show"}, "error: the following required arguments were not provided:\n  <ID>\n\nUsage: tool show"},
        {{"run", "--forse"},
         "error: unexpected argument '--forse' found\n\n  tip: a similar argument exists: '--force'\n"},
        {{"run", "--force=yes"},
         "error: unexpected value 'yes' for '--force' found; no more were expected\n"},
        {{"run", "--mode"}, "error: a value is required for '--mode <MODE>' but none was supplied\n"},
        {{"show", "\xff"}, "error: invalid UTF-8 was detected in one or more arguments\n"},
    };
    for (const auto& [argv, prefix] : prefixes) {
        const std::string text = output_of(argv);
        EXPECT_TRUE(text.starts_with(prefix)) << text;
    }
}

TEST(Parse, HiddenCommandsAndAliasesStayOutOfHelp) {
    const std::string help = output_of({"--help"});
    // The hidden command is absent even from the long help.
    EXPECT_EQ(help.find("secret"), std::string::npos);
    const std::string secret_help = output_of({"secret", "-h"});
    // Help for the hidden command is still available; the required option shows in its usage line
    // under its long name.
    EXPECT_NE(secret_help.find("Usage: tool secret [OPTIONS] --scope-dir <SCOPE_DIR>"), std::string::npos);
    EXPECT_EQ(secret_help.find("bin-dir"), std::string::npos);
}

TEST(Suggest, ClosestCandidateAboveThreshold) {
    const std::vector<std::string> words{"ipc-server", "foreground-idle"};
    // The upper-case spelling gets no match, while a dropped letter or a prefix of a candidate is
    // close enough to suggest it.
    EXPECT_EQ(closest_match("IPC-SERVER", words), std::nullopt);
    EXPECT_EQ(closest_match("ipc-servr", words), "ipc-server");
    EXPECT_EQ(closest_match("foreground", words), "foreground-idle");
    EXPECT_EQ(closest_match("self-check", words), std::nullopt);
    // Identical strings score 1.0 and strings with no common character score 0.0.
    EXPECT_DOUBLE_EQ(jaro_similarity("abc", "abc"), 1.0);
    EXPECT_DOUBLE_EQ(jaro_similarity("abc", "xyz"), 0.0);
}

}  // namespace
}  // namespace cw::args
