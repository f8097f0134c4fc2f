/*
 * Describes the admin CLI's commands, options and defaults as a Command table and turns parsed
 * matches into a typed CliCommand record. build_table creates the tree, cli_command_table keeps
 * one copy in a function-local static, and parse_cli runs the generic parser against it and hands
 * the Matches to to_command, which picks a record by subcommand word and reads values by the ids
 * build_table gave. When the matches cannot form a record, record_failure renders the message as a
 * usage error, so callers see it like any other parse error.
 */
#include "cli/command_line.h"

#include <array>
#include <utility>

#include "args/help.h"

namespace cw::cli {

namespace {

using args::Arg;
using args::Command;
using args::ValueKind;

constexpr std::string_view kStreamAbout =
    "Stream matched events for an open subscription as NDJSON (one JSON object per event) to stdout, for a "
    "harness `Monitor`. Loops `subscription_pull` (reconnect-per-pull); exits 0 on close or when `--max` "
    "events are emitted, NON-ZERO on an unknown sub_id or daemon shutdown so the `Monitor` terminates "
    "instead "
    "of silently idling";
constexpr std::string_view kPullAbout =
    "One-shot pull of pending events for an open subscription as NDJSON (one JSON object per event) to "
    "stdout, then EXIT IMMEDIATELY. Issues a SINGLE `subscription_pull` with a SMALL default timeout (a hook "
    "wants a quick snapshot, not a blocking wait): exit 0 even on an empty pull (never loops), NON-ZERO on "
    "an "
    "unknown sub_id or an unavailable daemon. This is the verb a Stop-hook keep-alive must use; "
    "`subscription-stream` is the looping variant for a long-lived harness `Monitor`";
constexpr std::string_view kReapAbout =
    "Reap sessions (graceful Shutdown-IPC; identity-gated force fallback)";
constexpr std::string_view kReapLongAbout =
    "Reap sessions (graceful Shutdown-IPC; identity-gated force fallback).\n\n"
    "One mode at a time: a token positional reaps one session; `--all` reaps every session under the base "
    "state-dir; `--idle` selects ALIVE sessions whose `idle_secs` is at least `--idle-secs` (default 1800).";
constexpr std::string_view kSubIdHelp = "Opaque sub_id from `subscription_open`";

// A command with no arguments; callers add args or subcommands to the returned value.
Command leaf(std::string_view name, std::string_view about) {
    Command command;
    command.name = std::string(name);
    command.about = std::string(about);
    return command;
}

// A command that only holds subcommands. Because finish checks help_when_empty first, `tool rules`
// alone prints the short help to standard error with status 2 rather than the missing-subcommand
// message.
Command group(std::string_view name, std::string_view about) {
    Command command = leaf(name, about);
    command.subcommand_required = true;
    command.help_when_empty = true;
    return command;
}

// Kind Unsigned makes the parser reject text parse_unsigned refuses, which lets to_command read
// the value with unsigned_value.
Arg unsigned_option(std::string id, std::string long_name, std::string value_name, std::string help) {
    return Arg::option(std::move(id), std::move(long_name), std::move(value_name), std::move(help))
        .kind_of_value(ValueKind::Unsigned);
}

// The ids set here ("rule_id", "sub_id", "limit", "idle_secs", ...) are the ones to_command reads
// back, so renaming one means renaming both.
Command build_table() {
    Command root;
    root.name = std::string(kProgram);
    root.version = std::string(kVersion);
    root.about = "Cinderwick admin CLI";
    root.long_about =
        "Operator entry point for the Cinderwick daemon. Inspects status, lists buckets, jobs, probes, audit "
        "records, and policy. NEVER bypasses the policy engine.";
    root.subcommand_required = true;
    root.help_when_empty = true;

    root.add(leaf("status", "Print high-level daemon status"));
    root.add(leaf("doctor", "Run the doctor (environment + safety checks)"));

    Command rules = group("rules", "Rule registry inspection");
    rules.add(leaf("list", "List rules in the registry"));
    // Required, so a missing id is reported by the parser before to_command runs.
    rules.add(leaf("show", "Show one rule by id").add(Arg::positional("rule_id", "RULE_ID").is_required()));
    root.add(std::move(rules));

    Command buckets = group("buckets", "Bucket inspection");
    buckets.add(leaf("list", "List buckets"));
    buckets.add(leaf("show", "Show a bucket summary by id")
                    .add(Arg::positional("bucket_id", "BUCKET_ID").is_required()));
    root.add(std::move(buckets));

    root.add(leaf("jobs", "Job inspection"));
    root.add(leaf("probes", "Probe inspection"));

    Command stream = leaf("subscription-stream", kStreamAbout);
    stream.add(Arg::positional("sub_id", "SUB_ID", std::string(kSubIdHelp)).is_required());
    // No default: unsigned_value gives none unless --max was given, and the record carries that
    // empty value.
    stream.add(unsigned_option("max", "max", "MAX",
                               "Stop after emitting this many events (default: stream until close)"));
    root.add(std::move(stream));

    Command pull = leaf("subscription-pull", kPullAbout);
    pull.add(Arg::positional("sub_id", "SUB_ID", std::string(kSubIdHelp)).is_required());
    pull.add(unsigned_option("max", "max", "MAX",
                             "Cap on events returned by this single pull (clamped server-side)"));
    pull.add(
        unsigned_option("timeout_ms", "timeout-ms", "TIMEOUT_MS",
                        "Blocking timeout for this single pull, in milliseconds. Default is a SMALL snapshot "
                        "wait; clamped server-side to `[1, MAX_PULL_TIMEOUT_MS]`"));
    root.add(std::move(pull));

    root.add(leaf("policy", "Policy inspection"));
    // The default makes "limit" always present after a successful parse, so to_command's number
    // lookup on it does not fail.
    root.add(leaf("audit", "Audit log inspection")
                 .add(unsigned_option("limit", "limit", "LIMIT", "Limit on records to display")
                          .default_to(default_audit_limit())));

    Command session = group("session", "Per-harness session management (list / reap)");
    session.add(leaf("list", "List sessions (default + seeded) with liveness + idle"));
    Command reap = leaf("reap", kReapAbout);
    reap.long_about = std::string(kReapLongAbout);
    // Not required, so reap.value("token") can be none in the record.
    reap.add(Arg::positional("token", "TOKEN",
                             "Session token to reap (mutually exclusive with `--all` / `--idle`)"));
    reap.add(Arg::flag("all", "all", "Reap every session (default + every seeded)"));
    reap.add(Arg::flag("idle", "idle", "Reap sessions idle ≥ `--idle-secs`"));
    // The default is stored even without --idle, so the record always carries an idle threshold.
    reap.add(unsigned_option("idle_secs", "idle-secs", "IDLE_SECS",
                             "Idle threshold in seconds (only honored with `--idle`)")
                 .default_to(default_idle_secs()));
    session.add(std::move(reap));
    root.add(std::move(session));

    Command update_locks =
        leaf("update-locks",
             "Hidden npm-update preflight: stop CW binaries loaded from anywhere under the npm "
             "package scope dir (typically the parent `node_modules`)");
    // Hidden subcommands are left out of the parser's subcommand tips and of its
    // missing-subcommand list.
    update_locks.hidden = true;
    // Kind Path skips the UTF-8 check. The alias lets --bin-dir resolve to the same id, so giving
    // both --scope-dir and --bin-dir is reported as a repeated argument.
    update_locks.add(
        Arg::option("scope_dir", "scope-dir", "SCOPE_DIR",
                    "Scope directory under which owned binaries are eligible for stop. Accepts the "
                    "legacy `--bin-dir` alias from older JS shims")
            .kind_of_value(ValueKind::Path)
            .is_required()
            .alias("bin-dir"));
    root.add(std::move(update_locks));
    return root;
}

/// A record that cannot be built from matches: a usage error against a fresh tree.
args::ParseExit record_failure(std::span<const std::string> argv, std::string_view message) {
    // The path holds only the root, so the usage line is the top-level one however deep the
    // matched subcommand was. The program name is the part of argv[0] after its last '/', or
    // kProgram when argv is empty.
    const Command fresh = build_table();
    const std::array<const Command*, 1> path{&fresh};
    std::string bin = argv.empty() ? std::string(kProgram) : argv.front();
    if (auto slash = bin.rfind('/'); slash != std::string::npos) bin.erase(0, slash + 1);
    return {args::ParseExit::Kind::Error, args::render_error(path, bin, message)};
}

constexpr std::string_view kNoSubcommand = "a subcommand is required but one was not provided";
constexpr std::string_view kMissingArgument = "the following required argument was not provided: ";

/// The matches as a record; the failure is the message of the usage error.
std::expected<CliCommand, std::string> to_command(const args::Matches& matches) {
    // A top-level subcommand is required here because each record is chosen by that word.
    const args::Matches* sub = matches.subcommand();
    if (sub == nullptr) return std::unexpected(std::string(kNoSubcommand));
    const std::string_view word = matches.subcommand_name();
    // Both helpers name the missing id in the message, e.g. "...was not provided: rule_id".
    auto text = [&](const args::Matches& level,
                    std::string_view id) -> std::expected<std::string, std::string> {
        if (auto value = level.value(id)) return *value;
        return std::unexpected(std::string(kMissingArgument) + std::string(id));
    };
    auto number = [&](const args::Matches& level,
                      std::string_view id) -> std::expected<std::uint64_t, std::string> {
        if (auto value = level.unsigned_value(id)) return *value;
        return std::unexpected(std::string(kMissingArgument) + std::string(id));
    };
    // For two-level commands: 0 when the nested word is first, 1 when it is second;
    // subcommand_name is empty when nothing was chosen, which the null check reports first.
    auto nested = [&](std::string_view first, std::string_view second) -> std::expected<int, std::string> {
        const std::string_view name = sub->subcommand_name();
        if (sub->subcommand() == nullptr) return std::unexpected(std::string(kNoSubcommand));
        if (name == first) return 0;
        if (name == second) return 1;
        return std::unexpected("unrecognized subcommand '" + std::string(name) + "'");
    };

    if (word == "status") return StatusCommand{};
    if (word == "doctor") return DoctorCommand{};
    if (word == "jobs") return JobsCommand{};
    if (word == "probes") return ProbesCommand{};
    if (word == "policy") return PolicyCommand{};
    if (word == "rules") {
        auto which = nested("list", "show");
        if (!which) return std::unexpected(which.error());
        if (*which == 0) return RulesCommand{RulesList{}};
        auto id = text(*sub->subcommand(), "rule_id");
        if (!id) return std::unexpected(id.error());
        return RulesCommand{RulesShow{std::move(*id)}};
    }
    if (word == "buckets") {
        auto which = nested("list", "show");
        if (!which) return std::unexpected(which.error());
        if (*which == 0) return BucketsCommand{BucketsList{}};
        auto id = text(*sub->subcommand(), "bucket_id");
        if (!id) return std::unexpected(id.error());
        return BucketsCommand{BucketsShow{std::move(*id)}};
    }
    // Both verbs share the required sub_id; their numeric options stay optional in the record.
    if (word == "subscription-stream" || word == "subscription-pull") {
        auto id = text(*sub, "sub_id");
        if (!id) return std::unexpected(id.error());
        if (word == "subscription-stream")
            return SubscriptionStream{std::move(*id), sub->unsigned_value("max")};
        return SubscriptionPull{std::move(*id), sub->unsigned_value("max"),
                                sub->unsigned_value("timeout_ms")};
    }
    if (word == "audit") {
        auto limit = number(*sub, "limit");
        if (!limit) return std::unexpected(limit.error());
        return AuditCommand{*limit};
    }
    if (word == "session") {
        auto which = nested("list", "reap");
        if (!which) return std::unexpected(which.error());
        if (*which == 0) return SessionCommand{SessionList{}};
        // idle_secs has a default, so its lookup succeeds after a successful parse; token and the
        // two flags are read as given.
        const args::Matches& reap = *sub->subcommand();
        auto idle_secs = number(reap, "idle_secs");
        if (!idle_secs) return std::unexpected(idle_secs.error());
        return SessionCommand{
            SessionReap{reap.value("token"), reap.flag("all"), reap.flag("idle"), *idle_secs}};
    }
    if (word == "update-locks") {
        auto scope = text(*sub, "scope_dir");
        if (!scope) return std::unexpected(scope.error());
        return UpdateLocks{std::move(*scope)};
    }
    // Any word without a branch above, such as a subcommand added to the table but not handled
    // here, ends as this error.
    return std::unexpected("unrecognized subcommand '" + std::string(word) + "'");
}

}  // namespace

// Kept as text because defaults are stored as argument values; finish stores them without
// checking, so each must stay a valid unsigned number.
const std::string& default_audit_limit() {
    static const std::string text = "50";
    return text;
}

const std::string& default_idle_secs() {
    static const std::string text = "1800";
    return text;
}

// Built on the first call and reused afterwards; C++ initialises a function-local static once,
// even with concurrent first callers.
const args::Command& cli_command_table() {
    static const args::Command table = build_table();
    return table;
}

// Parser outcomes (help, version, errors) pass through unchanged; only failures to build a record
// are wrapped by record_failure.
std::expected<Cli, args::ParseExit> parse_cli(std::span<const std::string> argv) {
    auto matches = args::parse(cli_command_table(), argv);
    if (!matches) return std::unexpected(std::move(matches.error()));
    auto command = to_command(*matches);
    if (!command) return std::unexpected(record_failure(argv, command.error()));
    return Cli{std::move(*command)};
}

}  // namespace cw::cli
