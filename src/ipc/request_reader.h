#pragma once
// The request readers' view of the JSON kit: failures travel as values (`Fault`, placed or not) up to
// the innermost record or array reader, which places them after its close-up, so that "missing field"
// lands after the record's closing brace as the peer expects. The grammar, the held values, the
// descriptions and the writer are the kit's.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "json/decode_error.h"
#include "json/describe.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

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

using json::describe;
using json::describe_string;
using json::is_valid_utf8;
using json::Number;
using json::message::duplicate_field;
using json::message::invalid_length;
using json::message::invalid_type;
using json::message::invalid_value;
using json::message::missing_field;

inline std::string describe(const Number& n) {
    switch (n.kind) {
        case json::Kind::unsigned_integer:
            return json::describe_unsigned(n.u);
        case json::Kind::negative_integer:
            return json::describe_negative(n.i);
        default:
            return json::describe_float(n.d);
    }
}

/// The number class of a held number (the value must be a number).
inline Number number_of(const json::Value& v) {
    Number n;
    n.kind = v.kind();
    if (v.kind() == json::Kind::unsigned_integer) n.u = v.as_unsigned();
    if (v.kind() == json::Kind::negative_integer) n.i = v.as_negative();
    if (v.kind() == json::Kind::floating) n.d = v.as_double();
    return n;
}

inline std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
    return json::message::unknown_variant(word, json::word_list(words));
}

/// A json::Reader over one frame whose failures come out as `Fault` values (the reader is then ready
/// again). Opening a container consumes its bracket; `next_key` / `next_element` consume the closing
/// one, and `closed()` tells whether the last step did so (a failure found then is placed where the
/// reader stands, without a close-up).
class TextIn {
  public:
    explicit TextIn(std::string_view bytes) : r_(bytes) {}

    std::size_t index() const { return r_.index(); }
    std::string_view bytes() const { return r_.bytes(); }

    /// Skips whitespace; the next byte, or none at the end.
    std::optional<unsigned char> peek() {
        closed_ = false;
        const int c = r_.peek();
        if (c < 0) return std::nullopt;
        return static_cast<unsigned char>(c);
    }
    void eat() { r_.bump(); }

    /// A failure placed at the point / just after the next byte (the column of that byte).
    Fault error_here(std::string message) const { return Fault{std::move(message), r_.index()}; }
    Fault error_at_next(std::string message) const {
        return Fault{std::move(message), std::min(r_.index() + 1, r_.bytes().size())};
    }
    Fault place(Fault fault) const {
        if (!fault.at) fault.at = r_.index();
        return fault;
    }

    /// Spends one nesting unit and consumes the bracket at the point.
    Status enter() { return status(r_.enter()); }
    void leave() { r_.leave(); }

    /// Reads a string standing at its opening quote (kept text). The view lives until the next string.
    Read<std::string_view> read_str() {
        std::string_view s;
        if (!ok(r_.read_string(s))) return std::unexpected(take());
        return s;
    }
    Read<Number> read_number() {
        Number n;
        if (!ok(r_.read_number(n))) return std::unexpected(take());
        return n;
    }
    /// `null` at the point.
    Status read_null() { return status(r_.read_null()); }
    /// `true` / `false`; the point stands at 't' or 'f'.
    Read<bool> read_bool() {
        bool b = false;
        if (!ok(r_.read_bool_literal(b))) return std::unexpected(take());
        return b;
    }
    Status skip_value() { return status(r_.skip_value()); }
    Read<json::Value> read_value() {
        json::Value v;
        if (!ok(r_.read_value(v))) return std::unexpected(take());
        return v;
    }

    /// The failure for a value of the wrong kind standing here (the kit's placement).
    Fault invalid_type_here(std::string_view expected) {
        closed_ = false;
        r_.fail_invalid_type(expected);
        return take();
    }

    /// The next key, or none when the object ended (its '}' consumed). The colon follows with
    /// `object_colon`.
    Read<std::optional<std::string_view>> next_key(bool& first) {
        json::Cursor c{first};
        bool more = false;
        std::string_view key;
        if (!ok(r_.next_key(c, more, key))) return std::unexpected(take());
        first = c.first;
        if (!more) {
            closed_ = true;
            return std::nullopt;
        }
        return key;
    }
    Status object_colon() { return status(r_.expect_colon()); }
    /// True when an element is due; false when the array ended (its ']' consumed).
    Read<bool> next_element(bool& first) {
        json::Cursor c{first};
        bool more = false;
        if (!ok(r_.next_element(c, more))) return std::unexpected(take());
        first = c.first;
        closed_ = !more;
        return more;
    }
    /// After a fixed number of elements: the ']' or what stands there.
    Status end_fixed_array() { return status(r_.end_fixed_array()); }
    bool closed() const { return closed_; }
    void forget_closed() { closed_ = false; }

    /// Close-ups after a failure inside a container still open.
    void close_up_object() { r_.close_up_object(); }
    void close_up_array() { r_.close_up_array(); }

    /// Line and column of a placed fault.
    DecodeError locate(const Fault& fault) const {
        return r_.locate(fault.message, fault.at.value_or(r_.index()));
    }

  private:
    bool ok(bool result) {
        closed_ = false;
        return result;
    }
    Status status(bool result) {
        if (!ok(result)) return std::unexpected(take());
        return {};
    }
    Fault take() {
        Fault f{r_.message(), r_.placed() ? std::optional<std::size_t>(r_.point()) : std::nullopt};
        r_.clear();
        return f;
    }

    json::Reader r_;
    bool closed_ = false;
};

/// An object or array that is read: spends a nesting unit, runs `body` (which stands after the opening
/// bracket), then closes up; a failure inside is placed after the close-up.
template <class T, class Body>
Read<T> container(TextIn& in, bool object, Body&& body) {
    if (auto st = in.enter(); !st) return std::unexpected(st.error());
    Read<T> r = body(in);
    in.leave();
    const bool closed = in.closed();
    in.forget_closed();
    if (!r) {
        if (!closed) {
            if (object) {
                in.close_up_object();
            } else {
                in.close_up_array();
            }
        }
        return std::unexpected(in.place(std::move(r.error())));
    }
    if (!closed && !object) {
        if (auto st = in.end_fixed_array(); !st) return std::unexpected(st.error());
    }
    return r;
}

}  // namespace wire
}  // namespace cw::ipc
