/*
 * Each request method's parameters are a plain struct with defaulted equality. Each struct has a
 * json_record overload below that names it and lists its members as JSON fields. The overloads are
 * picked by a same_as constraint on a type_identity tag, so exactly one matches each record and
 * none needs a value. Field codecs change how a member is handled where the plain one will not do:
 * usize for some counts and byte caps, path_codec for paths, and defaulted with omit_when_default
 * for lists that may be left out. The wire tables in params_tables.h describe the same records
 * again, in the same member order.
 */
#pragma once
// The parameter records of the request methods, plain values that own everything they hold, and their
// JSON declarations. Field order is declaration order: the order of the JSON keys a client writes, of the
// array form, and of the missing-field checks. Defaults, caps and every check of meaning belong to the
// daemon's handlers.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/event_json.h"
#include "core/ids.h"
#include "core/rule.h"
#include "core/rule_json.h"
#include "core/severity.h"
#include "ipc/codecs.h"
#include "ipc/params_tagged.h"
#include "json/codec.h"
#include "json/record.h"

namespace cw::ipc {

/// Shared by `registry_list_active`, `runtime_state` and `probe_list`.
struct ListLimitParams {
    // This member gets the usize codec in its declaration, as every uint64 limit, max and byte-cap
    // member in this file does; cursor, seq, start_line and timeout members use the plain codec.
    std::optional<std::uint64_t> limit;
    // Defaulted equality compares the members in declaration order, so every member type must
    // itself have ==; a new member without one stops this record compiling.
    bool operator==(const ListLimitParams&) const = default;
};

// ---- buckets, events, probes, audit

struct BucketEventsSinceParams {
    core::BucketId bucket_id;
    // The 0 initializer only serves records built in code: neither declaration marks cursor
    // defaulted, so a request without it fails the missing-field check rather than reading as 0.
    std::uint64_t cursor = 0;
    // Read through SeverityKind, which refuses a word outside the severity names; only the Stream
    // fields map unknown words to the last name.
    std::optional<core::Severity> severity_min;
    std::optional<std::string> kind_filter;
    std::optional<std::uint64_t> limit;
    bool operator==(const BucketEventsSinceParams&) const = default;
};

// Same members as BucketEventsSinceParams in the same order, with timeout_ms appended; both
// declarations list the keys in this order too, so the array forms of the two differ only by a
// last element.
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
    // before and after are uint32 to match their U32 wire kinds, while max_bytes is uint64 with
    // the usize codec; changing a width here means changing the wire table too.
    std::optional<std::uint32_t> before;
    std::optional<std::uint32_t> after;
    std::optional<std::uint64_t> max_bytes;
    bool operator==(const EventContextParams&) const = default;
};

struct ProbeStatusParams {
    core::ProbeId probe_id;
    bool operator==(const ProbeStatusParams&) const = default;
};

// Unlike the bucket records there is no id; cursor is still required on the wire despite its 0
// initializer.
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

// environment comes first in both declarations, so it is the first element of the array form,
// ahead of argv.
struct CommandStartParams {
    std::optional<EnvironmentSpec> environment;
    std::vector<std::string> argv;
    // cwd goes through path_codec here and PathKind in the wire table.
    std::optional<std::filesystem::path> cwd;
    // In this record env and rules alone are defaulted with omit_when_default (Emit::if_nonempty
    // on the wire): a missing key gives an empty vector and an empty vector is left out when
    // written, so an empty list and an absent key give back equal records.
    EnvPairs env;
    std::optional<BucketConfig> bucket_config;
    std::vector<core::RuleDefinition> rules;
    // grace_ms exists only on the plain command; the PTY form has rows and cols in its place.
    std::optional<std::uint64_t> grace_ms;
    std::optional<std::string> tag;
    bool operator==(const CommandStartParams&) const = default;
};

struct CommandStatusParams {
    core::JobId job_id;
    bool operator==(const CommandStatusParams&) const = default;
};

struct CommandOutputTailParams {
    // These two constants are the in-class defaults, and both declarations mark max_lines and
    // max_bytes defaulted, so a request that leaves them out gets 50 lines and 65536 bytes before
    // any handler sees it.
    static constexpr std::uint32_t kDefaultMaxLines = 50;
    static constexpr std::uint32_t kDefaultMaxBytes = 65536;
    core::JobId job_id;
    std::uint32_t max_lines = kDefaultMaxLines;
    // Unlike the other byte caps, max_bytes here is uint32 and is neither optional nor given
    // usize, so it always holds a number.
    std::uint32_t max_bytes = kDefaultMaxBytes;
    bool operator==(const CommandOutputTailParams&) const = default;
};

// Matches CommandStartParams member for member through rules, in both declarations; rows and cols
// follow, uint16 and read with U16.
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
    // bytes is a std::string read with the Text kind, so the input arrives as one JSON string.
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
    // rule_id is plain text, not a typed id, so nothing parses it here; the same holds for every
    // rule_id in this group.
    std::string rule_id;
    // Optional here and in the Test and Activate records, but required in
    // RegistryDeactivateParams.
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
    // Read with StreamKind, which is lenient: an unknown word becomes the last stream name instead
    // of an error.
    std::optional<core::Stream> stream;
    bool operator==(const RegistryTestSample&) const = default;
};

struct RegistryTestParams {
    std::string rule_id;
    std::optional<std::uint32_t> version;
    // samples has no default marker, so a request must carry the key; each element is a nested
    // RegistryTestSample record.
    std::vector<RegistryTestSample> samples;
    bool operator==(const RegistryTestParams&) const = default;
};

struct RegistryActivateParams {
    std::string rule_id;
    std::optional<std::uint32_t> version;
    // ScopeKind reads the kind-tagged scope through a buffered value on both paths; absent leaves
    // the field empty.
    std::optional<ActivationScope> scope;
    bool operator==(const RegistryActivateParams&) const = default;
};

struct RegistryImportPackParams {
    std::string pack;
    // false is also what a missing key gives, since both declarations mark activate defaulted.
    bool activate = false;
    std::optional<ActivationScope> scope;
    bool operator==(const RegistryImportPackParams&) const = default;
};

struct RegistryDeactivateParams {
    std::string rule_id;
    // version is required on the wire here; the 0 initializer only serves records built in code.
    std::uint32_t version = 0;
    std::optional<ActivationScope> scope;
    bool operator==(const RegistryDeactivateParams&) const = default;
};

// ---- files

struct FileReadWindowParams {
    // Paths are read with PathKind in the wire table and path_codec here; each path member in this
    // file, cwd included, uses the same pair.
    std::filesystem::path path;
    std::optional<std::uint64_t> start_line;
    std::optional<std::uint32_t> max_lines;
    std::optional<std::uint64_t> max_bytes;
    bool operator==(const FileReadWindowParams&) const = default;
};

struct FileSearchParams {
    std::filesystem::path path;
    std::string query;
    std::optional<bool> case_insensitive;  ///< none: case as written
    std::optional<std::uint32_t> max_matches;
    std::optional<std::uint64_t> max_snippet_bytes;
    bool operator==(const FileSearchParams&) const = default;
};

struct FileWatchStartParams {
    std::filesystem::path path;
    std::optional<BucketConfig> bucket_config;
    std::vector<core::RuleDefinition> rules;
    std::optional<bool> follow_from_beginning;  ///< none: from the end
    std::optional<std::string> tag;
    bool operator==(const FileWatchStartParams&) const = default;
};

/// A watch is named by the job id that `file_watch_start` returned.
struct FileWatchStopParams {
    // Read with the JobId kind, so a watch id that the JobId parser refuses fails with that
    // parser's message.
    core::JobId watch_id;
    bool operator==(const FileWatchStopParams&) const = default;
};

// ---- subscriptions

/// The standing filter of a subscription; `kind` present-but-empty differs from absent.
struct SubscriptionPredicate {
    std::optional<core::Severity> severity_min;
    std::optional<std::vector<std::string>> kind;
    // Starts as the All alternative; both declarations mark sources defaulted instead of making it
    // optional, so it always holds a selection.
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
    // Carried as plain Text on the wire, so any string passes the reader; the same holds for
    // sub_id in the close and seek records.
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
    // seq is required like the other two members, whatever its 0 initializer.
    std::uint64_t seq = 0;
    bool operator==(const SubscriptionSeekParams&) const = default;
};

// ---- JSON declarations

template <std::same_as<ListLimitParams> R>
constexpr auto json_record(std::type_identity<R>) {
    // The name string is the struct's own name and each key equals its member name, a pattern
    // every overload below keeps.
    return json::record<R>("ListLimitParams", json::field<&R::limit>("limit", json::usize));
}

template <std::same_as<BucketEventsSinceParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("BucketEventsSinceParams", json::field<&R::bucket_id>("bucket_id"),
                           json::field<&R::cursor>("cursor"), json::field<&R::severity_min>("severity_min"),
                           json::field<&R::kind_filter>("kind_filter"),
                           json::field<&R::limit>("limit", json::usize));
}

template <std::same_as<BucketWaitParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>(
        "BucketWaitParams", json::field<&R::bucket_id>("bucket_id"), json::field<&R::cursor>("cursor"),
        json::field<&R::severity_min>("severity_min"), json::field<&R::kind_filter>("kind_filter"),
        json::field<&R::limit>("limit", json::usize), json::field<&R::timeout_ms>("timeout_ms"));
}

template <std::same_as<BucketSummaryParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("BucketSummaryParams", json::field<&R::bucket_id>("bucket_id"));
}

template <std::same_as<EventContextParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("EventContextParams", json::field<&R::bucket_id>("bucket_id"),
                           json::field<&R::event_id>("event_id"), json::field<&R::before>("before"),
                           json::field<&R::after>("after"),
                           json::field<&R::max_bytes>("max_bytes", json::usize));
}

template <std::same_as<ProbeStatusParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("ProbeStatusParams", json::field<&R::probe_id>("probe_id"));
}

template <std::same_as<AuditSinceParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("AuditSinceParams", json::field<&R::cursor>("cursor"),
                           json::field<&R::action_filter>("action_filter"),
                           json::field<&R::decision_filter>("decision_filter"),
                           json::field<&R::limit>("limit", json::usize));
}

template <std::same_as<CommandStartParams> R>
constexpr auto json_record(std::type_identity<R>) {
    // Only env and rules carry defaulted and omit_when_default; every optional member here goes
    // without a marker.
    return json::record<R>("CommandStartParams", json::field<&R::environment>("environment"),
                           json::field<&R::argv>("argv"), json::field<&R::cwd>("cwd", path_codec),
                           json::field<&R::env>("env", json::defaulted, json::omit_when_default),
                           json::field<&R::bucket_config>("bucket_config"),
                           json::field<&R::rules>("rules", json::defaulted, json::omit_when_default),
                           json::field<&R::grace_ms>("grace_ms"), json::field<&R::tag>("tag"));
}

template <std::same_as<CommandStatusParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("CommandStatusParams", json::field<&R::job_id>("job_id"));
}

template <std::same_as<CommandOutputTailParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("CommandOutputTailParams", json::field<&R::job_id>("job_id"),
                           json::field<&R::max_lines>("max_lines", json::defaulted),
                           json::field<&R::max_bytes>("max_bytes", json::defaulted));
}

template <std::same_as<PtyCommandStartParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("PtyCommandStartParams", json::field<&R::environment>("environment"),
                           json::field<&R::argv>("argv"), json::field<&R::cwd>("cwd", path_codec),
                           json::field<&R::env>("env", json::defaulted, json::omit_when_default),
                           json::field<&R::bucket_config>("bucket_config"),
                           json::field<&R::rules>("rules", json::defaulted, json::omit_when_default),
                           json::field<&R::rows>("rows"), json::field<&R::cols>("cols"),
                           json::field<&R::tag>("tag"));
}

template <std::same_as<PtyCommandWriteStdinParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("PtyCommandWriteStdinParams", json::field<&R::job_id>("job_id"),
                           json::field<&R::bytes>("bytes"));
}

template <std::same_as<PtyCommandStopParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("PtyCommandStopParams", json::field<&R::job_id>("job_id"));
}

template <std::same_as<RegistrySearchParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RegistrySearchParams", json::field<&R::query>("query"),
                           json::field<&R::limit>("limit", json::usize));
}

template <std::same_as<RegistryGetParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RegistryGetParams", json::field<&R::rule_id>("rule_id"),
                           json::field<&R::version>("version"));
}

template <std::same_as<RegistryUpsertParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RegistryUpsertParams", json::field<&R::definition>("definition"));
}

template <std::same_as<RegistryTestSample> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RegistryTestSample", json::field<&R::text>("text"),
                           json::field<&R::stream>("stream"));
}

template <std::same_as<RegistryTestParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RegistryTestParams", json::field<&R::rule_id>("rule_id"),
                           json::field<&R::version>("version"), json::field<&R::samples>("samples"));
}

template <std::same_as<RegistryActivateParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RegistryActivateParams", json::field<&R::rule_id>("rule_id"),
                           json::field<&R::version>("version"), json::field<&R::scope>("scope"));
}

template <std::same_as<RegistryImportPackParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RegistryImportPackParams", json::field<&R::pack>("pack"),
                           json::field<&R::activate>("activate", json::defaulted),
                           json::field<&R::scope>("scope"));
}

template <std::same_as<RegistryDeactivateParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RegistryDeactivateParams", json::field<&R::rule_id>("rule_id"),
                           json::field<&R::version>("version"), json::field<&R::scope>("scope"));
}

template <std::same_as<FileReadWindowParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("FileReadWindowParams", json::field<&R::path>("path", path_codec),
                           json::field<&R::start_line>("start_line"), json::field<&R::max_lines>("max_lines"),
                           json::field<&R::max_bytes>("max_bytes", json::usize));
}

template <std::same_as<FileSearchParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>(
        "FileSearchParams", json::field<&R::path>("path", path_codec), json::field<&R::query>("query"),
        json::field<&R::case_insensitive>("case_insensitive"), json::field<&R::max_matches>("max_matches"),
        json::field<&R::max_snippet_bytes>("max_snippet_bytes", json::usize));
}

template <std::same_as<FileWatchStartParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("FileWatchStartParams", json::field<&R::path>("path", path_codec),
                           json::field<&R::bucket_config>("bucket_config"),
                           json::field<&R::rules>("rules", json::defaulted, json::omit_when_default),
                           json::field<&R::follow_from_beginning>("follow_from_beginning"),
                           json::field<&R::tag>("tag"));
}

template <std::same_as<FileWatchStopParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("FileWatchStopParams", json::field<&R::watch_id>("watch_id"));
}

template <std::same_as<SubscriptionPredicate> R>
constexpr auto json_record(std::type_identity<R>) {
    // sources is the one defaulted member of the predicate; kind stays a plain optional so an
    // empty list is kept apart from a missing key.
    return json::record<R>("SubscriptionPredicate", json::field<&R::severity_min>("severity_min"),
                           json::field<&R::kind>("kind"),
                           json::field<&R::sources>("sources", json::defaulted), json::field<&R::tag>("tag"));
}

template <std::same_as<SubscriptionOpenParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("SubscriptionOpenParams", json::field<&R::predicate>("predicate"));
}

template <std::same_as<SubscriptionPullParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("SubscriptionPullParams", json::field<&R::sub_id>("sub_id"),
                           json::field<&R::max>("max", json::usize),
                           json::field<&R::timeout_ms>("timeout_ms"));
}

template <std::same_as<SubscriptionListParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("SubscriptionListParams", json::field<&R::limit>("limit", json::usize));
}

template <std::same_as<SubscriptionCloseParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("SubscriptionCloseParams", json::field<&R::sub_id>("sub_id"));
}

template <std::same_as<SubscriptionSeekParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("SubscriptionSeekParams", json::field<&R::sub_id>("sub_id"),
                           json::field<&R::bucket_id>("bucket_id"), json::field<&R::seq>("seq"));
}

}  // namespace cw::ipc
