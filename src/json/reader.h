#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/decode_error.h"
#include "json/value.h"

namespace cw::json {

/// The failure state shared by the text reader and the readers of held values. Reading functions return
/// `false` after recording exactly one failure here; the first failure wins and reading stops.
///
/// A failure is either placed (it carries a byte index of the text) or unplaced. Unplaced failures are
/// the record-level ones (missing/duplicate field, invalid length, a rejected parsed text such as an id,
/// everything decoded from a held `Value`): on the text path the innermost object or array reader that
/// holds the value places them where it stands after closing up (see `Reader::close_up_object`).
class Context {
  public:
    bool failed() const { return failed_; }
    bool placed() const { return placed_; }
    const std::string& message() const { return message_; }
    std::size_t point() const { return point_; }

    /// Records an unplaced failure; always returns false. Ignored when a failure is already recorded.
    bool fail(std::string message);
    /// Records a failure placed at byte index `point`; always returns false.
    bool fail_at(std::size_t point, std::string message);
    /// Gives an unplaced failure its point; no effect on a placed one or when nothing failed.
    void place(std::size_t point);
    /// Forgets the failure (used by readers that try alternatives on a held value).
    void clear();

    /// The failure as a DecodeError without a position (line 0).
    DecodeError unplaced_error() const { return DecodeError{message_, 0, 0}; }

  private:
    bool failed_ = false;
    bool placed_ = false;
    std::size_t point_ = 0;
    std::string message_;
};

/// A number as read from the text, in its class (see `Kind`).
struct Number {
    Kind kind = Kind::unsigned_integer;  // unsigned_integer, negative_integer or floating
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
    Value to_value() const;
};

/// How a reader treats what it does not keep.
struct ReadOptions {
    /// Skipped arrays and objects spend the nesting budget like read ones (documents whose every level
    /// counts, such as rule files); by default a skipped value may nest to any depth.
    bool skipped_values_spend_budget = false;
};

/// Cursor for walking the members of an object or the elements of an array on the text path.
struct Cursor {
    bool first = true;
};

/// The strict JSON text reader over the bytes of one document.
///
/// Grammar (fixed messages, each placed just after the offending byte, at the end for EOF texts):
/// whitespace is space, tab, LF, CR; literals true/false/null; numbers in three classes; strings with
/// the JSON escapes and UTF-16 pairs; text that is kept (keys, read strings, held values) must be valid
/// UTF-8 ("invalid unicode code point" placed after the closing quote). The bytes as a whole are not
/// checked as UTF-8.
///
/// Nesting budget: starts at 128; every array or object that is *read* spends one unit while open, and
/// opening one with a single unit left fails with "recursion limit exceeded" (so at most 127 open at
/// once). Skipped values spend nothing and may nest to any depth (unless `ReadOptions` says otherwise):
/// `skip_value` is iterative.
///
/// Usage pattern for a hand-written reader (the record framework in record.h does this for you):
///   Reader r(text);
///   if (r.peek() != '{') return r.fail_invalid_type("struct Foo");
///   if (!r.enter()) return false;
///   Cursor c; std::string_view key; bool more;
///   while (r.next_member(c, more, key) && more) { ... read the value or r.skip_value() ... }
///   ... on an unplaced failure: r.close_up_object(); r.place(r.index()); ...
///   r.leave();
class Reader : public Context {
  public:
    static constexpr int initial_budget = 128;

    explicit Reader(std::string_view bytes, ReadOptions options = {}) : bytes_(bytes), options_(options) {}

    std::string_view bytes() const { return bytes_; }
    std::size_t index() const { return index_; }
    int budget() const { return budget_; }

    /// Skips whitespace; returns the next byte (0..255) or -1 at the end. Does not consume it.
    int peek();
    /// Consumes one byte (the one `peek` returned).
    void bump() { ++index_; }

    // ---- Values -------------------------------------------------------------------------------------

    /// Reads any JSON value into `out`, spending the nesting budget for every array and object in it.
    bool read_value(Value& out);
    /// Skips any JSON value: grammar only, no nesting limit (see `ReadOptions`), no UTF-8 test of strings and
    /// no pairing of surrogate escapes (escapes and raw control bytes are still tested), numbers not
    /// computed.
    bool skip_value();
    /// Reads the literal at the point (after whitespace): `null`. Fails with "expected ident" /
    /// "EOF while parsing a value" on a broken literal.
    bool read_null();
    /// Reads `true` or `false`; the point must stand at 't' or 'f'.
    bool read_bool_literal(bool& out);
    /// Reads a number; the point must stand at '-' or a digit. Floats beyond the double range fail with
    /// "number out of range"; below the smallest double they become 0.
    bool read_number(Number& out);
    /// Reads a string; the point must stand at '"'. The text is kept: escapes resolved, UTF-8 checked.
    /// `out` views the input when the string had no escape, else this reader's scratch buffer; it stays
    /// valid until the next string is read.
    bool read_string(std::string_view& out);
    /// Skips a string (the point at '"'), with the rules of `skip_value`.
    bool skip_string();

    /// Fails with "invalid type: {what stands at the point}, expected {expected}". A literal, number or
    /// string is read first and the failure is placed after it; an array or object is not entered and
    /// the failure is placed before its bracket. A byte that starts no value gives "expected value", the
    /// end gives "EOF while parsing a value". Always returns false.
    bool fail_invalid_type(std::string_view expected);
    /// The same for "invalid value: ..., expected ..." raised on a value already read: placed at the
    /// current point (just after that value).
    bool fail_invalid_value_here(std::string_view description, std::string_view expected);

    /// Fails with a fixed grammar text placed just after the byte at the point (at the end when there
    /// is none): the placement of every grammar failure.
    bool fail_peek(std::string message);

    // ---- Containers ---------------------------------------------------------------------------------

    /// Spends one unit of the budget and consumes the '[' or '{' at the point (after `peek`). Fails with
    /// "recursion limit exceeded", placed after the bracket, when one unit is left.
    bool enter();
    /// Gives the unit back.
    void leave() { ++budget_; }

    /// Moves to the next member of the object entered with `enter`: handles the comma, "expected `,` or
    /// `}`", "trailing comma", "key must be a string", the EOF texts, reads the key (kept) and the colon.
    /// Sets `more` false and consumes the '}' at the end. On success with `more`, the point stands before
    /// the member's value.
    bool next_member(Cursor& cursor, bool& more, std::string_view& key);
    /// `next_member` in two steps, for readers that judge the key before the colon is looked at (a
    /// repeated field is refused "at once", even when no colon or value follows): the key only, then
    /// `expect_colon` ("expected `:`", "EOF while parsing an object").
    bool next_key(Cursor& cursor, bool& more, std::string_view& key);
    bool expect_colon();
    /// The same for the elements of an array: on success with `more`, the point stands before the next
    /// element; at the end, `more` is false and the ']' is consumed.
    bool next_element(Cursor& cursor, bool& more);
    /// Ends an array of which a fixed number of elements was read (positional records): ']' is
    /// consumed; a comma followed by ']' gives "trailing comma", anything else "trailing characters",
    /// the end "EOF while parsing a list".
    bool end_fixed_array();

    /// Close-up after a failure inside an object: skips whitespace and consumes a '}' that comes next.
    void close_up_object();
    /// Close-up after a failure inside an array: skips whitespace; consumes a ']' that comes next, or a
    /// ',' and the whitespace after it.
    void close_up_array();
    /// If the recorded failure is unplaced, closes up as for an object (or array) and places it there.
    void place_after_close_up(bool object);

    // ---- Documents ----------------------------------------------------------------------------------

    /// After the top-level value: only whitespace may follow, else "trailing characters" (placed after
    /// the first offending byte).
    bool finish();

    /// The recorded failure with its line and column computed from the text (an unplaced failure is
    /// placed at the current point first).
    DecodeError error();
    /// Line and column of a byte index.
    DecodeError locate(std::string message, std::size_t point) const;

  private:
    bool scan_string(bool keep, std::string_view* out);
    bool scan_number(Number* out);
    bool scan_literal(std::string_view rest);

    std::string_view bytes_;
    ReadOptions options_;
    std::size_t index_ = 0;
    int budget_ = initial_budget;
    std::string scratch_;
    std::string skip_stack_;
};

/// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF; `platform::is_valid_utf8`):
/// the test kept text passes.
bool is_valid_utf8(std::string_view text);

/// Reads a whole document: one value surrounded by optional whitespace.
std::expected<Value, DecodeError> parse(std::string_view text);

/// Checks a whole document with the skip rules (grammar only, no nesting limit, no UTF-8 test).
std::expected<void, DecodeError> check(std::string_view text);

}  // namespace cw::json
