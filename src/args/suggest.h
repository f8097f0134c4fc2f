#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cw::args {

/// The candidate closest to `typed` when it is close enough to be what was meant (Jaro similarity
/// above 0.7, the best one, the first of equals); none otherwise.
std::optional<std::string> closest_match(std::string_view typed, std::span<const std::string> candidates);

/// Jaro similarity of two byte strings, 0 (nothing in common) to 1 (equal).
double jaro_similarity(std::string_view a, std::string_view b);

}  // namespace cw::args
