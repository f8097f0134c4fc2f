#pragma once

// The one JSON form of the rule records, on the json kit. Readers take members in any order, drop
// unknown members, refuse a repeated member ("duplicate field `{}`"), report the first missing
// required member in declaration order ("missing field `{}`"), also read the positional array form,
// read enumerations from their name or {"name":null}, and place every message " at line {} column {}".
// Writers are compact, members in declaration order, list members always written ([] when empty),
// optional members only when present.

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/event_json.h"
#include "core/rule.h"
#include "json/codec.h"
#include "json/decode_error.h"
#include "json/record.h"

namespace cw::core {

template <std::same_as<RuleKind> R>
constexpr auto json_enum(std::type_identity<R>) {
    return json::EnumDesc<R, 11>{RULE_KIND_NAMES, -1};
}
template <std::same_as<RuleStatus> R>
constexpr auto json_enum(std::type_identity<R>) {
    return json::EnumDesc<R, 5>{RULE_STATUS_NAMES, -1};
}

template <std::same_as<ContextHint> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("ContextHint", json::field<&R::before_lines>("before_lines"),
                           json::field<&R::after_lines>("after_lines"));
}

/// No tag: an object whose "match" member is a boolean is `NoMatch` (its other members ignored);
/// any other object is `Match`, with "kind" (text or null) and "captures" (object of texts), both
/// optional. Anything else fails with "data did not match any variant of untagged enum
/// RuleExampleExpect". Written as {"kind":K|null,"captures":{...}} or {"match":B}.
struct RuleExampleExpectShape {
    static bool read(json::Context& context, const json::Value& value, RuleExampleExpect& out);
    static void write(json::Writer& writer, const RuleExampleExpect& expect);
};
using RuleExampleExpectCodec = json::BufferedCodec<RuleExampleExpect, RuleExampleExpectShape>;
constexpr auto json_codec(std::type_identity<RuleExampleExpect>) {
    return RuleExampleExpectCodec{};
}

template <std::same_as<RuleExample> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RuleExample", json::field<&R::stream>("stream"), json::field<&R::input>("input"),
                           json::field<&R::expect>("expect"));
}

template <std::same_as<RuleDefinition> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RuleDefinition", json::field<&R::id>("id"), json::field<&R::version>("version"),
                           json::field<&R::kind>("kind"), json::field<&R::status>("status", json::defaulted),
                           json::field<&R::severity>("severity"), json::field<&R::event_kind>("event_kind"),
                           json::field<&R::stream>("stream"), json::field<&R::description>("description"),
                           json::field<&R::pattern>("pattern"), json::field<&R::keywords>("keywords"),
                           json::field<&R::captures>("captures", json::defaulted),
                           json::field<&R::summary_template>("summary_template"),
                           json::field<&R::tags>("tags", json::defaulted),
                           json::field<&R::rate_limit_per_min>("rate_limit_per_min"),
                           json::field<&R::redact>("redact", json::defaulted),
                           json::field<&R::context_hint>("context_hint", json::defaulted),
                           json::field<&R::examples>("examples", json::defaulted));
}

/// Rule documents count every level against the nesting budget, the values of unknown keys included.
inline constexpr json::ReadOptions kRuleDocument{.skipped_values_spend_budget = true};

/// The rule's compact JSON text (what the registry stores). Cannot fail.
std::string rule_to_json(const RuleDefinition& rule);

/// Reads one rule document: exactly one value, surrounded by optional whitespace ("trailing
/// characters" otherwise), nesting budget 128 ("recursion limit exceeded"). The limits of
/// `validate` are not applied here.
std::expected<RuleDefinition, json::DecodeError> rule_from_json(std::string_view text);

/// The JSON text of a kind alone: its name in double quotes.
std::string rule_kind_to_json(RuleKind kind);

}  // namespace cw::core
