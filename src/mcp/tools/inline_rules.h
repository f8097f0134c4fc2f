#pragma once
// Inline rules and bucket retention of the start tools (commands, PTY commands, file watches): the
// lenient shorthand `RuleInput` with its reader and `finalize`, `resolve_rules` over the three members
// `bucket_config_json`, `rules` and `rules_json`, and the shared severity-word parser.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/bucket.h"
#include "core/rule.h"
#include "core/severity.h"
#include "json/codec.h"
#include "json/record.h"
#include "mcp/mcp_error.h"
#include "mcp/tools/schema.h"

namespace cw::mcp::tools {

/// One inline rule as the agent writes it; every member may be left out. `kind`, `severity` and
/// `stream` stay text until `finalize`, whose refusals teach the legal words.
struct RuleInput {
    std::optional<std::string> pattern;
    std::optional<std::vector<std::string>> keywords;
    std::optional<std::string> kind;
    std::optional<std::string> severity;
    std::optional<std::string> summary_template;
    std::optional<std::string> event_kind;
    std::optional<std::string> id;
    std::optional<std::uint32_t> version;
    std::vector<std::string> captures;
    std::optional<std::string> stream;
    std::vector<std::string> redact;
    std::vector<std::string> tags;

    /// The rule definition at position `index` of `rules` (which names a minted id), or the message that
    /// `resolve_rules` wraps as "rules[{index}]: {message}".
    std::expected<core::RuleDefinition, std::string> finalize(std::size_t index) &&;

    /// The schema kept under `$defs` of every record with a `rules` member.
    static SchemaDef schema_def();

    friend bool operator==(const RuleInput&, const RuleInput&) = default;
};

template <std::same_as<RuleInput> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>(
        "RuleInput", json::field<&R::pattern>("pattern"), json::field<&R::keywords>("keywords"),
        json::field<&R::kind>("kind"), json::field<&R::severity>("severity"),
        json::field<&R::summary_template>("summary_template"), json::field<&R::event_kind>("event_kind"),
        json::field<&R::id>("id"), json::field<&R::version>("version"),
        json::field<&R::captures>("captures", json::defaulted), json::field<&R::stream>("stream"),
        json::field<&R::redact>("redact", json::defaulted), json::field<&R::tags>("tags", json::defaulted));
}

/// The one reader of this system that refuses keys it does not know ("unknown field `{}`, expected one
/// of ..."), met in ascending byte order among the known ones; also the positional array form.
struct RuleInputCodec : json::CodecBase {
    static bool read(json::Context& c, const json::Value& v, RuleInput& out);
    static bool read(json::Reader& r, RuleInput& out);
    static void write(json::Writer& w, const RuleInput& rule);
};
constexpr auto json_codec(std::type_identity<RuleInput>) {
    return RuleInputCodec{};
}

/// A severity word, exactly (case-sensitive, untrimmed), or the message "severity_min '{}' is not one of
/// trace|debug|info|low|medium|high|critical".
std::expected<core::Severity, std::string> severity_min(std::string_view text);

/// What a start request carries for its bucket and rules.
struct ResolvedRules {
    std::optional<core::BucketConfig> bucket_config;
    std::vector<core::RuleDefinition> rules;
    friend bool operator==(const ResolvedRules&, const ResolvedRules&) = default;
};

/// The bucket configuration from `bucket_config_json`, then the rules from `rules` (finalized) or else
/// from `rules_json` (full definitions, taken as they are); the first refusal as -32602 without data.
std::expected<ResolvedRules, McpError> resolve_rules(std::optional<std::string> bucket_config_json,
                                                     std::optional<std::vector<RuleInput>> rules,
                                                     std::optional<std::string> rules_json);

}  // namespace cw::mcp::tools
