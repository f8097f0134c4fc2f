/*
 * A strict decimal reader for unsigned 64-bit values, used to validate Unsigned arguments, with
 * one fixed reason text per error kind.
 */
#include "args/unsigned.h"

#include <limits>

namespace cw::args {

std::string_view unsigned_error_text(UnsignedError error) {
    switch (error) {
        case UnsignedError::Empty:
            return "cannot parse integer from empty string";
        case UnsignedError::InvalidDigit:
            return "invalid digit found in string";
        case UnsignedError::Overflow:
            return "number too large to fit in target type";
    }
    // Reached only for a value outside the three enumerators.
    return "invalid digit found in string";
}

std::expected<std::uint64_t, UnsignedError> parse_unsigned(std::string_view text) {
    if (text.empty()) return std::unexpected(UnsignedError::Empty);
    // Only one '+' is removed, so "++5" fails on its second '+' as an invalid digit.
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::unexpected(UnsignedError::InvalidDigit);
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    bool overflow = false;
    // Every character is checked before overflow is reported, so "99999999999999999999x" is an invalid
    // digit, not an overflow.
    for (const char c : text) {
        if (c < '0' || c > '9') return std::unexpected(UnsignedError::InvalidDigit);
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit fits exactly when value <= (max - digit) / 10. With value
        // 1844674407370955161, digit 5 passes and yields the maximum, while digit 6 meets the
        // bound 1844674407370955160 and sets overflow.
        if (overflow || value > (kMax - digit) / 10) {
            overflow = true;
            continue;
        }
        value = value * 10 + digit;
    }
    if (overflow) return std::unexpected(UnsignedError::Overflow);
    return value;
}

}  // namespace cw::args
