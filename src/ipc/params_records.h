#pragma once
// The parameter records of the request methods, plain values that own everything they hold. Field order
// is declaration order: the order of the JSON keys a client writes, of the array form, and of the
// missing-field checks. Defaults, caps and every check of meaning belong to the daemon's handlers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "core/rule.h"
#include "core/severity.h"
#include "ipc/params_tagged.h"

namespace cw::ipc {

/// Shared by `registry_list_active`, `runtime_state` and `probe_list`.
struct ListLimitParams {
    std::optional<std::uint64_t> limit;
    bool operator==(const ListLimitParams&) const = default;
};

// ---- buckets, events, probes, audit

struct BucketEventsSinceParams {
    core::BucketId bucket_id;
    std::uint64_t cursor = 0;
    std::optional<core::Severity> severity_min;
    std::optional<std::string> kind_filter;
    std::optional<std::uint64_t> limit;
    bool operator==(const BucketEventsSinceParams&) const = default;
};

struct BucketWaitParams {
    core::BucketId bucket_id;
    std::uint64_t cursor = 0;
    std::optional<core::Severity> severity_min;
    std::optional<std::string> kind_filter;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> timeout_ms;
    bool operator==(const BucketWaitParams&) const = default;
};

struct BucketSummaryParams {
    core::BucketId bucket_id;
    bool operator==(const BucketSummaryParams&) const = default;
};

struct EventContextParams {
    core::BucketId bucket_id;
    core::EventId event_id;
    std::optional<std::uint32_t> before;
    std::optional<std::uint32_t> after;
    std::optional<std::uint64_t> max_bytes;
    bool operator==(const EventContextParams&) const = default;
};

struct ProbeStatusParams {
    core::ProbeId probe_id;
    bool operator==(const ProbeStatusParams&) const = default;
};

struct AuditSinceParams {
    std::uint64_t cursor = 0;
    std::optional<std::string> action_filter;
    std::optional<std::string> decision_filter;
    std::optional<std::uint64_t> limit;
    bool operator==(const AuditSinceParams&) const = default;
};

// ---- commands and PTY

/// Environment variables for a job, in order; names and values are not looked into.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct CommandStartParams {
    std::optional<EnvironmentSpec> environment;
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
    EnvPairs env;
    std::optional<BucketConfig> bucket_config;
    std::vector<core::RuleDefinition> rules;
    std::optional<std::uint64_t> grace_ms;
    std::optional<std::string> tag;
    bool operator==(const CommandStartParams&) const = default;
};

struct CommandStatusParams {
    core::JobId job_id;
    bool operator==(const CommandStatusParams&) const = default;
};

struct CommandOutputTailParams {
    static constexpr std::uint32_t kDefaultMaxLines = 50;
    static constexpr std::uint32_t kDefaultMaxBytes = 65536;
    core::JobId job_id;
    std::uint32_t max_lines = kDefaultMaxLines;
    std::uint32_t max_bytes = kDefaultMaxBytes;
    bool operator==(const CommandOutputTailParams&) const = default;
};

struct PtyCommandStartParams {
    std::optional<EnvironmentSpec> environment;
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
    EnvPairs env;
    std::optional<BucketConfig> bucket_config;
    std::vector<core::RuleDefinition> rules;
    std::optional<std::uint16_t> rows;
    std::optional<std::uint16_t> cols;
    std::optional<std::string> tag;
    bool operator==(const PtyCommandStartParams&) const = default;
};

struct PtyCommandWriteStdinParams {
    core::JobId job_id;
    std::string bytes;
    bool operator==(const PtyCommandWriteStdinParams&) const = default;
};

struct PtyCommandStopParams {
    core::JobId job_id;
    bool operator==(const PtyCommandStopParams&) const = default;
};

// ---- registry

struct RegistrySearchParams {
    std::string query;
    std::optional<std::uint64_t> limit;
    bool operator==(const RegistrySearchParams&) const = default;
};

struct RegistryGetParams {
    std::string rule_id;
    std::optional<std::uint32_t> version;
    bool operator==(const RegistryGetParams&) const = default;
};

struct RegistryUpsertParams {
    core::RuleDefinition definition;
    bool operator==(const RegistryUpsertParams&) const = default;
};

/// One line to run a rule over, with the stream it is taken to come from.
struct RegistryTestSample {
    std::string text;
    std::optional<core::Stream> stream;
    bool operator==(const RegistryTestSample&) const = default;
};

struct RegistryTestParams {
    std::string rule_id;
    std::optional<std::uint32_t> version;
    std::vector<RegistryTestSample> samples;
    bool operator==(const RegistryTestParams&) const = default;
};

struct RegistryActivateParams {
    std::string rule_id;
    std::optional<std::uint32_t> version;
    std::optional<ActivationScope> scope;
    bool operator==(const RegistryActivateParams&) const = default;
};

struct RegistryImportPackParams {
    std::string pack;
    bool activate = false;
    std::optional<ActivationScope> scope;
    bool operator==(const RegistryImportPackParams&) const = default;
};

struct RegistryDeactivateParams {
    std::string rule_id;
    std::uint32_t version = 0;
    std::optional<ActivationScope> scope;
    bool operator==(const RegistryDeactivateParams&) const = default;
};

// ---- files

struct FileReadWindowParams {
    std::filesystem::path path;
    std::optional<std::uint64_t> start_line;
    std::optional<std::uint32_t> max_lines;
    std::optional<std::uint64_t> max_bytes;
    bool operator==(const FileReadWindowParams&) const = default;
};

struct FileSearchParams {
    std::filesystem::path path;
    std::string query;
    std::optional<bool> case_insensitive;
    std::optional<std::uint32_t> max_matches;
    std::optional<std::uint64_t> max_snippet_bytes;
    bool operator==(const FileSearchParams&) const = default;
};

struct FileWatchStartParams {
    std::filesystem::path path;
    std::optional<BucketConfig> bucket_config;
    std::vector<core::RuleDefinition> rules;
    std::optional<bool> follow_from_beginning;
    std::optional<std::string> tag;
    bool operator==(const FileWatchStartParams&) const = default;
};

/// A watch is named by the job id that `file_watch_start` returned.
struct FileWatchStopParams {
    core::JobId watch_id;
    bool operator==(const FileWatchStopParams&) const = default;
};

// ---- subscriptions

/// The standing filter of a subscription; `kind` present-but-empty differs from absent.
struct SubscriptionPredicate {
    std::optional<core::Severity> severity_min;
    std::optional<std::vector<std::string>> kind;
    SubscriptionSourceSel sources{SubscriptionSourceSel::All{}};
    std::optional<std::string> tag;
    bool operator==(const SubscriptionPredicate&) const = default;
};

struct SubscriptionOpenParams {
    SubscriptionPredicate predicate;
    bool operator==(const SubscriptionOpenParams&) const = default;
};

/// `sub_id` is carried as text; the handler reads it as a UUID.
struct SubscriptionPullParams {
    std::string sub_id;
    std::optional<std::uint64_t> max;
    std::optional<std::uint64_t> timeout_ms;
    bool operator==(const SubscriptionPullParams&) const = default;
};

struct SubscriptionListParams {
    std::optional<std::uint64_t> limit;
    bool operator==(const SubscriptionListParams&) const = default;
};

struct SubscriptionCloseParams {
    std::string sub_id;
    bool operator==(const SubscriptionCloseParams&) const = default;
};

struct SubscriptionSeekParams {
    std::string sub_id;
    core::BucketId bucket_id;
    std::uint64_t seq = 0;
    bool operator==(const SubscriptionSeekParams&) const = default;
};

}  // namespace cw::ipc
