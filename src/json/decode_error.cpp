/*
 * Renders a decode failure as its message, with line and column when they are known.
 */
#include "json/decode_error.h"

namespace cw::json {

std::string DecodeError::display() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace cw::json
