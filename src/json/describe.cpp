/*
 * Builds the wording of failure messages. float_text and debug_quote turn doubles and strings into
 * short readable text. The describe functions name a value by its kind and content, and word_list
 * joins the words a reader would have accepted. The message functions place these pieces into the
 * fixed sentence forms. describe works from a held Value through the per-kind describers, and the
 * reader calls those describers directly for values it has only scanned. No state is kept: each
 * call builds and returns a new string.
 */
#include "json/describe.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "json/writer.h"

namespace cw::json {

std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Zero is settled here with its sign kept, so minus zero prints as "-0.0" and plus zero as
    // "0.0".
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    char buffer[64];
    // Scientific form with no precision gives the shortest digits that read back as the same
    // double, for example 1234.5 becomes "1.2345e+03"; 64 bytes hold any such text.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));

    std::string out;
    // The sign is moved to the output first, so the digit and exponent handling below only sees
    // the magnitude.
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    // For "1.2345e+03", digits becomes "12345" and exponent 3; atoi accepts the '+' sign.
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());

    if (exponent >= -5 && exponent <= 15) {
        if (exponent >= 0) {
            // whole is the count of digits before the point. With exponent 3 it is 4, so "12345"
            // gives "1234.5", while 1e3 (digits "1") is padded to "1000.0" so a point and a digit
            // always follow.
            auto whole = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= whole) {
                out += digits;
                out.append(whole - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, whole);
                out += '.';
                out += digits.substr(whole);
            }
        } else {
            // A negative exponent puts -exponent-1 zeros after "0.": 1.5e-3 gives "0." then two
            // zeros then "15", which is "0.0015".
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
        return out;
    }
    // Outside -5..15 the text is one digit, any other digits after a point, then a signed unpadded
    // exponent: 1e16 gives "1e+16" and 1.25e-7 gives "1.25e-7".
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exponent));
    return out;
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        // Decode one code point to decide on C1 controls; other multi-byte sequences are copied.
        if (b < 0x80) {
            switch (b) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case 0:
                    out += "\\0";
                    break;
                default:
                    if (b < 0x20 || b == 0x7f)
                        out += fmt::format("\\u{{{:x}}}", b);
                    else
                        out.push_back(static_cast<char>(b));
            }
            ++i;
            continue;
        }
        // The sequence length comes from the lead byte alone: 0xf0 and up give 4, 0xe0 and up give
        // 3, and every other byte of 0x80 or more gives 2.
        std::size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
        if (b == 0xc2 && i + 1 < text.size()) {
            auto c = static_cast<unsigned char>(text[i + 1]);
            if (c >= 0x80 && c <= 0x9f) {
                out += fmt::format("\\u{{{:x}}}", c);
                i += 2;
                continue;
            }
        }
        // Only continuation bytes belong to the sequence: a control byte after a broken lead byte is still
        // escaped, so a quoted text stays on one line whatever it holds.
        std::size_t end = i + 1;
        while (end < text.size() && end < i + len && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
            ++end;
        out += text.substr(i, end - i);
        i = end;
    }
    out += '"';
    return out;
}

std::string describe_unsigned(std::uint64_t value) {
    return fmt::format("integer `{}`", value);
}
std::string describe_negative(std::int64_t value) {
    return fmt::format("integer `{}`", value);
}
std::string describe_float(double value) {
    return fmt::format("floating point `{}`", float_text(value));
}
std::string describe_string(std::string_view text) {
    return "string " + debug_quote(text);
}

std::string describe(const Value& value) {
    switch (value.kind()) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return value.as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::unsigned_integer:
            return describe_unsigned(value.as_unsigned());
        case Kind::negative_integer:
            return describe_negative(value.as_negative());
        case Kind::floating:
            return describe_float(value.as_double());
        case Kind::string:
            return describe_string(value.as_string());
        case Kind::array:
            return "sequence";
        case Kind::object:
            return "map";
    }
    // Each listed kind returns inside the switch, so this line is reached only for a kind value
    // outside those cases.
    return "null";
}

std::string word_list(std::span<const std::string_view> words) {
    switch (words.size()) {
        case 0:
            // This is the phrase used for an empty list, so an enumeration with no words still
            // yields a readable message.
            return "there are no variants";
        case 1:
            return fmt::format("`{}`", words[0]);
        case 2:
            return fmt::format("`{}` or `{}`", words[0], words[1]);
        default:
            break;
    }
    // With three or more words, they are joined by commas with no "or": "one of `a`, `b`, `c`".
    std::string out = "one of ";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ", ";
        out += '`';
        out += words[i];
        out += '`';
    }
    return out;
}

std::string word_list(std::initializer_list<std::string_view> words) {
    // The span views the initializer list's storage, so it is only valid for the length of this
    // call.
    return word_list(std::span<const std::string_view>(words.begin(), words.size()));
}

namespace message {
std::string invalid_type(std::string_view description, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", description, expected);
}
std::string invalid_value(std::string_view description, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", description, expected);
}
std::string invalid_length(std::uint64_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}
std::string duplicate_field(std::string_view key) {
    return fmt::format("duplicate field `{}`", key);
}
std::string unknown_variant(std::string_view word, std::string_view list) {
    return fmt::format("unknown variant `{}`, expected {}", word, list);
}
std::string count_in_sequence(std::uint64_t count) {
    // Only a count of exactly 1 takes the singular form; 0 prints as "0 elements in sequence".
    return count == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", count);
}
}  // namespace message

}  // namespace cw::json
