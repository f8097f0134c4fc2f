#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/capture_map.h"
#include "core/severity.h"
#include "core/stream.h"
#include "core/variant_error.h"

namespace cw::core {

/// How a rule matches. Only `Keyword` and `Regex` run; every other kind must stay `Draft`.
enum class RuleKind : std::uint8_t {
    Keyword = 0,
    Regex,
    Prompt,
    ExitCode,
    StreamMarker,
    ProgressCollapse,
    Dedupe,
    Threshold,
    Sequence,
    Anchor,
    Custom,
};

inline constexpr std::array<std::string_view, 11> RULE_KIND_NAMES = {
    "keyword", "regex",     "prompt",   "exit_code", "stream_marker", "progress_collapse",
    "dedupe",  "threshold", "sequence", "anchor",    "custom"};
inline constexpr std::array<std::string_view, 11> RULE_KIND_DISPLAY_NAMES = {
    "Keyword", "Regex",     "Prompt",   "ExitCode", "StreamMarker", "ProgressCollapse",
    "Dedupe",  "Threshold", "Sequence", "Anchor",   "Custom"};

constexpr std::string_view rule_kind_name(RuleKind kind) noexcept {
    return RULE_KIND_NAMES[static_cast<std::uint8_t>(kind) % RULE_KIND_NAMES.size()];
}
/// The name validation messages print ("Keyword", "ExitCode", ...).
constexpr std::string_view rule_kind_display_name(RuleKind kind) noexcept {
    return RULE_KIND_DISPLAY_NAMES[static_cast<std::uint8_t>(kind) % RULE_KIND_DISPLAY_NAMES.size()];
}
/// Exact, case-sensitive.
std::optional<RuleKind> rule_kind_from_name(std::string_view name) noexcept;

/// Life-cycle state of a rule version; only `Active` rules are runtime-eligible.
enum class RuleStatus : std::uint8_t { Draft = 0, Active, Disabled, Deprecated, Tombstoned };

inline constexpr std::array<std::string_view, 5> RULE_STATUS_NAMES = {"draft", "active", "disabled",
                                                                      "deprecated", "tombstoned"};
inline constexpr std::array<std::string_view, 5> RULE_STATUS_DISPLAY_NAMES = {"Draft", "Active", "Disabled",
                                                                              "Deprecated", "Tombstoned"};

constexpr std::string_view rule_status_name(RuleStatus status) noexcept {
    return RULE_STATUS_NAMES[static_cast<std::uint8_t>(status) % RULE_STATUS_NAMES.size()];
}
constexpr std::string_view rule_status_display_name(RuleStatus status) noexcept {
    return RULE_STATUS_DISPLAY_NAMES[static_cast<std::uint8_t>(status) % RULE_STATUS_DISPLAY_NAMES.size()];
}
/// Exact, case-sensitive.
std::optional<RuleStatus> rule_status_from_name(std::string_view name) noexcept;

/// Context lines that belong with a rule's events; each at most `CONTEXT_HINT_MAX_LINES`.
struct ContextHint {
    std::uint32_t before_lines = 0;
    std::uint32_t after_lines = 0;
    friend bool operator==(const ContextHint&, const ContextHint&) = default;
};

/// What a rule example expects: `Match` (an optional event kind and expected captures) or `NoMatch`
/// (only the `match` flag). The JSON form has no tag: an object whose "match" member is a boolean is
/// `NoMatch`, any other object `Match`.
struct RuleExampleExpect {
    struct Match {
        std::optional<std::string> kind;
        CaptureMap captures;
        friend bool operator==(const Match&, const Match&) = default;
    };
    struct NoMatch {
        bool match = false;
        friend bool operator==(const NoMatch&, const NoMatch&) = default;
    };
    using Shape = std::variant<Match, NoMatch>;

    Shape shape;

    friend bool operator==(const RuleExampleExpect&, const RuleExampleExpect&) = default;
};

/// A sample line with its expected outcome.
struct RuleExample {
    std::optional<Stream> stream;
    std::string input;
    RuleExampleExpect expect;
    friend bool operator==(const RuleExample&, const RuleExample&) = default;
};

inline constexpr std::size_t RULE_ID_MAX_BYTES = 128;
inline constexpr std::size_t PATTERN_MAX_BYTES = 4096;
inline constexpr std::size_t SUMMARY_TEMPLATE_MAX_BYTES = 512;
inline constexpr std::size_t MAX_TAGS = 16;
inline constexpr std::size_t TAG_MAX_BYTES = 64;
inline constexpr std::size_t MAX_EXAMPLES = 16;
inline constexpr std::uint32_t CONTEXT_HINT_MAX_LINES = 1024;

struct RuleValidationError;

/// A rule: which output lines are signals and how to describe them. A plain value; the field order
/// is the declaration order of its JSON form. Validation (`validate`) is the one gate for content.
struct RuleDefinition {
    std::string id;
    std::uint32_t version = 0;
    RuleKind kind = RuleKind::Keyword;
    RuleStatus status = RuleStatus::Draft;
    Severity severity = Severity::Info;
    std::string event_kind;
    std::optional<Stream> stream;  ///< none: every stream
    std::optional<std::string> description;
    std::optional<std::string> pattern;
    std::optional<std::vector<std::string>> keywords;
    std::vector<std::string> captures;
    std::string summary_template;
    std::vector<std::string> tags;
    std::optional<std::uint32_t> rate_limit_per_min;
    std::vector<std::string> redact;
    ContextHint context_hint;
    std::vector<RuleExample> examples;

    /// Whether the rule reads lines of `line_stream`: a rule without a stream reads them all.
    bool applies_to(Stream line_stream) const noexcept { return !stream || *stream == line_stream; }

    /// The first failure in the fixed order (id, version, event kind, kind-specific pattern/keywords/
    /// status, summary template, placeholders, tags, examples, context hint). Pure; compiles a regex
    /// pattern only to test it.
    std::expected<void, RuleValidationError> validate() const;

    /// Diagnostic text form: the type name, then each field by name.
    std::string debug_string() const;

    friend bool operator==(const RuleDefinition&, const RuleDefinition&) = default;
};

/// The error of `RuleDefinition::validate`; only its display text leaves the core.
struct RuleValidationError {
    enum class Code : std::uint8_t {
        EmptyId = 0,
        IdTooLong,
        BadVersion,
        EmptyEventKind,
        PatternRequired,
        KeywordsRequired,
        PatternTooLong,
        ForbiddenConstruct,
        PatternCompile,
        EmptySummaryTemplate,
        SummaryTemplateTooLong,
        UnknownCapture,
        UnbalancedPlaceholder,
        TooManyTags,
        BadTag,
        TooManyExamples,
        ContextHintTooLarge,
        ReservedKindNotDraft,
    };

    Code code = Code::EmptyId;
    std::string rule_id;                    ///< every code but EmptyId and BadVersion
    std::uint32_t version = 0;              ///< BadVersion
    RuleKind kind = RuleKind::Keyword;      ///< PatternRequired, KeywordsRequired, ReservedKindNotDraft
    RuleStatus status = RuleStatus::Draft;  ///< ReservedKindNotDraft
    std::string construct;                  ///< ForbiddenConstruct: "lookaround" or "backreference"
    std::string detail;                     ///< ForbiddenConstruct detail; PatternCompile engine message
    std::string name;                       ///< UnknownCapture placeholder name; BadTag tag
    std::size_t offset = 0;                 ///< UnbalancedPlaceholder byte offset of the "$"
    std::uint32_t before = 0;               ///< ContextHintTooLarge
    std::uint32_t after = 0;                ///< ContextHintTooLarge

    std::string display() const;

    friend bool operator==(const RuleValidationError&, const RuleValidationError&) = default;
};

/// Lookaround openers ("(?=", "(?!", "(?<=", "(?<!" in that order, anywhere) and backreferences
/// ("\1" to "\9", escapes skipped in pairs). `ForbiddenConstruct` on the first found.
std::expected<void, RuleValidationError> check_forbidden_constructs(std::string_view rule_id,
                                                                    std::string_view pattern);

/// `PatternCompile` carrying the engine's message.
RuleValidationError pattern_compile_error(std::string_view rule_id, std::string_view engine_message);

/// Placeholders "${name}" must name "0", "match", "line" or a declared capture; an unclosed one is
/// `UnbalancedPlaceholder` at its "$".
std::expected<void, RuleValidationError> check_summary_template(std::string_view rule_id,
                                                                std::string_view summary_template,
                                                                const std::vector<std::string>& captures);

/// Why a summary could not be rendered; the caller then uses the raw template.
struct SummaryRenderError {
    enum class Code : std::uint8_t { MissingCapture, UnclosedPlaceholder };
    Code code = Code::MissingCapture;
    std::string name;        ///< MissingCapture
    std::size_t offset = 0;  ///< UnclosedPlaceholder: the "$"
    friend bool operator==(const SummaryRenderError&, const SummaryRenderError&) = default;
};

/// Replaces each "${name}" by the capture of that exact name.
std::expected<std::string, SummaryRenderError> render_summary(std::string_view summary_template,
                                                              const CaptureMap& captures);

}  // namespace cw::core

template <>
struct fmt::formatter<cw::core::RuleValidationError>
    : cw::core::DisplayFormatter<cw::core::RuleValidationError> {};
