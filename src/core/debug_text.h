#pragma once

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace cw::core {

// The diagnostic forms of lists and optional values; texts inside them are quoted with the JSON kit's
// `debug_quote`, so a diagnostic line stays one line whatever the texts hold.

/// `["a", "b"]`.
std::string debug_list(const std::vector<std::string>& items);

/// `Some(<show(value)>)` or `None`.
template <class T, class Show>
std::string debug_optional(const std::optional<T>& value, Show&& show) {
    return value ? fmt::format("Some({})", show(*value)) : std::string("None");
}

/// `Some("x")` or `None`.
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace cw::core
