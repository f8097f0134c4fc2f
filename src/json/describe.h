#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "json/value.h"

namespace cw::json {

/// Shortest decimal text that reads back as the same double. Plain notation when the decimal exponent
/// of the first significant digit lies in -5..15, with at least one digit after the point ("1.0",
/// "0.00001"); otherwise one digit, the remaining digits after a point if any, then "e+" or "e-" and the
/// exponent ("1e+16", "1.8446744073709552e+19", "1e-7"). Minus zero is "-0.0". Non-finite values have
/// no JSON text; they come out as "inf", "-inf" or "NaN" here and as null from the writer.
std::string float_text(double value);

/// The text between double quotes for a failure message: `"` and `\` get a backslash, tab, carriage
/// return and line feed become \t \r \n, NUL becomes \0, every other control character (C0, DEL, C1)
/// becomes \u{hex} in lower case. Invalid UTF-8 is not expected (kept text is always valid).
std::string debug_quote(std::string_view text);

/// What failure messages call a value: "boolean `true`", "integer `5`", "floating point `1.0`",
/// "string \"x\"", "null", "sequence", "map".
std::string describe(const Value& value);
std::string describe_unsigned(std::uint64_t value);
std::string describe_negative(std::int64_t value);
std::string describe_float(double value);
std::string describe_string(std::string_view text);

/// The list of words in "unknown variant" messages: "`a`" for one, "`a` or `b`" for two, "one of `a`,
/// `b`, `c`" for three or more, "there are no variants" for none.
std::string word_list(std::span<const std::string_view> words);
std::string word_list(std::initializer_list<std::string_view> words);

/// The message formats shared by every reader.
namespace message {
std::string invalid_type(std::string_view description, std::string_view expected);
std::string invalid_value(std::string_view description, std::string_view expected);
std::string invalid_length(std::uint64_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
/// "unknown variant `{word}`, expected {list}" with `list` as built by word_list.
std::string unknown_variant(std::string_view word, std::string_view list);
/// "1 element in sequence" / "N elements in sequence".
std::string count_in_sequence(std::uint64_t count);
}  // namespace message

}  // namespace cw::json
