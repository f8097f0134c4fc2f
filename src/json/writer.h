#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace cw::json {

struct WriteOptions {
    /// Write the members of every object in ascending byte order of their keys (a key that is a prefix
    /// of another comes first; equal keys keep their order) instead of insertion order. Used for the MCP
    /// tool results. Applies to held values (`Writer::value`, `to_text`) and to `json::encode`; the
    /// member calls begin_object/key/end_object always write in the order called.
    bool sort_keys = false;
    /// When set, a string or key that is not valid UTF-8 is passed through this repair (for example one
    /// that puts U+FFFD for every ill-formed sequence) before it is escaped, so the output is always
    /// UTF-8. Unset, the bytes are copied as they are.
    void (*repair_text)(std::string& out, std::string_view bytes) = nullptr;
};

/// Appends `text` as a JSON string (with its quotes): `"` `\` backspace, form feed, LF, CR and tab as
/// \" \\ \b \f \n \r \t, every other byte below 0x20 as \u00xx with lower-case hex digits, nothing else
/// escaped (non-ASCII bytes are copied as they are).
void append_quoted(std::string& out, std::string_view text);

/// Compact JSON writer: no whitespace at all, members in the order written. Commas are inserted by the
/// writer; the caller only opens, keys and closes. Numbers: integers in decimal, doubles as
/// `float_text` (non-finite doubles as null).
class Writer {
  public:
    explicit Writer(WriteOptions options = {}) : options_(options) {}
    /// Writes after the bytes of `start` (for example a frame's length prefix), which are not JSON.
    Writer(WriteOptions options, std::string start) : options_(options), out_(std::move(start)) {}

    void null();
    void boolean(bool b);
    void unsigned_integer(std::uint64_t u);
    void signed_integer(std::int64_t i);
    void floating(double d);
    void string(std::string_view s);
    /// A whole held value (members sorted when `sort_keys` is set).
    void value(const Value& v);
    /// Already written JSON text, inserted as one value.
    void raw(std::string_view json_text);

    void begin_object();
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();

    /// Records the first failure of a value that has no JSON text (the caller sends nothing); writing
    /// goes on so that callers need not stop half-way.
    void fail(std::string message) {
        if (!error_) error_ = std::move(message);
    }
    const std::optional<std::string>& error() const { return error_; }

    const WriteOptions& options() const { return options_; }
    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    void separate();
    void quoted(std::string_view text);

    WriteOptions options_;
    std::string out_;
    bool need_comma_ = false;
    std::optional<std::string> error_;
};

/// Compact text of a held value.
std::string to_text(const Value& v, WriteOptions options = {});

}  // namespace cw::json
