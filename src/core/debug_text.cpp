/*
 * Builds the diagnostic text of string lists and optional strings, quoting each text with the JSON
 * kit's `debug_quote`.
 */
#include "core/debug_text.h"

#include "json/describe.h"

namespace cw::core {

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The separator goes before every item but the first, so an empty list gives "[]".
        if (i) out += ", ";
        out += json::debug_quote(items[i]);
    }
    return out + "]";
}

std::string debug_optional(const std::optional<std::string>& text) {
    return debug_optional(text, [](const std::string& value) { return json::debug_quote(value); });
}

}  // namespace cw::core
