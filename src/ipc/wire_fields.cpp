/*
 * Reads and writes the plain wire values: unsigned and signed integers, booleans, strings,
 * filesystem paths and string-to-string maps. Each read returns a WireRead holding either the
 * value or an error; invalid_type reports a JSON value of the wrong kind and invalid_value one of
 * the right kind but out of range. The u32 read reuses the u64 read and adds a range check, while
 * the i32 read starts from the i64 view. Writing a path checks UTF-8 first, and the map is written
 * by hand as raw braces, commas and string pairs.
 */
#include "ipc/wire_fields.h"

#include "platform/utf8.h"

namespace cw::ipc {

WireRead<std::uint64_t> Wire<std::uint64_t>::read(const json::Value& value) {
    if (auto number = wire_value::as_u64(value)) return *number;
    // A negative integer fits i64 but not u64, so -5 is reported as a bad value for u64 rather
    // than a wrong type.
    if (wire_value::as_i64(value)) return std::unexpected(invalid_value(wire_value::describe(value), "u64"));
    return std::unexpected(invalid_type(value, "u64"));
}

WireRead<std::uint32_t> Wire<std::uint32_t>::read(const json::Value& value) {
    auto number = Wire<std::uint64_t>::read(value);
    if (!number) return std::unexpected(std::move(number.error()));
    // 4294967295 passes and 4294967296 is rejected as a bad u32 value; any error from the u64 read
    // is passed through unchanged.
    if (*number > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(invalid_value(wire_value::describe(value), "u32"));
    }
    return static_cast<std::uint32_t>(*number);
}

WireRead<std::int32_t> Wire<std::int32_t>::read(const json::Value& value) {
    auto number = wire_value::as_i64(value);
    if (!number) {
        // A number that fits u64 but not i64, such as 9223372036854775808, counts as an
        // out-of-range value, not a wrong type.
        if (wire_value::as_u64(value))
            return std::unexpected(invalid_value(wire_value::describe(value), "i32"));
        return std::unexpected(invalid_type(value, "i32"));
    }
    // Bounds are inclusive: -2147483648 passes, -2147483649 is rejected.
    if (*number < std::numeric_limits<std::int32_t>::min() ||
        *number > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(invalid_value(wire_value::describe(value), "i32"));
    }
    return static_cast<std::int32_t>(*number);
}

WireRead<bool> Wire<bool>::read(const json::Value& value) {
    if (auto flag = wire_value::as_bool(value)) return *flag;
    return std::unexpected(invalid_type(value, "a boolean"));
}

WireRead<std::string> Wire<std::string>::read(const json::Value& value) {
    if (auto text = wire_value::as_string(value)) return std::string(*text);
    return std::unexpected(invalid_type(value, "a string"));
}

void Wire<std::filesystem::path>::write(WireWriter& out, const std::filesystem::path& value) {
    const std::string& bytes = value.native();
    if (!platform::is_valid_utf8(bytes)) {
        // After the writer is marked failed a null is still written, so the key keeps a value;
        // callers such as signal_event_json check failed() and discard the output.
        out.fail("path contains invalid UTF-8 characters");
        out.null();
        return;
    }
    out.string(bytes);
}

WireRead<std::filesystem::path> Wire<std::filesystem::path>::read(const json::Value& value) {
    // Reading does not repeat the UTF-8 check that writing applies.
    if (auto text = wire_value::as_string(value)) return std::filesystem::path(std::string(*text));
    return std::unexpected(invalid_type(value, "a path string"));
}

void Wire<std::map<std::string, std::string>>::write(WireWriter& out,
                                                     const std::map<std::string, std::string>& map) {
    out.raw('{');
    bool first = true;
    for (const auto& [key, text] : map) {
        // Puts a comma before every pair except the first, so an empty map becomes {}.
        if (!first) out.raw(',');
        first = false;
        out.string(key);
        out.raw(':');
        out.string(text);
    }
    out.raw('}');
}

WireRead<std::map<std::string, std::string>> Wire<std::map<std::string, std::string>>::read(
    const json::Value& value) {
    if (!wire_value::is_object(value)) return std::unexpected(invalid_type(value, "a map"));
    std::map<std::string, std::string> map;
    for (std::size_t i = 0; i < wire_value::object_size(value); ++i) {
        auto text = wire_value::as_string(wire_value::object_at(value, i));
        std::string_view key = wire_value::object_key(value, i);
        // The error is wrapped with the key, so {"a":3} reports that "a" is not a string.
        if (!text)
            return std::unexpected(within(key, invalid_type(wire_value::object_at(value, i), "a string")));
        // If the object holds a key twice, insert_or_assign keeps the later value.
        map.insert_or_assign(std::string(key), std::string(*text));
    }
    return map;
}

}  // namespace cw::ipc
