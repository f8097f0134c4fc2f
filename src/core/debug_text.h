#pragma once

#include <string>
#include <string_view>

namespace cw::core {

/// A text in double quotes as the diagnostic forms print it: a backslash before '"' and '\', tab,
/// carriage return, line feed and NUL as \t, \r, \n, \0, other control characters as \u{hex}; so a
/// diagnostic line stays one line whatever the text holds.
std::string debug_quoted(std::string_view text);

}  // namespace cw::core
