#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace cw::json {

/// The one failure of reading JSON: a message and the place where reading stopped. Line counts from 1
/// (1 plus the line feeds before the point); column is the number of bytes between the last line feed
/// before the point (or the start) and the point. Line 0 means "no position" (a failure found while
/// decoding a held `Value`). Displays as the message alone without a position, otherwise as
/// "{message} at line {line} column {column}".
struct DecodeError {
    std::string message;
    std::uint64_t line = 0;
    std::uint64_t column = 0;

    std::string display() const;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

}  // namespace cw::json

template <>
struct fmt::formatter<cw::json::DecodeError> : fmt::formatter<std::string_view> {
    auto format(const cw::json::DecodeError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};
