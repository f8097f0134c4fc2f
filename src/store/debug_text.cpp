/*
 * Formats stored strings, optionals and lists for diagnostic text, each string through one quoting
 * rule.
 */
#include "store/debug_text.h"

#include <fmt/format.h>

#include "core/debug_text.h"

namespace cw::store {

std::string debug_quote(std::string_view text) {
    // One quoting rule for every diagnostic text of the system.
    return core::debug_quoted(text);
}

std::string debug_optional(const std::optional<std::string>& text) {
    return text ? fmt::format("Some({})", debug_quote(*text)) : std::string("None");
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A separator goes before every item but the first: two items give ["a", "b"], none gives
        // [].
        if (i) out += ", ";
        out += debug_quote(items[i]);
    }
    out += "]";
    return out;
}

}  // namespace cw::store
