/*
 * Gives every request record, and the nested values they hold, a RecordDef specialization: a name
 * plus a tuple of field entries. Each entry is built by required, optional or defaulted from a
 * member pointer, a value kind and the JSON key. Kinds compose: List wraps an element kind,
 * RecordKind reads a nested record through its own RecordDef, and the kinds from params_kinds.h
 * handle ids, paths, enumeration words and tagged values. Entries follow the members' declaration
 * order, so they must stay in step with params_records.h and with the json_record declarations
 * there.
 */
#pragma once
// The field table of every request record: key, value kind, absence word and write rule, in declaration
// order. Reader (both paths) and writer are generated from these tables alone.

#include <tuple>

#include "ipc/params_kinds.h"
#include "ipc/params_records.h"
#include "ipc/request_fields.h"

namespace cw::ipc::wire {

using StringList = List<Text>;

// ---- nested values

template <>
struct RecordDef<BucketConfig> {
    // Both members are required, so a bucket_config object lacking either key fails; max_events
    // reads with Usize and ttl with U64.
    static constexpr std::string_view name = "BucketConfig";
    static constexpr auto fields = std::tuple{
        required<&BucketConfig::max_events, Usize>("max_events"),
        required<&BucketConfig::ttl, U64>("ttl"),
    };
};

template <>
struct RecordDef<core::ContextHint> {
    using R = core::ContextHint;
    static constexpr std::string_view name = "ContextHint";
    // Both line counts are required within the hint, though the hint itself is defaulted in
    // RuleDefinition, so a rule may leave out context_hint entirely.
    static constexpr auto fields = std::tuple{
        required<&R::before_lines, U32>("before_lines"),
        required<&R::after_lines, U32>("after_lines"),
    };
};

template <>
struct RecordDef<core::RuleExample> {
    using R = core::RuleExample;
    static constexpr std::string_view name = "RuleExample";
    // stream is optional and read with the lenient StreamKind; expect goes through ExpectKind,
    // which takes the whole value buffered and tells Match from NoMatch by its shape.
    static constexpr auto fields = std::tuple{
        optional<&R::stream, StreamKind>("stream"),
        required<&R::input, Text>("input"),
        required<&R::expect, ExpectKind>("expect"),
    };
};

// This table sits after ContextHint and RuleExample, whose RecordDefs it uses through RecordKind;
// an explicit specialization must be declared before a use that would instantiate it.
template <>
struct RecordDef<core::RuleDefinition> {
    using R = core::RuleDefinition;
    static constexpr std::string_view name = "RuleDefinition";
    // Three presence rules mix here: id, version, kind, severity, event_kind and summary_template
    // are required; status, captures, tags, redact, context_hint and examples are defaulted; the
    // rest are optional. keywords is optional while captures is defaulted, so only keywords keeps
    // an absent list apart from an empty one.
    static constexpr auto fields = std::tuple{
        required<&R::id, Text>("id"),
        required<&R::version, U32>("version"),
        required<&R::kind, RuleKindKind>("kind"),
        defaulted<&R::status, RuleStatusKind>("status"),
        required<&R::severity, SeverityKind>("severity"),
        required<&R::event_kind, Text>("event_kind"),
        optional<&R::stream, StreamKind>("stream"),
        optional<&R::description, Text>("description"),
        optional<&R::pattern, Text>("pattern"),
        optional<&R::keywords, StringList>("keywords"),
        defaulted<&R::captures, StringList>("captures"),
        required<&R::summary_template, Text>("summary_template"),
        defaulted<&R::tags, StringList>("tags"),
        optional<&R::rate_limit_per_min, U32>("rate_limit_per_min"),
        defaulted<&R::redact, StringList>("redact"),
        defaulted<&R::context_hint, RecordKind<core::ContextHint>>("context_hint"),
        defaulted<&R::examples, List<RecordKind<core::RuleExample>>>("examples"),
    };
};

using RuleList = List<RecordKind<core::RuleDefinition>>;

template <>
struct RecordDef<ListLimitParams> {
    static constexpr std::string_view name = "ListLimitParams";
    // The only entry is optional with Usize, so an empty object is a complete request.
    static constexpr auto fields = std::tuple{optional<&ListLimitParams::limit, Usize>("limit")};
};

// ---- buckets, events, probes, audit

template <>
struct RecordDef<BucketEventsSinceParams> {
    using R = BucketEventsSinceParams;
    static constexpr std::string_view name = "BucketEventsSinceParams";
    // bucket_id is text parsed by BucketId, so a malformed id fails this record before any
    // handler; cursor is required despite the struct's 0 initializer.
    static constexpr auto fields = std::tuple{
        required<&R::bucket_id, IdKind<core::BucketId>>("bucket_id"),
        required<&R::cursor, U64>("cursor"),
        optional<&R::severity_min, SeverityKind>("severity_min"),
        optional<&R::kind_filter, Text>("kind_filter"),
        optional<&R::limit, Usize>("limit"),
    };
};

template <>
struct RecordDef<BucketWaitParams> {
    using R = BucketWaitParams;
    static constexpr std::string_view name = "BucketWaitParams";
    // Same entries as BucketEventsSinceParams in the same order, then an optional timeout_ms.
    static constexpr auto fields = std::tuple{
        required<&R::bucket_id, IdKind<core::BucketId>>("bucket_id"),
        required<&R::cursor, U64>("cursor"),
        optional<&R::severity_min, SeverityKind>("severity_min"),
        optional<&R::kind_filter, Text>("kind_filter"),
        optional<&R::limit, Usize>("limit"),
        optional<&R::timeout_ms, U64>("timeout_ms"),
    };
};

template <>
struct RecordDef<BucketSummaryParams> {
    using R = BucketSummaryParams;
    static constexpr std::string_view name = "BucketSummaryParams";
    static constexpr auto fields = std::tuple{required<&R::bucket_id, IdKind<core::BucketId>>("bucket_id")};
};

template <>
struct RecordDef<EventContextParams> {
    using R = EventContextParams;
    static constexpr std::string_view name = "EventContextParams";
    // Two typed ids, each parsed by its own type; before and after are U32 and max_bytes Usize,
    // matching the member widths.
    static constexpr auto fields = std::tuple{
        required<&R::bucket_id, IdKind<core::BucketId>>("bucket_id"),
        required<&R::event_id, IdKind<core::EventId>>("event_id"),
        optional<&R::before, U32>("before"),
        optional<&R::after, U32>("after"),
        optional<&R::max_bytes, Usize>("max_bytes"),
    };
};

template <>
struct RecordDef<ProbeStatusParams> {
    using R = ProbeStatusParams;
    static constexpr std::string_view name = "ProbeStatusParams";
    static constexpr auto fields = std::tuple{required<&R::probe_id, IdKind<core::ProbeId>>("probe_id")};
};

template <>
struct RecordDef<AuditSinceParams> {
    using R = AuditSinceParams;
    static constexpr std::string_view name = "AuditSinceParams";
    static constexpr auto fields = std::tuple{
        required<&R::cursor, U64>("cursor"),
        optional<&R::action_filter, Text>("action_filter"),
        optional<&R::decision_filter, Text>("decision_filter"),
        optional<&R::limit, Usize>("limit"),
    };
};

// ---- commands and PTY

template <>
struct RecordDef<CommandStartParams> {
    using R = CommandStartParams;
    static constexpr std::string_view name = "CommandStartParams";
    // env and rules take Emit::if_nonempty, so an empty list is not written, and being defaulted,
    // a missing key reads back as empty; the other entries besides argv are optional.
    static constexpr auto fields = std::tuple{
        optional<&R::environment, EnvironmentKind>("environment"),
        required<&R::argv, StringList>("argv"),
        optional<&R::cwd, PathKind>("cwd"),
        defaulted<&R::env, EnvPairsKind, Emit::if_nonempty>("env"),
        optional<&R::bucket_config, RecordKind<BucketConfig>>("bucket_config"),
        defaulted<&R::rules, RuleList, Emit::if_nonempty>("rules"),
        optional<&R::grace_ms, U64>("grace_ms"),
        optional<&R::tag, Text>("tag"),
    };
};

template <>
struct RecordDef<CommandStatusParams> {
    using R = CommandStatusParams;
    static constexpr std::string_view name = "CommandStatusParams";
    static constexpr auto fields = std::tuple{required<&R::job_id, IdKind<core::JobId>>("job_id")};
};

template <>
struct RecordDef<CommandOutputTailParams> {
    using R = CommandOutputTailParams;
    static constexpr std::string_view name = "CommandOutputTailParams";
    // max_lines and max_bytes are defaulted with no Emit rule given, so a missing key keeps the 50
    // and 65536 the struct sets.
    static constexpr auto fields = std::tuple{
        required<&R::job_id, IdKind<core::JobId>>("job_id"),
        defaulted<&R::max_lines, U32>("max_lines"),
        defaulted<&R::max_bytes, U32>("max_bytes"),
    };
};

template <>
struct RecordDef<PtyCommandStartParams> {
    using R = PtyCommandStartParams;
    static constexpr std::string_view name = "PtyCommandStartParams";
    // Same first six entries as CommandStartParams, then rows and cols read with U16 in place of
    // grace_ms.
    static constexpr auto fields = std::tuple{
        optional<&R::environment, EnvironmentKind>("environment"),
        required<&R::argv, StringList>("argv"),
        optional<&R::cwd, PathKind>("cwd"),
        defaulted<&R::env, EnvPairsKind, Emit::if_nonempty>("env"),
        optional<&R::bucket_config, RecordKind<BucketConfig>>("bucket_config"),
        defaulted<&R::rules, RuleList, Emit::if_nonempty>("rules"),
        optional<&R::rows, U16>("rows"),
        optional<&R::cols, U16>("cols"),
        optional<&R::tag, Text>("tag"),
    };
};

template <>
struct RecordDef<PtyCommandWriteStdinParams> {
    using R = PtyCommandWriteStdinParams;
    static constexpr std::string_view name = "PtyCommandWriteStdinParams";
    // bytes is Text, so the input crosses as one JSON string.
    static constexpr auto fields = std::tuple{
        required<&R::job_id, IdKind<core::JobId>>("job_id"),
        required<&R::bytes, Text>("bytes"),
    };
};

template <>
struct RecordDef<PtyCommandStopParams> {
    using R = PtyCommandStopParams;
    static constexpr std::string_view name = "PtyCommandStopParams";
    static constexpr auto fields = std::tuple{required<&R::job_id, IdKind<core::JobId>>("job_id")};
};

// ---- registry

template <>
struct RecordDef<RegistrySearchParams> {
    using R = RegistrySearchParams;
    static constexpr std::string_view name = "RegistrySearchParams";
    static constexpr auto fields = std::tuple{
        required<&R::query, Text>("query"),
        optional<&R::limit, Usize>("limit"),
    };
};

template <>
struct RecordDef<RegistryGetParams> {
    using R = RegistryGetParams;
    static constexpr std::string_view name = "RegistryGetParams";
    static constexpr auto fields = std::tuple{
        required<&R::rule_id, Text>("rule_id"),
        optional<&R::version, U32>("version"),
    };
};

template <>
struct RecordDef<RegistryUpsertParams> {
    using R = RegistryUpsertParams;
    static constexpr std::string_view name = "RegistryUpsertParams";
    // The whole rule definition is read as a nested record through the RuleDefinition table above.
    static constexpr auto fields =
        std::tuple{required<&R::definition, RecordKind<core::RuleDefinition>>("definition")};
};

template <>
struct RecordDef<RegistryTestSample> {
    using R = RegistryTestSample;
    static constexpr std::string_view name = "RegistryTestSample";
    static constexpr auto fields = std::tuple{
        required<&R::text, Text>("text"),
        optional<&R::stream, StreamKind>("stream"),
    };
};

template <>
struct RecordDef<RegistryTestParams> {
    using R = RegistryTestParams;
    static constexpr std::string_view name = "RegistryTestParams";
    // samples is a required list of nested RegistryTestSample records, each with a required text
    // and an optional, lenient stream.
    static constexpr auto fields = std::tuple{
        required<&R::rule_id, Text>("rule_id"),
        optional<&R::version, U32>("version"),
        required<&R::samples, List<RecordKind<RegistryTestSample>>>("samples"),
    };
};

template <>
struct RecordDef<RegistryActivateParams> {
    using R = RegistryActivateParams;
    static constexpr std::string_view name = "RegistryActivateParams";
    // scope is read by ScopeKind, a tagged value taken through a buffered value on both paths; it
    // and version may both be absent.
    static constexpr auto fields = std::tuple{
        required<&R::rule_id, Text>("rule_id"),
        optional<&R::version, U32>("version"),
        optional<&R::scope, ScopeKind>("scope"),
    };
};

template <>
struct RecordDef<RegistryImportPackParams> {
    using R = RegistryImportPackParams;
    static constexpr std::string_view name = "RegistryImportPackParams";
    // activate is a defaulted Bool, so leaving it out gives false.
    static constexpr auto fields = std::tuple{
        required<&R::pack, Text>("pack"),
        defaulted<&R::activate, Bool>("activate"),
        optional<&R::scope, ScopeKind>("scope"),
    };
};

template <>
struct RecordDef<RegistryDeactivateParams> {
    using R = RegistryDeactivateParams;
    static constexpr std::string_view name = "RegistryDeactivateParams";
    // Here version is required, unlike in the RegistryGet and RegistryActivate tables.
    static constexpr auto fields = std::tuple{
        required<&R::rule_id, Text>("rule_id"),
        required<&R::version, U32>("version"),
        optional<&R::scope, ScopeKind>("scope"),
    };
};

// ---- files

template <>
struct RecordDef<FileReadWindowParams> {
    using R = FileReadWindowParams;
    static constexpr std::string_view name = "FileReadWindowParams";
    // path is required and read by PathKind; the three limits are optional, with max_bytes the
    // only Usize.
    static constexpr auto fields = std::tuple{
        required<&R::path, PathKind>("path"),
        optional<&R::start_line, U64>("start_line"),
        optional<&R::max_lines, U32>("max_lines"),
        optional<&R::max_bytes, Usize>("max_bytes"),
    };
};

template <>
struct RecordDef<FileSearchParams> {
    using R = FileSearchParams;
    static constexpr std::string_view name = "FileSearchParams";
    // case_insensitive is an optional Bool, so a request can leave it out instead of sending
    // false.
    static constexpr auto fields = std::tuple{
        required<&R::path, PathKind>("path"),
        required<&R::query, Text>("query"),
        optional<&R::case_insensitive, Bool>("case_insensitive"),
        optional<&R::max_matches, U32>("max_matches"),
        optional<&R::max_snippet_bytes, Usize>("max_snippet_bytes"),
    };
};

template <>
struct RecordDef<FileWatchStartParams> {
    using R = FileWatchStartParams;
    static constexpr std::string_view name = "FileWatchStartParams";
    // rules takes Emit::if_nonempty as in the command tables; there is no env entry here.
    static constexpr auto fields = std::tuple{
        required<&R::path, PathKind>("path"),
        optional<&R::bucket_config, RecordKind<BucketConfig>>("bucket_config"),
        defaulted<&R::rules, RuleList, Emit::if_nonempty>("rules"),
        optional<&R::follow_from_beginning, Bool>("follow_from_beginning"),
        optional<&R::tag, Text>("tag"),
    };
};

template <>
struct RecordDef<FileWatchStopParams> {
    using R = FileWatchStopParams;
    static constexpr std::string_view name = "FileWatchStopParams";
    // The watch id is parsed as a JobId, the same type the job_id entries use.
    static constexpr auto fields = std::tuple{required<&R::watch_id, IdKind<core::JobId>>("watch_id")};
};

// ---- subscriptions

template <>
struct RecordDef<SubscriptionPredicate> {
    using R = SubscriptionPredicate;
    static constexpr std::string_view name = "SubscriptionPredicate";
    // kind is an optional StringList, so an empty array and a missing key stay distinct; sources
    // is defaulted and read by SourcesKind, which takes the variant's tag from a buffered value.
    static constexpr auto fields = std::tuple{
        optional<&R::severity_min, SeverityKind>("severity_min"),
        optional<&R::kind, StringList>("kind"),
        defaulted<&R::sources, SourcesKind>("sources"),
        optional<&R::tag, Text>("tag"),
    };
};

template <>
struct RecordDef<SubscriptionOpenParams> {
    using R = SubscriptionOpenParams;
    static constexpr std::string_view name = "SubscriptionOpenParams";
    static constexpr auto fields =
        std::tuple{required<&R::predicate, RecordKind<SubscriptionPredicate>>("predicate")};
};

template <>
struct RecordDef<SubscriptionPullParams> {
    using R = SubscriptionPullParams;
    static constexpr std::string_view name = "SubscriptionPullParams";
    // sub_id is plain Text, not an IdKind, so the reader accepts any string here and in the close
    // and seek tables.
    static constexpr auto fields = std::tuple{
        required<&R::sub_id, Text>("sub_id"),
        optional<&R::max, Usize>("max"),
        optional<&R::timeout_ms, U64>("timeout_ms"),
    };
};

template <>
struct RecordDef<SubscriptionListParams> {
    using R = SubscriptionListParams;
    static constexpr std::string_view name = "SubscriptionListParams";
    static constexpr auto fields = std::tuple{optional<&R::limit, Usize>("limit")};
};

template <>
struct RecordDef<SubscriptionCloseParams> {
    using R = SubscriptionCloseParams;
    static constexpr std::string_view name = "SubscriptionCloseParams";
    static constexpr auto fields = std::tuple{required<&R::sub_id, Text>("sub_id")};
};

template <>
struct RecordDef<SubscriptionSeekParams> {
    using R = SubscriptionSeekParams;
    static constexpr std::string_view name = "SubscriptionSeekParams";
    // All three entries are required; only bucket_id is parsed as a typed id.
    static constexpr auto fields = std::tuple{
        required<&R::sub_id, Text>("sub_id"),
        required<&R::bucket_id, IdKind<core::BucketId>>("bucket_id"),
        required<&R::seq, U64>("seq"),
    };
};

}  // namespace cw::ipc::wire
