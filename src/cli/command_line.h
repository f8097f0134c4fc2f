#pragma once

// The command line of `cinderwick`: one command word per operation, parsed by the shared parser
// into a `Cli` record that the dispatcher runs.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "args/command.h"
#include "args/parser.h"
#include "supervisor/version.h"

namespace cw::cli {

inline constexpr std::string_view kProgram = "cinderwick";
inline constexpr std::string_view kVersion = supervisor::kBuildVersion;

struct StatusCommand {
    friend bool operator==(const StatusCommand&, const StatusCommand&) = default;
};
struct DoctorCommand {
    friend bool operator==(const DoctorCommand&, const DoctorCommand&) = default;
};

struct RulesList {
    friend bool operator==(const RulesList&, const RulesList&) = default;
};
struct RulesShow {
    std::string rule_id;
    friend bool operator==(const RulesShow&, const RulesShow&) = default;
};
using RulesCommand = std::variant<RulesList, RulesShow>;

struct BucketsList {
    friend bool operator==(const BucketsList&, const BucketsList&) = default;
};
struct BucketsShow {
    std::string bucket_id;
    friend bool operator==(const BucketsShow&, const BucketsShow&) = default;
};
using BucketsCommand = std::variant<BucketsList, BucketsShow>;

struct JobsCommand {
    friend bool operator==(const JobsCommand&, const JobsCommand&) = default;
};
struct ProbesCommand {
    friend bool operator==(const ProbesCommand&, const ProbesCommand&) = default;
};
struct SubscriptionStream {
    std::string sub_id;
    std::optional<std::uint64_t> max;
    friend bool operator==(const SubscriptionStream&, const SubscriptionStream&) = default;
};
struct SubscriptionPull {
    std::string sub_id;
    std::optional<std::uint64_t> max;
    std::optional<std::uint64_t> timeout_ms;
    friend bool operator==(const SubscriptionPull&, const SubscriptionPull&) = default;
};
struct PolicyCommand {
    friend bool operator==(const PolicyCommand&, const PolicyCommand&) = default;
};
struct AuditCommand {
    std::uint64_t limit = 50;
    friend bool operator==(const AuditCommand&, const AuditCommand&) = default;
};

struct SessionList {
    friend bool operator==(const SessionList&, const SessionList&) = default;
};
struct SessionReap {
    std::optional<std::string> token;
    bool all = false;
    bool idle = false;
    std::uint64_t idle_secs = 1800;
    friend bool operator==(const SessionReap&, const SessionReap&) = default;
};
using SessionCommand = std::variant<SessionList, SessionReap>;

struct UpdateLocks {
    std::string scope_dir;  ///< path bytes as given
    friend bool operator==(const UpdateLocks&, const UpdateLocks&) = default;
};

/// The commands in the order the help lists them.
using CliCommand = std::variant<StatusCommand, DoctorCommand, RulesCommand, BucketsCommand, JobsCommand,
                                ProbesCommand, SubscriptionStream, SubscriptionPull, PolicyCommand,
                                AuditCommand, SessionCommand, UpdateLocks>;

struct Cli {
    CliCommand command;
    friend bool operator==(const Cli&, const Cli&) = default;
};

/// The option defaults as texts, so the help shows them and a defaulted value is parsed like a typed one.
const std::string& default_audit_limit();
const std::string& default_idle_secs();

/// The declaration table of the client's command line, built once.
const args::Command& cli_command_table();

/// Parses `argv` (program path first): the record, or the help, version or usage-error outcome.
std::expected<Cli, args::ParseExit> parse_cli(std::span<const std::string> argv);

}  // namespace cw::cli
