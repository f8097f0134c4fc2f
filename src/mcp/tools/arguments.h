#pragma once
// How a tool call's `arguments` reach an argument record: absent or null is the empty object, every
// object is seen with its keys in ascending byte order and a repeated key once with its last value (so
// the first failing key in that order decides), and a failure becomes -32602 "failed to deserialize
// parameters: {reader's text}" without data.

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <type_traits>

#include "json/codec.h"
#include "json/describe.h"
#include "json/record.h"
#include "json/value.h"
#include "mcp/mcp_error.h"

namespace cw::mcp::tools {

/// The value with the members of every object, at every level, sorted by key (ascending bytes); of a
/// repeated key only the last value is kept, in the place the sort gives it.
json::Value canonical(json::Value value);

/// -32602 "failed to deserialize parameters: {text}", no data.
McpError argument_error(std::string_view reader_text);

/// "unknown field `{key}`, expected {word list of the record's keys}".
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);

/// Reads the argument record T from a call's `arguments` (nullptr when the call had none).
template <class T>
std::expected<T, McpError> read_arguments(const json::Value* arguments) {
    json::Value args =
        arguments && !arguments->is_null() ? canonical(*arguments) : json::Value(json::Object{});
    auto record = json::decode_value<T>(args);
    if (!record) return std::unexpected(argument_error(record.error().message));
    return std::move(*record);
}

/// A nested record that also comes as the array of its field values: up to N elements by position
/// (trailing optional ones may be left off); more than N fail with "invalid length {n}, expected fewer
/// elements in array" once the first N were read.
template <class T>
struct SubRecordCodec : json::CodecBase {
    using Record = json::RecordCodec<T>;

    static bool read(json::Context& c, const json::Value& v, T& out) {
        if (v.is_array() && v.as_array().size() > Record::size) {
            std::span<const json::Value> head(v.as_array().data(), Record::size);
            if (!Record::read_elements(c, head, out, Record::type_text())) return false;
            return c.fail(json::message::invalid_length(v.as_array().size(), "fewer elements in array"));
        }
        return Record::read(c, v, out);
    }
    static bool read(json::Reader& r, T& out) {
        json::Value v;
        if (!r.read_value(v)) return false;
        return read(r, canonical(std::move(v)), out);
    }
    static void write(json::Writer& w, const T& value) { Record::write(w, value); }
};

}  // namespace cw::mcp::tools
