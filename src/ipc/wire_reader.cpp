/*
 * Thin wrappers that answer the record codecs' questions about a parsed JSON value, the builders
 * of their error texts, and the member lookup that every object reader goes through. The shape
 * tests, the `as_` accessors and the array and object accessors hide `json::Value` from the
 * templates. The accessors that index into arrays and objects check nothing, so callers first test
 * the kind with `is_array` or `is_object`. `find_member` scans a whole object, so a repeated key
 * is an error wherever its copies sit.
 */
#include "ipc/wire_reader.h"

#include <limits>

#include "json/describe.h"
#include "json/value.h"

namespace cw::ipc {

namespace wire_value {

bool is_null(const json::Value& value) noexcept {
    return value.is_null();
}
bool is_object(const json::Value& value) noexcept {
    return value.is_object();
}
bool is_array(const json::Value& value) noexcept {
    return value.is_array();
}

std::optional<bool> as_bool(const json::Value& value) noexcept {
    if (!value.is_bool()) return std::nullopt;
    return value.as_bool();
}

// Only the unsigned integer kind counts, so a negative number gives nothing here, as does any
// other kind of value.
std::optional<std::uint64_t> as_u64(const json::Value& value) noexcept {
    if (value.kind() != json::Kind::unsigned_integer) return std::nullopt;
    return value.as_unsigned();
}

// Negative integers come back as they are; an unsigned one fits only up to the int64 maximum, so
// 9223372036854775808 gives nothing.
std::optional<std::int64_t> as_i64(const json::Value& value) noexcept {
    if (value.kind() == json::Kind::negative_integer) return value.as_negative();
    if (value.kind() == json::Kind::unsigned_integer &&
        value.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(value.as_unsigned());
    }
    return std::nullopt;
}

std::optional<std::string_view> as_string(const json::Value& value) noexcept {
    if (!value.is_string()) return std::nullopt;
    return std::string_view(value.as_string());
}

// Precondition: `value` is an array, which callers check with `is_array` first.
std::size_t array_size(const json::Value& value) noexcept {
    return value.as_array().size();
}
const json::Value& array_at(const json::Value& value, std::size_t index) noexcept {
    return value.as_array()[index];
}
// Like the three functions below, this expects `value` to be an object, checked first with
// `is_object`.
std::size_t object_size(const json::Value& value) noexcept {
    return value.as_object().size();
}
std::string_view object_key(const json::Value& value, std::size_t index) noexcept {
    return value.as_object()[index].key;
}
const json::Value& object_at(const json::Value& value, std::size_t index) noexcept {
    return value.as_object()[index].value;
}

std::string describe(const json::Value& value) {
    return json::describe(value);
}

}  // namespace wire_value

WireReadError invalid_type(const json::Value& value, std::string_view expected) {
    return {json::message::invalid_type(json::describe(value), expected)};
}

WireReadError invalid_value(std::string_view what, std::string_view expected) {
    return {json::message::invalid_value(what, expected)};
}

WireReadError missing_field(std::string_view key) {
    return {json::message::missing_field(key)};
}

WireReadError duplicate_field(std::string_view key) {
    return {json::message::duplicate_field(key)};
}

// Each level of nesting adds its own prefix, so a bad third tag reads "tags: 2: invalid type: …"
// once the list reader and the field reader have both wrapped it.
WireReadError within(std::string_view key, WireReadError inner) {
    return {std::string(key) + ": " + inner.message};
}

// Expects an object. An empty object, or one without the key, gives no index. The loop keeps going
// after the first match so that a second copy of the key is caught anywhere.
WireRead<std::optional<std::size_t>> find_member(const json::Value& object, std::string_view key) {
    const json::Object& members = object.as_object();
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].key != key) continue;
        if (found) return std::unexpected(duplicate_field(key));
        found = i;
    }
    return found;
}

}  // namespace cw::ipc
