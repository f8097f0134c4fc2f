/*
 * Validates rule definitions and renders their summaries. RuleDefinition::validate checks the
 * fields in a fixed order and returns the first failure as a RuleValidationError, whose code
 * decides which of its fields display() formats. A regex rule must pass a plain text scan for
 * lookaround and backreferences before compile_regex is tried. check_summary_template checks
 * "${name}" placeholders against the declared captures and built-in names at validation time,
 * while render_summary fills them from a CaptureMap. debug_string prints every field in one fixed
 * struct-like layout.
 */
#include "core/rule.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include "core/debug_text.h"
#include "core/regex.h"
#include "json/describe.h"

namespace cw::core {
namespace {

using Code = RuleValidationError::Code;

// Sets only the code and id; callers fill whatever further fields display() reads for that code.
RuleValidationError with_id(Code code, std::string_view rule_id) {
    RuleValidationError error;
    error.code = code;
    error.rule_id = std::string(rule_id);
    return error;
}

// Lower-cases with the ICU root locale and compares the bytes. A tag with no letters, such as
// "v2", counts as lower case, while any upper-case letter in any script fails.
bool is_lowercase(std::string_view tag) {
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(tag.data(), static_cast<int32_t>(tag.size())));
    icu::UnicodeString lower = text;
    lower.toLower(icu::Locale::getRoot());
    std::string lowered;
    lower.toUTF8String(lowered);
    return lowered == tag;
}

// Names check_summary_template accepts without a matching capture. render_summary looks them up in
// the CaptureMap like any other name, so the map must hold them.
bool is_builtin_placeholder(std::string_view name) {
    return name == "0" || name == "match" || name == "line";
}

// Indexed by the enumerator's numeric value reduced modulo 5, so every value maps to one of the
// five names.
std::string_view stream_debug_name(Stream stream) {
    static constexpr std::string_view names[] = {"Stdout", "Stderr", "Meta", "File", "Other"};
    return names[static_cast<std::uint8_t>(stream) % 5];
}

// Indexed by severity_rank reduced modulo 7, the table's size.
std::string_view severity_debug_name(Severity severity) {
    static constexpr std::string_view names[] = {"Trace",  "Debug", "Info",    "Low",
                                                 "Medium", "High",  "Critical"};
    return names[severity_rank(severity) % 7];
}

}  // namespace

// One message per code, each reading only the fields its builder sets: BadVersion reads version,
// and ContextHintTooLarge reads before and after. A value outside the listed codes gives an empty
// string.
std::string RuleValidationError::display() const {
    switch (code) {
        case Code::EmptyId:
            return "rule id is empty";
        case Code::IdTooLong:
            return fmt::format("rule id '{}' exceeds the {}-byte limit", rule_id, RULE_ID_MAX_BYTES);
        case Code::BadVersion:
            return fmt::format("rule version must be >= 1, got {}", version);
        case Code::EmptyEventKind:
            return fmt::format("rule '{}' has empty event_kind", rule_id);
        case Code::PatternRequired:
            return fmt::format("rule '{}' kind={} requires a non-empty pattern", rule_id,
                               rule_kind_display_name(kind));
        case Code::KeywordsRequired:
            return fmt::format("rule '{}' kind={} requires a non-empty keywords list", rule_id,
                               rule_kind_display_name(kind));
        case Code::PatternTooLong:
            return fmt::format("rule '{}' pattern exceeds the {}-byte limit", rule_id, PATTERN_MAX_BYTES);
        case Code::ForbiddenConstruct:
            return fmt::format("rule '{}' pattern contains forbidden construct {}: {}", rule_id, construct,
                               detail);
        case Code::PatternCompile:
            return fmt::format("rule '{}' pattern failed to compile: {}", rule_id, detail);
        case Code::EmptySummaryTemplate:
            return fmt::format("rule '{}' has empty summary_template", rule_id);
        case Code::SummaryTemplateTooLong:
            return fmt::format("rule '{}' summary_template exceeds the {}-byte limit", rule_id,
                               SUMMARY_TEMPLATE_MAX_BYTES);
        case Code::UnknownCapture:
            return fmt::format(
                "rule '{}' summary_template references capture '{}' that is not in `captures` list", rule_id,
                name);
        case Code::UnbalancedPlaceholder:
            return fmt::format("rule '{}' has unbalanced template placeholder near offset {}", rule_id,
                               offset);
        case Code::TooManyTags:
            return fmt::format("rule '{}' carries more than {} tags", rule_id, MAX_TAGS);
        case Code::BadTag:
            return fmt::format("rule '{}' tag '{}' is empty or exceeds {} bytes or is not lowercase", rule_id,
                               name, TAG_MAX_BYTES);
        case Code::TooManyExamples:
            return fmt::format("rule '{}' carries more than {} examples", rule_id, MAX_EXAMPLES);
        case Code::ContextHintTooLarge:
            return fmt::format("rule '{}' context_hint exceeds the {}-line cap (before={}, after={})",
                               rule_id, CONTEXT_HINT_MAX_LINES, before, after);
        case Code::ReservedKindNotDraft:
            return fmt::format(
                "rule '{}' kind={} is reserved-not-implemented at MVP; status must remain Draft, got {}",
                rule_id, rule_kind_display_name(kind), rule_status_display_name(status));
    }
    return {};
}

// A plain text scan. The four lookaround openers are refused wherever they occur, even after a
// backslash or inside brackets. Backslash pairs are then stepped over two bytes at a time, so
// "\\1" (an escaped backslash, then "1") passes, while "\1" fails. Octal forms such as "\12" are
// refused here as well; "\0" is not.
std::expected<void, RuleValidationError> check_forbidden_constructs(std::string_view rule_id,
                                                                    std::string_view pattern) {
    static constexpr std::string_view openers[] = {"(?=", "(?!", "(?<=", "(?<!"};
    for (const std::string_view opener : openers) {
        if (pattern.find(opener) != std::string_view::npos) {
            RuleValidationError error = with_id(Code::ForbiddenConstruct, rule_id);
            error.construct = "lookaround";
            error.detail = fmt::format("pattern contains '{}'", opener);
            return std::unexpected(std::move(error));
        }
    }
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
            const char next = pattern[i + 1];
            if (next >= '1' && next <= '9') {
                RuleValidationError error = with_id(Code::ForbiddenConstruct, rule_id);
                error.construct = "backreference";
                error.detail = fmt::format("pattern contains '\\{}'", next);
                return std::unexpected(std::move(error));
            }
            i += 2;
        } else {
            ++i;
        }
    }
    return {};
}

// Wraps the engine's message as detail so display() can show it after the rule id.
RuleValidationError pattern_compile_error(std::string_view rule_id, std::string_view engine_message) {
    RuleValidationError error = with_id(Code::PatternCompile, rule_id);
    error.detail = std::string(engine_message);
    return error;
}

// Plain "$" is ordinary text; only "${" starts a placeholder. Names are taken exactly as written
// between "${" and the next "}": "${ x}" needs a capture named " x", and "${a${b}}" yields the
// name "a${b". The first problem is returned, and an unclosed placeholder reports the offset of
// its "${".
std::expected<void, RuleValidationError> check_summary_template(std::string_view rule_id,
                                                                std::string_view summary_template,
                                                                const std::vector<std::string>& captures) {
    for (std::size_t pos = 0; pos < summary_template.size();) {
        if (summary_template.substr(pos, 2) != "${") {
            ++pos;
            continue;
        }
        const std::size_t close = summary_template.find('}', pos + 2);
        if (close == std::string_view::npos) {
            RuleValidationError error = with_id(Code::UnbalancedPlaceholder, rule_id);
            error.offset = pos;
            return std::unexpected(std::move(error));
        }
        const std::string_view name = summary_template.substr(pos + 2, close - pos - 2);
        if (!is_builtin_placeholder(name) &&
            std::find(captures.begin(), captures.end(), name) == captures.end()) {
            RuleValidationError error = with_id(Code::UnknownCapture, rule_id);
            error.name = std::string(name);
            return std::unexpected(std::move(error));
        }
        pos = close + 1;
    }
    return {};
}

// Copies the text between placeholders and substitutes each name's value. With the template "hit
// ${0} at ${line}" and the map {0: "x", line: "7"}, the result is "hit x at 7". An unclosed
// placeholder reports the offset of its "${"; a missing name reports the name with offset 0. The
// reserve is a first guess at the size of the output.
std::expected<std::string, SummaryRenderError> render_summary(std::string_view summary_template,
                                                              const CaptureMap& captures) {
    std::string out;
    out.reserve(summary_template.size());
    for (std::size_t pos = 0; pos < summary_template.size();) {
        const std::size_t dollar = summary_template.find("${", pos);
        if (dollar == std::string_view::npos) {
            out.append(summary_template.substr(pos));
            break;
        }
        out.append(summary_template.substr(pos, dollar - pos));
        const std::size_t close = summary_template.find('}', dollar + 2);
        if (close == std::string_view::npos) {
            return std::unexpected(
                SummaryRenderError{SummaryRenderError::Code::UnclosedPlaceholder, {}, dollar});
        }
        const std::string_view name = summary_template.substr(dollar + 2, close - dollar - 2);
        const std::string* value = captures.find(name);
        if (value == nullptr) {
            return std::unexpected(
                SummaryRenderError{SummaryRenderError::Code::MissingCapture, std::string(name), 0});
        }
        out.append(*value);
        pos = close + 1;
    }
    return out;
}

// Order of checks: id, version, event_kind, the kind-specific pattern or keywords, the summary
// template, tags, examples, then the context hint. The first failure is returned. An empty id
// returns a default-built error carrying no id.
std::expected<void, RuleValidationError> RuleDefinition::validate() const {
    if (id.empty()) return std::unexpected(RuleValidationError{});
    if (id.size() > RULE_ID_MAX_BYTES) return std::unexpected(with_id(Code::IdTooLong, id));
    if (version == 0) {
        RuleValidationError error;
        error.code = Code::BadVersion;
        error.version = version;
        return std::unexpected(std::move(error));
    }
    if (event_kind.empty()) return std::unexpected(with_id(Code::EmptyEventKind, id));

    switch (kind) {
        case RuleKind::Keyword: {
            // A Keyword rule needs a present, non-empty list in which no keyword is empty.
            const bool usable = keywords && !keywords->empty() &&
                                std::none_of(keywords->begin(), keywords->end(),
                                             [](const std::string& keyword) { return keyword.empty(); });
            if (!usable) {
                RuleValidationError error = with_id(Code::KeywordsRequired, id);
                error.kind = kind;
                return std::unexpected(std::move(error));
            }
            break;
        }
        case RuleKind::Regex: {
            if (!pattern || pattern->empty()) {
                RuleValidationError error = with_id(Code::PatternRequired, id);
                error.kind = kind;
                return std::unexpected(std::move(error));
            }
            // The length limit comes first, then the text scan, then compilation. A lookaround is
            // therefore reported as ForbiddenConstruct rather than as an engine compile error.
            if (pattern->size() > PATTERN_MAX_BYTES)
                return std::unexpected(with_id(Code::PatternTooLong, id));
            if (auto scanned = check_forbidden_constructs(id, *pattern); !scanned) return scanned;
            if (auto built = compile_regex(*pattern); !built) {
                return std::unexpected(pattern_compile_error(id, built.error()));
            }
            break;
        }
        // Other kinds are accepted only while Draft; their pattern and keywords are not checked.
        default:
            if (status != RuleStatus::Draft) {
                RuleValidationError error = with_id(Code::ReservedKindNotDraft, id);
                error.kind = kind;
                error.status = status;
                return std::unexpected(std::move(error));
            }
            break;
    }

    if (summary_template.empty()) return std::unexpected(with_id(Code::EmptySummaryTemplate, id));
    if (summary_template.size() > SUMMARY_TEMPLATE_MAX_BYTES) {
        return std::unexpected(with_id(Code::SummaryTemplateTooLong, id));
    }
    if (auto checked = check_summary_template(id, summary_template, captures); !checked) return checked;
    if (tags.size() > MAX_TAGS) return std::unexpected(with_id(Code::TooManyTags, id));
    for (const std::string& tag : tags) {
        // A tag fails if it is empty, longer than TAG_MAX_BYTES bytes, or changed by lower-casing;
        // the error names the offending tag.
        if (tag.empty() || tag.size() > TAG_MAX_BYTES || !is_lowercase(tag)) {
            RuleValidationError error = with_id(Code::BadTag, id);
            error.name = tag;
            return std::unexpected(std::move(error));
        }
    }
    if (examples.size() > MAX_EXAMPLES) return std::unexpected(with_id(Code::TooManyExamples, id));
    // Both bounds are checked, and the error records both values even when only one is too large.
    if (context_hint.before_lines > CONTEXT_HINT_MAX_LINES ||
        context_hint.after_lines > CONTEXT_HINT_MAX_LINES) {
        RuleValidationError error = with_id(Code::ContextHintTooLarge, id);
        error.before = context_hint.before_lines;
        error.after = context_hint.after_lines;
        return std::unexpected(std::move(error));
    }
    return {};
}

// Strings go through json::debug_quote and optionals through debug_optional. The examples are
// built first into a bracketed list. A Match example shows its kind and its captures in the map's
// iteration order; a NoMatch example shows its match field.
std::string RuleDefinition::debug_string() const {
    const auto text = [](const std::string& value) { return json::debug_quote(value); };
    std::string examples_text = "[";
    for (std::size_t i = 0; i < examples.size(); ++i) {
        const RuleExample& example = examples[i];
        if (i) examples_text += ", ";
        std::string expect;
        if (const auto* match = std::get_if<RuleExampleExpect::Match>(&example.expect.shape)) {
            std::string map = "{";
            bool first = true;
            for (const auto& [key, value] : match->captures) {
                if (!first) map += ", ";
                first = false;
                map += json::debug_quote(key) + ": " + json::debug_quote(value);
            }
            map += "}";
            expect =
                fmt::format("Match {{ kind: {}, captures: {} }}", debug_optional(match->kind, text), map);
        } else {
            expect = fmt::format("NoMatch {{ match: {} }}",
                                 std::get<RuleExampleExpect::NoMatch>(example.expect.shape).match);
        }
        examples_text += fmt::format(
            "RuleExample {{ stream: {}, input: {}, expect: {} }}",
            debug_optional(example.stream, [](Stream s) { return std::string(stream_debug_name(s)); }),
            json::debug_quote(example.input), expect);
    }
    examples_text += "]";
    return fmt::format(
        "RuleDefinition {{ id: {}, version: {}, kind: {}, status: {}, severity: {}, event_kind: {}, stream: "
        "{}, "
        "description: {}, pattern: {}, keywords: {}, captures: {}, summary_template: {}, tags: {}, "
        "rate_limit_per_min: {}, redact: {}, context_hint: ContextHint {{ before_lines: {}, after_lines: {} "
        "}}, "
        "examples: {} }}",
        json::debug_quote(id), version, rule_kind_display_name(kind), rule_status_display_name(status),
        severity_debug_name(severity), json::debug_quote(event_kind),
        debug_optional(stream, [](Stream s) { return std::string(stream_debug_name(s)); }),
        debug_optional(description, text), debug_optional(pattern, text),
        debug_optional(keywords, [](const std::vector<std::string>& list) { return debug_list(list); }),
        debug_list(captures), json::debug_quote(summary_template), debug_list(tags),
        debug_optional(rate_limit_per_min, [](std::uint32_t n) { return std::to_string(n); }),
        debug_list(redact), context_hint.before_lines, context_hint.after_lines, examples_text);
}

}  // namespace cw::core
