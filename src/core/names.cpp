// Name lookups of the small enumerations.
#include "core/event.h"
#include "core/rule.h"
#include "core/severity.h"
#include "core/stream.h"

namespace cw::core {
namespace {

// A linear search returns the matching position cast to the enum, so each names array must list
// its names in the enum's value order. The first match wins.
template <class Enum, std::size_t N>
std::optional<Enum> find_name(const std::array<std::string_view, N>& names, std::string_view name) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

}  // namespace

std::optional<Severity> severity_from_name(std::string_view name) noexcept {
    return find_name<Severity>(SEVERITY_NAMES, name);
}

std::expected<Severity, ModelError> severity_from_str(std::string_view text) {
    if (auto severity = severity_from_name(text)) return *severity;
    // The error keeps the rejected text whole for its message.
    return std::unexpected(ModelError(ModelError::BadSeverity{std::string(text)}));
}

Stream stream_from_name(std::string_view name) noexcept {
    // An unknown stream name yields Other rather than none, so reading a stream name never fails.
    return find_name<Stream>(STREAM_NAMES, name).value_or(Stream::Other);
}

std::optional<RuleKind> rule_kind_from_name(std::string_view name) noexcept {
    return find_name<RuleKind>(RULE_KIND_NAMES, name);
}

std::optional<RuleStatus> rule_status_from_name(std::string_view name) noexcept {
    return find_name<RuleStatus>(RULE_STATUS_NAMES, name);
}

}  // namespace cw::core
