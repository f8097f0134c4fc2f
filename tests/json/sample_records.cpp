/*
 * Implements the text form of the test Token: parse accepts "tok_" followed by a decimal number
 * that fits in 32 bits, and format writes it back in the same shape.
 */
#include "json/sample_records.h"

#include <charconv>

#include <fmt/format.h>

namespace cw::json::sample {

std::expected<Token, std::string> TokenText::parse(std::string_view text) {
    auto fail = [&](std::string_view reason) {
        return std::unexpected(fmt::format("could not parse token '{}': {}", text, reason));
    };
    if (!text.starts_with("tok_")) return fail("expected prefix 'tok'");
    std::string_view digits = text.substr(4);
    Token token;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), token.number);
    // from_chars stops at the first non-digit, so the end check refuses "tok_12x"; "tok_" alone is
    // refused as well.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
        return fail("bad number");
    return token;
}

std::string TokenText::format(const Token& token) {
    return fmt::format("tok_{}", token.number);
}

}  // namespace cw::json::sample
