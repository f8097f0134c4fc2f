#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cw::store {

/// Text between double quotes with `"`, `\` and control characters backslash-escaped; the form that
/// debug texts and a few refusal texts of the store show a stored value in.
std::string debug_quote(std::string_view text);

/// `Some("x")` or `None`.
std::string debug_optional(const std::optional<std::string>& text);

/// `["a", "b"]`.
std::string debug_list(const std::vector<std::string>& items);

}  // namespace cw::store
