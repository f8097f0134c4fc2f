#pragma once
// The JSON layer under the request readers: a strict cursor over one frame's bytes, the buffered value
// of params that arrive before their method, and the texts that describe an offending value. Failures
// carry the byte index where they are placed; an unplaced failure is placed later by the innermost
// record or array reader that holds the value (so "missing field" lands after the record's closing
// brace, as the peer expects).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/decode_error.h"

namespace cw::ipc {

/// The one failure of request reading (the JSON kit's): message, line and column; displays as
/// "{message} at line {l} column {c}".
using DecodeError = json::DecodeError;

namespace wire {

/// A failure on its way out of the readers: `at` is the byte index of the point once placed.
struct Fault {
    std::string message;
    std::optional<std::size_t> at;
};

template <class T>
using Read = std::expected<T, Fault>;
using Status = std::expected<void, Fault>;

inline std::unexpected<Fault> fail(std::string message) {
    return std::unexpected(Fault{std::move(message), {}});
}

/// A number in one of the three classes of the grammar.
struct Number {
    enum class Class : std::uint8_t { unsigned_int, negative_int, floating };
    Class cls = Class::unsigned_int;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

/// A whole JSON value held in memory (params read before their method, tagged values). Objects keep
/// their pairs in input order, repeated keys included.
struct JsonValue {
    enum class Kind : std::uint8_t { null, boolean, number, string, array, object };
    using Member = std::pair<std::string, JsonValue>;

    Kind kind = Kind::null;
    bool boolean = false;
    Number number;
    std::string text;
    std::vector<JsonValue> items;
    std::vector<Member> members;

    // Defined after the class: the containers of the type itself must not be instantiated while it is
    // incomplete (clang with libstdc++ refuses that).
    JsonValue();
    JsonValue(const JsonValue&);
    JsonValue(JsonValue&&) noexcept;
    JsonValue& operator=(const JsonValue&);
    JsonValue& operator=(JsonValue&&) noexcept;
    ~JsonValue();

    bool is_null() const { return kind == Kind::null; }
};

inline JsonValue::JsonValue() = default;
inline JsonValue::JsonValue(const JsonValue&) = default;
inline JsonValue::JsonValue(JsonValue&&) noexcept = default;
inline JsonValue& JsonValue::operator=(const JsonValue&) = default;
inline JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
inline JsonValue::~JsonValue() = default;

/// "floating point `1.0`"-style shortest round-trip text of a double, plain for decimal exponents -5 to
/// 15, else one digit, the rest, and e+N / e-N.
std::string float_text(double value);
/// The string between double quotes with `"`, `\`, tab, CR, LF, NUL and other controls escaped.
std::string debug_quote(std::string_view text);
std::string describe(const Number& number);
std::string describe_string(std::string_view text);
std::string describe(const JsonValue& value);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
/// "unknown variant `w`, expected ..." with the word list in the reader's form: "`a`", "`a` or `b`",
/// "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view word, const std::string_view* words, std::size_t count);

bool is_valid_utf8(std::string_view text);

/// A strict reader over one frame. `peek` skips whitespace first. Containers that are read (not skipped)
/// spend one unit of the nesting budget of 128 while open.
class TextIn {
  public:
    explicit TextIn(std::string_view bytes) : bytes_(bytes) {}

    std::size_t index() const { return index_; }
    std::size_t size() const { return bytes_.size(); }
    std::string_view bytes() const { return bytes_; }

    /// Skips whitespace; the next byte, or none at the end.
    std::optional<unsigned char> peek();
    void eat() { ++index_; }

    /// A failure placed at the point / just after the next byte (the column of that byte).
    Fault error_here(std::string message) const { return Fault{std::move(message), index_}; }
    Fault error_at_next(std::string message) const {
        return Fault{std::move(message), std::min(index_ + 1, bytes_.size())};
    }
    Fault place(Fault fault) const {
        if (!fault.at) fault.at = index_;
        return fault;
    }

    Status enter();  // spend one nesting unit; the reader stands on the opening bracket
    void leave() { ++budget_; }

    /// Reads a string standing at its opening quote, escapes resolved and UTF-8 tested. The view points
    /// into the frame or into the reader's scratch and lives until the next string is read.
    Read<std::string_view> read_str();
    Read<Number> read_number();
    /// The rest of a literal after its first byte was eaten.
    Status read_ident(std::string_view rest);

    /// Skips one value, testing only the grammar (no depth limit, no UTF-8 test, no number value).
    Status skip_value();
    /// Reads one whole value into memory, with the budget and every test of kept text.
    Read<JsonValue> read_value();

    /// The failure for a value of the wrong kind standing here: scalars are read (so the point is after
    /// them), brackets are not (the point is before them); grammar faults come first.
    Fault invalid_type_here(std::string_view expected);

    /// Object and array stepping. `first` is updated; a member reader gets the key.
    /// next_key: none at `}` (not eaten); reads `,` and the key; the colon follows with `object_colon`.
    Read<std::optional<std::string_view>> next_key(bool& first);
    Status object_colon();
    /// next_element: false at `]` (not eaten); true when a value is due.
    Read<bool> next_element(bool& first);
    /// Close-ups: consume `}` / `]` or report what stands there.
    Status end_object();
    Status end_array();
    /// Close-up after a failure inside a container (the placement rule): skip whitespace and eat `}`.
    void close_object_after_fault();
    /// ... or eat `]`, or eat `,` and the whitespace after it.
    void close_array_after_fault();

  private:
    Read<std::string_view> parse_str(bool keep);
    Status parse_escape(bool keep);
    Status skip_number();
    Read<std::uint16_t> hex4();

    std::string_view bytes_;
    std::size_t index_ = 0;
    int budget_ = 128;
    std::string scratch_;
};

/// Converts a placed fault into its line and column within `bytes`.
DecodeError to_decode_error(const Fault& fault, std::string_view bytes);

/// Compact JSON output with the protocol's string escaping.
class JsonOut {
  public:
    void raw(std::string_view text) { out_.append(text); }
    void ch(char c) { out_.push_back(c); }
    void string(std::string_view text);
    void key(std::string_view key);  // writes the separating comma when needed, the key and the colon
    void u64(std::uint64_t value);
    void boolean(bool value) {
        raw(value ? "true" : "false");
        first_ = false;
    }
    void null() {
        raw("null");
        first_ = false;
    }
    void begin_object() {
        out_.push_back('{');
        first_ = true;
    }
    void end_object() {
        out_.push_back('}');
        first_ = false;
    }
    void begin_array() {
        out_.push_back('[');
        first_ = true;
    }
    void end_array() {
        out_.push_back(']');
        first_ = false;
    }
    /// Before an array element: the comma unless it is the first.
    void element() {
        if (!first_) out_.push_back(',');
    }

    /// Records the first writing failure (a path that is not valid UTF-8); the caller sends nothing.
    void fail(std::string message) {
        if (!error_) error_ = std::move(message);
    }
    const std::optional<std::string>& error() const { return error_; }

    std::string& str() { return out_; }
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
    bool first_ = true;
    std::optional<std::string> error_;
};

}  // namespace wire
}  // namespace cw::ipc
