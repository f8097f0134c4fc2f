#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.h"
#include "store/sqlite.h"

namespace cw::store {

/// One entry of the built-in pack table: its name and its rule pack text (CRLF, two-space indent).
struct BuiltinRulePack {
    std::string_view name;
    std::string_view text;
};

/// The eight built-in packs, in table order.
const std::array<BuiltinRulePack, 8>& builtin_rule_packs();

/// The text of the pack named exactly `name`, or none.
std::optional<std::string_view> rule_pack_json(std::string_view name);

/// What an import stored: the header's pack name, the rules stored as new versions and the rules left out
/// because they failed validation, both in pack order.
struct ImportResult {
    std::string pack;
    std::vector<std::string> imported;
    std::vector<std::string> skipped;

    std::string debug_text() const;
    friend bool operator==(const ImportResult&, const ImportResult&) = default;
};

/// Stores every valid rule of the named pack as a new version (status set to active first when `activate`).
/// Each rule commits on its own; the first store failure ends the import and earlier rules stay.
std::expected<ImportResult, StoreError> import_rule_pack_by_name(Connection& conn, std::string_view name,
                                                                 bool activate);

/// The import of one pack text, whatever its name: read it, then validate and store rule by rule.
std::expected<ImportResult, StoreError> import_rule_pack_text(Connection& conn, std::string_view text,
                                                              bool activate);

}  // namespace cw::store
