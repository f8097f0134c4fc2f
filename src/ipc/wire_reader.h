#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace cw::json {
class Value;
}

namespace cw::ipc {

/// Why a reply could not be read: a text naming the field, the word or the value at fault.
struct WireReadError {
    std::string message;
    friend bool operator==(const WireReadError&, const WireReadError&) = default;
};

template <class T>
using WireRead = std::expected<T, WireReadError>;

// The few questions the reply readers ask of a JSON value, kept behind functions so that the record
// templates need only a declaration of the value type.
namespace wire_value {
bool is_null(const json::Value& value) noexcept;
bool is_object(const json::Value& value) noexcept;
bool is_array(const json::Value& value) noexcept;
std::optional<bool> as_bool(const json::Value& value) noexcept;
/// Integers only (no fraction, no exponent); negative numbers give nothing.
std::optional<std::uint64_t> as_u64(const json::Value& value) noexcept;
std::optional<std::int64_t> as_i64(const json::Value& value) noexcept;
std::optional<std::string_view> as_string(const json::Value& value) noexcept;
std::size_t array_size(const json::Value& value) noexcept;
const json::Value& array_at(const json::Value& value, std::size_t index) noexcept;
std::size_t object_size(const json::Value& value) noexcept;
std::string_view object_key(const json::Value& value, std::size_t index) noexcept;
const json::Value& object_at(const json::Value& value, std::size_t index) noexcept;
/// "integer `5`", "string \"x\"", "null", "map", "sequence" … for error texts.
std::string describe(const json::Value& value);
}  // namespace wire_value

/// "invalid type: {what the value is}, expected {expected}".
WireReadError invalid_type(const json::Value& value, std::string_view expected);
/// "invalid value: {what}, expected {expected}".
WireReadError invalid_value(std::string_view what, std::string_view expected);
/// "unknown variant `{word}`, expected one of `a`, `b`, …" over `words`.
template <class Words>
WireReadError unknown_variant(std::string_view word, const Words& words) {
    std::string message = "unknown variant `" + std::string(word) + "`, expected one of ";
    bool first = true;
    for (std::string_view w : words) {
        if (!first) message += ", ";
        first = false;
        message += "`";
        message += w;
        message += "`";
    }
    return {std::move(message)};
}
WireReadError missing_field(std::string_view key);
WireReadError duplicate_field(std::string_view key);
/// Prefixes "{key}: " so the text shows where in the reply the fault sits.
WireReadError within(std::string_view key, WireReadError inner);

/// Index of the only member named `key`; nothing when absent; an error when it occurs twice.
WireRead<std::optional<std::size_t>> find_member(const json::Value& object, std::string_view key);

}  // namespace cw::ipc
