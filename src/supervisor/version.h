#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

// kBuildVersion, generated into the build tree from the version project() sets.
#include "supervisor/build_version.h"

namespace cw::supervisor {

/// major.minor.patch, compared in that order.
struct VersionTriple {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    friend auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};

/// Surrounding Unicode white space and leading lower-case "v"s dropped, then "MAJOR.MINOR[.PATCH]";
/// each piece counts up to its first "-", must be decimal (one leading "+" allowed) within 64 bits;
/// further pieces are ignored. None for anything else.
std::optional<VersionTriple> parse_version(std::string_view text);

}  // namespace cw::supervisor
