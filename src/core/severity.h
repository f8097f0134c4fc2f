#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/model_error.h"

namespace cw::core {

/// Seven levels stored as their rank 0 to 6; they compare by rank (a minimum-severity filter keeps
/// ranks at or above it). Per-severity counters are arrays of `SEVERITY_COUNT` indexed by rank.
enum class Severity : std::uint8_t { Trace = 0, Debug, Info, Low, Medium, High, Critical };

inline constexpr std::size_t SEVERITY_COUNT = 7;
inline constexpr std::array<std::string_view, SEVERITY_COUNT> SEVERITY_NAMES = {
    "trace", "debug", "info", "low", "medium", "high", "critical"};

constexpr std::uint8_t severity_rank(Severity severity) noexcept {
    return static_cast<std::uint8_t>(severity);
}

/// The wire name ("trace" ... "critical").
constexpr std::string_view severity_name(Severity severity) noexcept {
    return SEVERITY_NAMES[severity_rank(severity) % SEVERITY_COUNT];
}

/// Exact, case-sensitive lookup of the seven names; none otherwise (the JSON readers build their
/// "unknown variant" message from `SEVERITY_NAMES`).
std::optional<Severity> severity_from_name(std::string_view name) noexcept;

/// `Severity::from_str`: exact name or `ModelError::BadSeverity` carrying the input.
std::expected<Severity, ModelError> severity_from_str(std::string_view text);

}  // namespace cw::core

template <>
struct fmt::formatter<cw::core::Severity> : fmt::formatter<std::string_view> {
    auto format(cw::core::Severity severity, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(cw::core::severity_name(severity), ctx);
    }
};
