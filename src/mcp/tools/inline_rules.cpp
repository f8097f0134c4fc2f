/*
 * Implements the lenient inline-rule shorthand and its resolution for the start tools. RuleInput
 * values are decoded by RuleInputCodec, which reads known keys and refuses the first unknown one.
 * `resolve_rules` then decodes the optional bucket config and takes rules from one of two sources.
 * Typed `rules` pass through `finalize(index)`, which infers the kind, parses severity and stream,
 * and fills in defaults. The `rules_json` text is decoded directly into full RuleDefinitions and
 * gets none of those defaults. The first refusal anywhere stops the whole resolution.
 */
#include "mcp/tools/inline_rules.h"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/event_json.h"
#include "core/rule_json.h"
#include "mcp/tools/arguments.h"

namespace cw::mcp::tools {

namespace {

// `additionalProperties: false` matches the reader's refusal of unknown keys. `captures`, `redact`
// and `tags` are non-nullable arrays defaulting to empty, matching their `json::defaulted` fields
// rather than optionals.
constexpr std::string_view kRuleInputSchema = R"json({
  "type": "object",
  "additionalProperties": false,
  "description": "Lenient, LLM-friendly shorthand for an inline rule (CW erg2 P1).\n\nEvery field is optional except that a rule needs SOME matcher\n(`pattern` or `keywords`); the rest get sane, overridable defaults via\n[`RuleInput::finalize`]. `kind` and `severity` are held as plain text\nrather than as the core enums, so the schema can be generated without\nthe core model depending on the schema generator; both are parsed in\n`finalize` with a teaching error that names the legal set.",
  "properties": {
    "pattern": {"type": ["string", "null"], "default": null,
      "description": "Regex pattern. Presence (without `keywords`) infers `kind=regex`."},
    "keywords": {"type": ["array", "null"], "items": {"type": "string"}, "default": null,
      "description": "Keyword set. Presence (without `pattern`) infers `kind=keyword`."},
    "kind": {"type": ["string", "null"], "default": null,
      "description": "Override the inferred kind. Live kinds: `keyword`, `regex`."},
    "severity": {"type": ["string", "null"], "default": null,
      "description": "Severity. Default `info`. One of trace/debug/info/low/medium/\nhigh/critical."},
    "summary_template": {"type": ["string", "null"], "default": null,
      "description": "Summary shown per match. Default `${line}` (the matched line).\nUse `${name}` to interpolate a named capture."},
    "event_kind": {"type": ["string", "null"], "default": null,
      "description": "Event kind label. Default `match`."},
    "id": {"type": ["string", "null"], "default": null,
      "description": "Human id. Default auto-minted `inline-<n>`."},
    "version": {"type": ["integer", "null"], "format": "uint32", "minimum": 0, "default": null,
      "description": "Rule version. Default 1."},
    "captures": {"type": "array", "items": {"type": "string"}, "default": [],
      "description": "Named captures referenced by `summary_template`."},
    "stream": {"type": ["string", "null"], "default": null,
      "description": "Stream filter (`stdout`/`stderr`); omit for any."},
    "redact": {"type": "array", "items": {"type": "string"}, "default": [],
      "description": "Capture names to redact from emitted events."},
    "tags": {"type": "array", "items": {"type": "string"}, "default": [],
      "description": "Free-text tags (lowercase)."}
  }
})json";

// Appended to each matcher-related refusal so the agent sees a minimal valid rule. The leading
// space separates it from the message text.
constexpr std::string_view kMatcherExample = R"( (example: {"pattern": "ERROR"}))";

}  // namespace

SchemaDef RuleInput::schema_def() {
    return SchemaDef{"RuleInput", kRuleInputSchema};
}

// Values that are not objects go to the sub-record codec, which covers the positional array form.
// Only objects get the unknown-key handling below.
bool RuleInputCodec::read(json::Context& c, const json::Value& v, RuleInput& out) {
    using Record = json::RecordCodec<RuleInput>;
    if (!v.is_object()) return SubRecordCodec<RuleInput>::read(c, v, out);
    // Members arrive sorted: the known keys before the first unknown one are read (their failures come
    // first), then the unknown key is refused.
    const json::Object& members = v.as_object();
    std::size_t known = 0;
    while (known < members.size() && Record::find(members[known].key) >= 0) ++known;
    if (!Record::read_members(c, std::span<const json::Member>(members.data(), known), out)) return false;
    // Keys after the first unknown one are never read, so only that one key is named in the
    // refusal.
    if (known < members.size()) return c.fail(unknown_field(members[known].key, Record::keys));
    return true;
}

// The stream entry reads a whole value first and passes its canonical form to the Value overload.
// Both entry points therefore share the same refusal order.
bool RuleInputCodec::read(json::Reader& r, RuleInput& out) {
    json::Value v;
    if (!r.read_value(v)) return false;
    return read(r, canonical(std::move(v)), out);
}

void RuleInputCodec::write(json::Writer& w, const RuleInput& rule) {
    json::RecordCodec<RuleInput>::write(w, rule);
}

// Delegates to `core::severity_from_name`. The message names `severity_min`, so `finalize`
// replaces it with a message about `severity`.
std::expected<core::Severity, std::string> severity_min(std::string_view text) {
    if (auto severity = core::severity_from_name(text)) return *severity;
    return std::unexpected(
        fmt::format("severity_min '{}' is not one of trace|debug|info|low|medium|high|critical", text));
}

// Rvalue-qualified: strings and vectors are moved into the definition. `index` is the rule's
// zero-based position in `rules` and is used only to mint a default id.
std::expected<core::RuleDefinition, std::string> RuleInput::finalize(std::size_t index) && {
    core::RuleKind rule_kind = core::RuleKind::Regex;
    if (!kind) {
        // An empty pattern string or an empty keyword list counts as absent. For example,
        // `pattern: ""` with `keywords: ["x"]` infers Keyword.
        bool has_pattern = pattern && !pattern->empty();
        bool has_keywords = keywords && !keywords->empty();
        if (has_pattern && has_keywords)
            return std::unexpected(fmt::format(
                "rule has both `pattern` and `keywords`; set `kind` to disambiguate{}", kMatcherExample));
        if (!has_pattern && !has_keywords)
            return std::unexpected(fmt::format(
                "rule needs a matcher: provide `pattern` (regex) or `keywords`{}", kMatcherExample));
        rule_kind = has_pattern ? core::RuleKind::Regex : core::RuleKind::Keyword;
    } else if (*kind == "regex") {
        rule_kind = core::RuleKind::Regex;
    } else if (*kind == "keyword") {
        rule_kind = core::RuleKind::Keyword;
    } else {
        return std::unexpected(fmt::format("kind '{}' is not a live rule kind; live kinds: keyword, regex{}",
                                           *kind, kMatcherExample));
    }

    // Info is the default when `severity` is omitted.
    core::Severity rule_severity = core::Severity::Info;
    if (severity) {
        // The parser's message is discarded and replaced by one naming `severity` and listing the
        // legal words.
        auto parsed = severity_min(*severity);
        if (!parsed)
            return std::unexpected(fmt::format(
                "severity '{}' is not valid; one of: trace, debug, info, low, medium, high, critical",
                *severity));
        rule_severity = *parsed;
    }

    // An omitted stream stays empty, which the schema describes as matching any stream. Only the
    // exact words "stdout" and "stderr" are accepted.
    std::optional<core::Stream> rule_stream;
    if (stream) {
        if (*stream == "stdout")
            rule_stream = core::Stream::Stdout;
        else if (*stream == "stderr")
            rule_stream = core::Stream::Stderr;
        else
            return std::unexpected(
                fmt::format("stream '{}' is not valid; one of: stdout, stderr (or omit for any)", *stream));
    }

    core::RuleDefinition rule;
    // The default id uses the zero-based position, so the third entry of `rules` without an id
    // becomes "inline-2".
    rule.id = id ? std::move(*id) : fmt::format("inline-{}", index);
    // Only an omitted version becomes 1; an explicit 0 is kept.
    rule.version = version.value_or(1);
    rule.kind = rule_kind;
    // Inline rules are always created Active; RuleInput has no status member to override this.
    rule.status = core::RuleStatus::Active;
    rule.severity = rule_severity;
    rule.event_kind = event_kind ? std::move(*event_kind) : std::string("match");
    rule.stream = rule_stream;
    // Pattern and keywords are both copied as given, regardless of which one decided the kind.
    rule.pattern = std::move(pattern);
    rule.keywords = std::move(keywords);
    rule.captures = std::move(captures);
    // `${line}` is the default summary; `event_kind` defaults to "match" just above.
    rule.summary_template = summary_template ? std::move(*summary_template) : std::string("${line}");
    rule.tags = std::move(tags);
    rule.redact = std::move(redact);
    return rule;
}

// Each argument is taken by value so that the rules can be moved into finalize. The bucket config
// is checked before the rules, so a bad config is reported even when the rules are also bad.
std::expected<ResolvedRules, McpError> resolve_rules(std::optional<std::string> bucket_config_json,
                                                     std::optional<std::vector<RuleInput>> rules,
                                                     std::optional<std::string> rules_json) {
    ResolvedRules out;
    if (bucket_config_json) {
        // A decode failure becomes "bucket_config_json: {decoder's text}", returned as -32602.
        auto config = json::decode<core::BucketConfig>(*bucket_config_json);
        if (!config)
            return std::unexpected(
                McpError::invalid_params(fmt::format("bucket_config_json: {}", config.error())));
        out.bucket_config = *config;
    }
    // Emptiness decides whether a source was given. An empty `rules` array or an empty
    // `rules_json` string does not count toward the both-sources conflict.
    bool typed_given = rules && !rules->empty();
    bool text_given = rules_json && !rules_json->empty();
    if (typed_given && text_given)
        return std::unexpected(
            McpError::invalid_params("provide rules via `rules` (typed) OR `rules_json` (string), not both"));
    if (typed_given) {
        out.rules.reserve(rules->size());
        // Rules are finalized in order and stop at the first failure. For example, if entry 1
        // lacks a matcher, the error is "rules[1]: rule needs a matcher…", and entries after it
        // are not looked at.
        for (std::size_t i = 0; i < rules->size(); ++i) {
            auto rule = std::move((*rules)[i]).finalize(i);
            if (!rule)
                return std::unexpected(
                    McpError::invalid_params(fmt::format("rules[{}]: {}", i, rule.error())));
            out.rules.push_back(std::move(*rule));
        }
    } else if (rules_json) {
        // Decoded definitions are taken exactly as written: no id minting, default severity or
        // template filling as in `finalize`.
        auto definitions = json::decode<std::vector<core::RuleDefinition>>(*rules_json);
        if (!definitions)
            return std::unexpected(
                McpError::invalid_params(fmt::format("rules_json: {}", definitions.error())));
        out.rules = std::move(*definitions);
    }
    // With neither source given, the result has no rules, and `bucket_config` is set only if its
    // JSON was supplied.
    return out;
}

}  // namespace cw::mcp::tools
