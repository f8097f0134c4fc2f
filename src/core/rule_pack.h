#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/rule.h"
#include "core/rule_json.h"
#include "json/decode_error.h"
#include "json/reader.h"
#include "json/record.h"

namespace cw::core {

/// The header of a rule pack. Nothing here judges the values (a version 0 or an empty name read as
/// they stand); unknown header keys are dropped.
struct RulePackMeta {
    std::string pack;
    std::uint32_t version = 0;
    std::optional<std::string> description;
    friend bool operator==(const RulePackMeta&, const RulePackMeta&) = default;
};

/// A rule pack document: {"_meta": header, "rules": [rule, ...]} (or the two-element array form).
/// The rules are read, not validated; the importer validates them one by one.
struct RulePackFile {
    RulePackMeta meta;
    std::vector<RuleDefinition> rules;
    friend bool operator==(const RulePackFile&, const RulePackFile&) = default;
};

template <std::same_as<RulePackMeta> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RulePackMeta", json::field<&R::pack>("pack"), json::field<&R::version>("version"),
                           json::field<&R::description>("description"));
}

template <std::same_as<RulePackFile> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RulePackFile", json::field<&R::meta>("_meta"), json::field<&R::rules>("rules"));
}

/// Reads a whole pack text; the first failure (a rule that does not read included) fails the pack,
/// with the reader's message and position.
std::expected<RulePackFile, json::DecodeError> read_rule_pack(std::string_view text);

/// Reads the header value at the reader's point (inside a larger document).
bool read_rule_pack_meta(json::Reader& reader, RulePackMeta& out);

}  // namespace cw::core
