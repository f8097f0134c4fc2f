#include "core/debug_text.h"

#include "json/describe.h"

namespace cw::core {

std::string debug_quoted(std::string_view text) {
    // One quoting rule for every diagnostic text of the system: the JSON kit's.
    return json::debug_quote(text);
}

}  // namespace cw::core
