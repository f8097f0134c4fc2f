/*
 * Parses and writes JSON for the IPC layer. TextIn is a cursor over a byte view: peek skips
 * whitespace without consuming, and callers walk objects and arrays step by step with next_key,
 * object_colon, next_element, end_object and end_array, take a whole subtree with read_value, or
 * discard one with skip_value. Strings come back as views, either straight into the input or, once
 * an escape appears, into the shared scratch_ buffer, which each string read clears first.
 * Failures are Fault values that to_decode_error turns into a line and column. The free helpers
 * build error wording and describe values, and JsonOut appends escaped strings, keys and unsigned
 * integers to out_, using first_ to place commas.
 */
#include "ipc/request_json.h"

#include <fmt/format.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace cw::ipc {

namespace wire {
namespace {

// Only the four JSON whitespace bytes count, so a form feed or vertical tab between tokens is not
// skipped; peek stops on it and the caller then reports an unexpected character.
bool is_ws(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Returns 0 to 15 for a hex digit in either case and -1 for any other byte; hex4 tests the sign to
// detect a bad escape.
int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// Bytes that end a plain run inside a string: the quote, the backslash and the control bytes.
constexpr std::array<bool, 256> kStringStop = [] {
    // Built at compile time and shared by parse_str, which scans up to these bytes, and
    // JsonOut::string, which escapes exactly these. Bytes 0x80 and above stay false, so multi-byte
    // UTF-8 is copied inside plain runs untouched.
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

// Encodes one code point as 1 to 4 UTF-8 bytes without range checks; parse_escape only passes a
// non-surrogate hex4 value or a combined pair in 0x10000..0x10FFFF. Example: 0xE9 gives 0xC0|3 =
// 0xC3, then 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

// Rejects stray continuation bytes, lead bytes C0, C1 and F5 and above, truncated sequences,
// overlong 3- and 4-byte forms, surrogates and values above 0x10FFFF. Example: E0 80 80 decodes to
// 0 with length 3 and fails the cp < 0x800 test. An empty view is valid.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // Most text is ASCII: eight bytes at a time while no high bit is set.
        while (i + 8 <= n) {
            // memcpy allows an unaligned load, and the mask tests the high bit of all eight bytes,
            // so the result does not depend on byte order.
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A lead byte whose sequence would run past the end makes the text invalid rather than
        // being read out of bounds.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += len;
    }
    return true;
}

// Takes the shortest round-trip digits from to_chars in scientific form and lays them out again:
// exponents -5 to 15 become plain decimals with at least one fractional digit, and others become
// d.ddde±N. Examples: "1e+02" gives digits "1", exponent 2, int_len 3, so "100.0"; "1e-03" gives
// "0.001"; "1.5e-07" gives "1.5e-7".
std::string float_text(double value) {
    // Zero is handled first so the sign of -0.0, which compares equal to 0, survives as "-0.0".
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    // from_chars does not accept a leading '+', so the exponent's '+' is stepped over; a '-' is
    // parsed as part of the number.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exponent);
    std::string out = negative ? "-" : "";
    if (exponent >= -5 && exponent <= 15) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, int_len);
                out += '.';
                out += digits.substr(int_len);
            }
        }
    } else {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += exponent < 0 ? "e-" : "e+";
        out += std::to_string(exponent < 0 ? -exponent : exponent);
    }
    return out;
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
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
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += '"';
    return out;
}

// Picks the wording by class; floats go through float_text, so 100.0 reads as floating point
// `100.0` rather than `100`. The final return is reached only if cls holds a value outside the
// three enumerators.
std::string describe(const Number& number) {
    switch (number.cls) {
        case Number::Class::unsigned_int:
            return fmt::format("integer `{}`", number.u);
        case Number::Class::negative_int:
            return fmt::format("integer `{}`", number.i);
        case Number::Class::floating:
            return fmt::format("floating point `{}`", float_text(number.f));
    }
    return {};
}

std::string describe_string(std::string_view text) {
    return "string " + debug_quote(text);
}

// Containers are described only as sequence or map, without their contents, so messages stay short
// whatever the value's size.
std::string describe(const JsonValue& value) {
    switch (value.kind) {
        case JsonValue::Kind::null:
            return "null";
        case JsonValue::Kind::boolean:
            return value.boolean ? "boolean `true`" : "boolean `false`";
        case JsonValue::Kind::number:
            return describe(value.number);
        case JsonValue::Kind::string:
            return describe_string(value.text);
        case JsonValue::Kind::array:
            return "sequence";
        case JsonValue::Kind::object:
            return "map";
    }
    return {};
}

// These builders fix the error wording, for example invalid type: string "x", expected a number,
// where the expected text is supplied by the caller.
std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}
std::string duplicate_field(std::string_view key) {
    return fmt::format("duplicate field `{}`", key);
}

// words must point to count entries. One word gives `a`, two give `a` or `b`, and three or more
// give one of `a`, `b`, `c`. A count of zero takes the last branch and lists nothing after "one
// of".
std::string unknown_variant(std::string_view word, const std::string_view* words, std::size_t count) {
    std::string list;
    if (count == 1) {
        list = fmt::format("`{}`", words[0]);
    } else if (count == 2) {
        list = fmt::format("`{}` or `{}`", words[0], words[1]);
    } else {
        list = "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i) list += ", ";
            list += fmt::format("`{}`", words[i]);
        }
    }
    return fmt::format("unknown variant `{}`, expected {}", word, list);
}

// ---------------------------------------------------------------- TextIn

std::optional<unsigned char> TextIn::peek() {
    while (index_ < bytes_.size() && is_ws(static_cast<unsigned char>(bytes_[index_]))) ++index_;
    // The index is left on the first non-whitespace byte, so a following eat consumes that byte;
    // at the end nullopt is returned and the index equals the size.
    if (index_ >= bytes_.size()) return std::nullopt;
    return static_cast<unsigned char>(bytes_[index_]);
}

// budget_ counts the nesting still allowed. When the decrement reaches zero it is undone, so a
// failed enter leaves the budget unchanged. read_value pairs each successful enter with a leave
// before eating the closing bracket.
Status TextIn::enter() {
    if (--budget_ == 0) {
        ++budget_;
        return std::unexpected(error_at_next("recursion limit exceeded"));
    }
    return {};
}

// Reads exactly four hex digits, most significant first, so "00e9" yields 0xE9. Short input moves
// the index to the end so the error points there, and a bad digit is consumed before the error is
// built.
Read<std::uint16_t> TextIn::hex4() {
    if (index_ + 4 > bytes_.size()) {
        index_ = bytes_.size();
        return std::unexpected(error_here("EOF while parsing a string"));
    }
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
        const int d = hex_digit(static_cast<unsigned char>(bytes_[index_]));
        ++index_;
        if (d < 0) return std::unexpected(error_here("invalid escape"));
        n = static_cast<std::uint16_t>((n << 4) | d);
    }
    return n;
}

// The reader stands just after the backslash.
Status TextIn::parse_escape(bool keep) {
    if (index_ >= bytes_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(bytes_[index_++]);
    // Each simple escape stands for one byte. Only 'u' leaves the switch to reach the hex handling
    // below, and any other letter is an invalid escape.
    switch (c) {
        case '"':
            if (keep) scratch_.push_back('"');
            return {};
        case '\\':
            if (keep) scratch_.push_back('\\');
            return {};
        case '/':
            if (keep) scratch_.push_back('/');
            return {};
        case 'b':
            if (keep) scratch_.push_back('\b');
            return {};
        case 'f':
            if (keep) scratch_.push_back('\f');
            return {};
        case 'n':
            if (keep) scratch_.push_back('\n');
            return {};
        case 'r':
            if (keep) scratch_.push_back('\r');
            return {};
        case 't':
            if (keep) scratch_.push_back('\t');
            return {};
        case 'u':
            break;
        default:
            return std::unexpected(error_here("invalid escape"));
    }
    auto first = hex4();
    if (!first) return std::unexpected(first.error());
    if (!keep) return {};  // skipped text: hex digits tested, surrogates not paired
    std::uint32_t n = *first;
    // A low surrogate cannot come first, so it is rejected before any pairing is tried.
    if (n >= 0xDC00 && n <= 0xDFFF)
        return std::unexpected(error_here("lone leading surrogate in hex escape"));
    if (n < 0xD800 || n > 0xDBFF) {
        append_utf8(scratch_, n);
        return {};
    }
    if (index_ >= bytes_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    if (bytes_[index_] != '\\') {
        ++index_;
        return std::unexpected(error_here("unexpected end of hex escape"));
    }
    ++index_;
    if (index_ >= bytes_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    if (bytes_[index_] != 'u') {
        ++index_;
        return std::unexpected(error_here("unexpected end of hex escape"));
    }
    ++index_;
    auto second = hex4();
    if (!second) return std::unexpected(second.error());
    if (*second < 0xDC00 || *second > 0xDFFF)
        return std::unexpected(error_here("lone leading surrogate in hex escape"));
    append_utf8(scratch_, (((n - 0xD800) << 10) | (*second - 0xDC00u)) + 0x10000u);
    return {};
}

// The index must be on the opening quote, which is skipped without checking. A string with no
// escapes is returned as a view into the input with no copy. After the first escape, plain runs
// and decoded escapes are built in scratch_ and the result views scratch_, so it lasts only until
// the next string read. With keep false nothing is stored and skip_value ignores the result.
Read<std::string_view> TextIn::parse_str(bool keep) {
    ++index_;  // opening quote
    scratch_.clear();
    bool escaped = false;
    // run marks where the pending plain bytes begin; they are copied into scratch_ only when an
    // escape or the closing quote ends them.
    std::size_t run = index_;
    const std::size_t size = bytes_.size();
    const char* data = bytes_.data();
    while (true) {
        while (index_ < size && !kStringStop[static_cast<unsigned char>(data[index_])]) ++index_;
        if (index_ >= size) return std::unexpected(error_here("EOF while parsing a string"));
        const auto c = static_cast<unsigned char>(bytes_[index_]);
        if (c == '"') {
            std::string_view text;
            if (escaped) {
                if (keep) scratch_.append(bytes_.substr(run, index_ - run));
                text = scratch_;
            } else {
                text = bytes_.substr(run, index_ - run);
            }
            ++index_;
            // UTF-8 is checked only when the text is kept, so strings and keys passed over by
            // skip_value are not validated. The check runs after the quote is consumed, so the
            // error position follows the string.
            if (keep && !is_valid_utf8(text))
                return std::unexpected(error_here("invalid unicode code point"));
            return text;
        }
        if (c == '\\') {
            if (keep) scratch_.append(bytes_.substr(run, index_ - run));
            escaped = true;
            ++index_;
            if (auto st = parse_escape(keep); !st) return std::unexpected(st.error());
            run = index_;
            continue;
        }
        // A raw control byte inside a string is an error, consumed first like the other bad bytes.
        if (c < 0x20) {
            ++index_;
            return std::unexpected(
                error_here("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        ++index_;
    }
}

// The decoded text is always kept here; only skip_value calls parse_str with keep false.
Read<std::string_view> TextIn::read_str() {
    return parse_str(true);
}

// Matches the rest of a literal after its first letter was eaten: "nul" at the end fails with EOF,
// and "nulL" fails as expected ident. Bytes after the literal are left for the caller, so "nullx"
// leaves 'x' unread.
Status TextIn::read_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= bytes_.size()) return std::unexpected(error_here("EOF while parsing a value"));
        const char c = bytes_[index_++];
        if (c != expected) return std::unexpected(error_here("expected ident"));
    }
    return {};
}

// Grammar of a number from the point (a '-' or digit); leaves the point after it. Shared by reading and
// skipping: reading then converts the text.
Status TextIn::skip_number() {
    // An optional '-' is followed by either a lone 0 or a digit 1-9 and more digits, then an
    // optional fraction and exponent that each need at least one digit. So "01", "1." and "1e+"
    // fail as invalid numbers, and "-" alone fails as EOF. Callers dispatch here only on '-' or a
    // digit, so "+1" never arrives.
    if (index_ < bytes_.size() && bytes_[index_] == '-') ++index_;
    if (index_ >= bytes_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    const char first = bytes_[index_++];
    if (first == '0') {
        if (index_ < bytes_.size() && bytes_[index_] >= '0' && bytes_[index_] <= '9')
            return std::unexpected(error_at_next("invalid number"));
    } else if (first >= '1' && first <= '9') {
        while (index_ < bytes_.size() && bytes_[index_] >= '0' && bytes_[index_] <= '9') ++index_;
    } else {
        return std::unexpected(error_here("invalid number"));
    }
    if (index_ < bytes_.size() && bytes_[index_] == '.') {
        ++index_;
        if (index_ >= bytes_.size()) return std::unexpected(error_here("EOF while parsing a value"));
        if (bytes_[index_] < '0' || bytes_[index_] > '9')
            return std::unexpected(error_at_next("invalid number"));
        while (index_ < bytes_.size() && bytes_[index_] >= '0' && bytes_[index_] <= '9') ++index_;
    }
    if (index_ < bytes_.size() && (bytes_[index_] == 'e' || bytes_[index_] == 'E')) {
        ++index_;
        if (index_ < bytes_.size() && (bytes_[index_] == '+' || bytes_[index_] == '-')) ++index_;
        if (index_ >= bytes_.size()) return std::unexpected(error_here("EOF while parsing a value"));
        if (bytes_[index_] < '0' || bytes_[index_] > '9')
            return std::unexpected(error_at_next("invalid number"));
        while (index_ < bytes_.size() && bytes_[index_] >= '0' && bytes_[index_] <= '9') ++index_;
    }
    return {};
}

// Validates with skip_number, then classifies: "42" is unsigned_int, "-7" is negative_int, and
// anything with '.', 'e' or 'E' is floating. An integer that overflows its type, such as
// 18446744073709551616, falls through to strtod as a float. strtod needs a NUL-terminated string,
// hence the copy.
Read<Number> TextIn::read_number() {
    const std::size_t start = index_;
    if (auto st = skip_number(); !st) return std::unexpected(st.error());
    const std::string_view text = bytes_.substr(start, index_ - start);
    Number n;
    const bool integral = text.find_first_of(".eE") == std::string_view::npos;
    if (integral && text.front() != '-') {
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n.u);
        if (ec == std::errc{} && p == text.data() + text.size()) {
            n.cls = Number::Class::unsigned_int;
            return n;
        }
    } else if (integral && text != "-0") {
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n.i);
        if (ec == std::errc{} && p == text.data() + text.size()) {
            n.cls = Number::Class::negative_int;
            return n;
        }
    }
    n.cls = Number::Class::floating;
    const std::string copy(text);
    errno = 0;
    n.f = std::strtod(copy.c_str(), nullptr);
    // A value too large for a double, such as 1e400, becomes infinity and is reported out of
    // range.
    if (std::isinf(n.f)) return std::unexpected(error_here("number out of range"));
    return n;
}

// Consumes a scalar so the error can name the actual value found, for example invalid type:
// boolean `true`, expected a string. For '[' and '{' nothing is consumed. If the scalar itself is
// malformed, that parse error is returned instead.
Fault TextIn::invalid_type_here(std::string_view expected) {
    auto c = peek();
    if (!c) return error_at_next("EOF while parsing a value");
    switch (*c) {
        case 'n':
            eat();
            if (auto st = read_ident("ull"); !st) return st.error();
            return error_here(invalid_type("null", expected));
        case 't':
            eat();
            if (auto st = read_ident("rue"); !st) return st.error();
            return error_here(invalid_type("boolean `true`", expected));
        case 'f':
            eat();
            if (auto st = read_ident("alse"); !st) return st.error();
            return error_here(invalid_type("boolean `false`", expected));
        case '"': {
            auto s = read_str();
            if (!s) return s.error();
            return error_here(invalid_type(describe_string(*s), expected));
        }
        case '[':
            return error_here(invalid_type("sequence", expected));
        case '{':
            return error_here(invalid_type("map", expected));
        default:
            if (*c == '-' || (*c >= '0' && *c <= '9')) {
                auto n = read_number();
                if (!n) return n.error();
                return error_here(invalid_type(describe(*n), expected));
            }
            return error_at_next("expected value");
    }
}

// first belongs to the caller, starts true and is cleared after the first key. At '}' an empty
// optional is returned without consuming the brace, which end_object then takes. A comma followed
// by '}' is reported as a trailing comma. The key view can point into scratch_, so it lasts only
// until the next string read.
Read<std::optional<std::string_view>> TextIn::next_key(bool& first) {
    auto c = peek();
    if (!c) return std::unexpected(error_at_next("EOF while parsing an object"));
    if (*c == '}') return std::optional<std::string_view>{};
    if (!first) {
        if (*c != ',') return std::unexpected(error_at_next("expected `,` or `}`"));
        eat();
        c = peek();
        if (!c) return std::unexpected(error_at_next("EOF while parsing a value"));
        if (*c == '}') return std::unexpected(error_at_next("trailing comma"));
    }
    first = false;
    if (*c != '"') return std::unexpected(error_at_next("key must be a string"));
    auto key = read_str();
    if (!key) return std::unexpected(key.error());
    return std::optional<std::string_view>{*key};
}

// Skips whitespace and consumes the ':' that must sit between a key and its value.
Status TextIn::object_colon() {
    auto c = peek();
    if (!c) return std::unexpected(error_at_next("EOF while parsing an object"));
    if (*c != ':') return std::unexpected(error_at_next("expected `:`"));
    eat();
    return {};
}

// Returns false at ']' without consuming it, and true when a value must be read next, after eating
// the separating comma on later elements.
Read<bool> TextIn::next_element(bool& first) {
    auto c = peek();
    if (!c) return std::unexpected(error_at_next("EOF while parsing a list"));
    if (*c == ']') return false;
    if (!first) {
        if (*c != ',') return std::unexpected(error_at_next("expected `,` or `]`"));
        eat();
        c = peek();
        if (!c) return std::unexpected(error_at_next("EOF while parsing a value"));
        if (*c == ']') return std::unexpected(error_at_next("trailing comma"));
    }
    first = false;
    return true;
}

// Consumes the closing '}' when it is next. A ',' there means more members than expected and is
// reported as a trailing comma; anything else is trailing characters.
Status TextIn::end_object() {
    auto c = peek();
    if (!c) return std::unexpected(error_at_next("EOF while parsing an object"));
    if (*c == '}') {
        eat();
        return {};
    }
    if (*c == ',') return std::unexpected(error_at_next("trailing comma"));
    return std::unexpected(error_at_next("trailing characters"));
}

// After a ',' it looks one token further so that "[1,]" is reported as a trailing comma, while
// extra elements are reported as trailing characters.
Status TextIn::end_array() {
    auto c = peek();
    if (!c) return std::unexpected(error_at_next("EOF while parsing a list"));
    if (*c == ']') {
        eat();
        return {};
    }
    if (*c == ',') {
        eat();
        auto d = peek();
        if (d && *d == ']') return std::unexpected(error_at_next("trailing comma"));
        return std::unexpected(error_at_next("trailing characters"));
    }
    return std::unexpected(error_at_next("trailing characters"));
}

// After an error inside an object, this consumes a '}' that is next and reports nothing otherwise.
void TextIn::close_object_after_fault() {
    auto c = peek();
    if (c && *c == '}') eat();
}

// A ',' is eaten and the following peek only moves past whitespace; nothing after it is checked.
void TextIn::close_array_after_fault() {
    auto c = peek();
    if (!c) return;
    if (*c == ']') {
        eat();
    } else if (*c == ',') {
        eat();
        peek();
    }
}

// It does not use budget_, so skipped values have no depth limit.
Status TextIn::skip_value() {
    // An explicit stack of open brackets: hostile nesting costs memory in proportion to the frame, never
    // call depth.
    std::vector<char> open;
    // need_value is true while a value is due. A container is pushed only after its opening
    // bracket, and for objects its first key and colon, have been consumed. The loop then expects
    // either the innermost closing bracket or a ',' and the next element or member. Example:
    // [1,{"a":[]}] pushes '[' and '{', handles [] inline, then pops both.
    bool need_value = true;
    while (true) {
        if (need_value) {
            auto c = peek();
            if (!c) return std::unexpected(error_at_next("EOF while parsing a value"));
            switch (*c) {
                case 'n':
                    eat();
                    if (auto st = read_ident("ull"); !st) return st;
                    break;
                case 't':
                    eat();
                    if (auto st = read_ident("rue"); !st) return st;
                    break;
                case 'f':
                    eat();
                    if (auto st = read_ident("alse"); !st) return st;
                    break;
                case '"':
                    if (auto s = parse_str(false); !s) return std::unexpected(s.error());
                    break;
                case '[': {
                    eat();
                    auto d = peek();
                    if (!d) return std::unexpected(error_at_next("EOF while parsing a list"));
                    // Empty containers are closed at once and never pushed, so every entry on the
                    // stack still has a value pending.
                    if (*d == ']') {
                        eat();
                        break;
                    }
                    open.push_back('[');
                    continue;
                }
                case '{': {
                    eat();
                    auto d = peek();
                    if (!d) return std::unexpected(error_at_next("EOF while parsing an object"));
                    if (*d == '}') {
                        eat();
                        break;
                    }
                    if (*d != '"') return std::unexpected(error_at_next("key must be a string"));
                    if (auto s = parse_str(false); !s) return std::unexpected(s.error());
                    if (auto st = object_colon(); !st) return st;
                    open.push_back('{');
                    continue;
                }
                default:
                    if (*c == '-' || (*c >= '0' && *c <= '9')) {
                        if (auto st = skip_number(); !st) return st;
                        break;
                    }
                    return std::unexpected(error_at_next("expected value"));
            }
            need_value = false;
        }
        // An empty stack means the outermost value is finished.
        if (open.empty()) return {};
        auto c = peek();
        const bool in_object = open.back() == '{';
        if (!c)
            return std::unexpected(
                error_at_next(in_object ? "EOF while parsing an object" : "EOF while parsing a list"));
        if (*c == (in_object ? '}' : ']')) {
            eat();
            open.pop_back();
            continue;
        }
        if (*c != ',')
            return std::unexpected(error_at_next(in_object ? "expected `,` or `}`" : "expected `,` or `]`"));
        eat();
        auto d = peek();
        if (!d) return std::unexpected(error_at_next("EOF while parsing a value"));
        if (*d == (in_object ? '}' : ']')) return std::unexpected(error_at_next("trailing comma"));
        if (in_object) {
            if (*d != '"') return std::unexpected(error_at_next("key must be a string"));
            if (auto s = parse_str(false); !s) return std::unexpected(s.error());
            if (auto st = object_colon(); !st) return st;
        }
        need_value = true;
    }
}

// Builds the value tree recursively, with enter limiting depth for arrays and objects. Elements
// and members are appended in input order, and a repeated key adds a second member rather than
// replacing the first.
Read<JsonValue> TextIn::read_value() {
    auto c = peek();
    if (!c) return std::unexpected(error_at_next("EOF while parsing a value"));
    JsonValue v;
    switch (*c) {
        case 'n':
            eat();
            if (auto st = read_ident("ull"); !st) return std::unexpected(st.error());
            return v;
        case 't':
        case 'f':
            eat();
            if (auto st = read_ident(*c == 't' ? "rue" : "alse"); !st) return std::unexpected(st.error());
            v.kind = JsonValue::Kind::boolean;
            v.boolean = *c == 't';
            return v;
        case '"': {
            auto s = read_str();
            if (!s) return std::unexpected(s.error());
            v.kind = JsonValue::Kind::string;
            v.text = *s;
            return v;
        }
        case '[': {
            if (auto st = enter(); !st) return std::unexpected(st.error());
            eat();
            v.kind = JsonValue::Kind::array;
            bool first = true;
            while (true) {
                auto more = next_element(first);
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                auto item = read_value();
                if (!item) return std::unexpected(item.error());
                v.items.push_back(std::move(*item));
            }
            // next_element returned false while the index was on ']', so eat consumes that
            // bracket.
            leave();
            eat();
            return v;
        }
        case '{': {
            if (auto st = enter(); !st) return std::unexpected(st.error());
            eat();
            v.kind = JsonValue::Kind::object;
            bool first = true;
            while (true) {
                auto key = next_key(first);
                if (!key) return std::unexpected(key.error());
                if (!*key) break;
                // The key is copied before the value is read, because reading a string value can
                // clear scratch_, which the key view may point into.
                std::string k(**key);
                if (auto st = object_colon(); !st) return std::unexpected(st.error());
                auto item = read_value();
                if (!item) return std::unexpected(item.error());
                v.members.emplace_back(std::move(k), std::move(*item));
            }
            leave();
            eat();
            return v;
        }
        default:
            if (*c == '-' || (*c >= '0' && *c <= '9')) {
                auto n = read_number();
                if (!n) return std::unexpected(n.error());
                v.kind = JsonValue::Kind::number;
                v.number = *n;
                return v;
            }
            return std::unexpected(error_at_next("expected value"));
    }
}

DecodeError to_decode_error(const Fault& fault, std::string_view bytes) {
    DecodeError e;
    e.message = fault.message;
    const std::size_t at = std::min(fault.at.value_or(bytes.size()), bytes.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (bytes[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    e.line = line;
    e.column = at - line_start;
    return e;
}

// ---------------------------------------------------------------- JsonOut

void JsonOut::string(std::string_view text) {
    out_.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!kStringStop[c]) continue;
        out_.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default:
                out_ += fmt::format("\\u{:04x}", c);
        }
    }
    out_.append(text.data() + run, text.size() - run);
    out_.push_back('"');
    first_ = false;
}

// A comma is written only when something was already written at this level, then the quoted key
// and ':'. The value written next clears first_ again.
void JsonOut::key(std::string_view key) {
    if (!first_) out_.push_back(',');
    string(key);
    out_.push_back(':');
}

// A uint64_t has at most 20 decimal digits, so the 24-byte buffer always fits.
void JsonOut::u64(std::uint64_t value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
    first_ = false;
}

}  // namespace wire
}  // namespace cw::ipc
