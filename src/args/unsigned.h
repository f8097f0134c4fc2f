#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace cw::args {

/// Why a text is not an unsigned decimal number.
enum class UnsignedError {
    Empty,         ///< "cannot parse integer from empty string"
    InvalidDigit,  ///< "invalid digit found in string"
    Overflow,      ///< "number too large to fit in target type"
};

/// The reason text of `error`, as the programs print it after a rejected value.
std::string_view unsigned_error_text(UnsignedError error);

/// The strict unsigned 64-bit reading every program shares: at most one leading "+", then one or more
/// ASCII digits and nothing else (no blank, no "-"), at most 18446744073709551615. A lone "+" is an
/// invalid digit.
std::expected<std::uint64_t, UnsignedError> parse_unsigned(std::string_view text);

}  // namespace cw::args
