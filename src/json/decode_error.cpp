#include "json/decode_error.h"

namespace cw::json {

std::string DecodeError::to_string() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace cw::json
