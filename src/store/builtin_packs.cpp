/*
 * Maps the built-in pack names to their embedded JSON texts and imports a pack into the store. A
 * name is looked up by a linear scan of the fixed table, and an unknown name becomes an
 * `invalid_payload` error that lists the known names. An import reads the text and, when asked,
 * marks every rule active. It then validates rule by rule: invalid rules are recorded as skipped,
 * and valid ones are stored through `create_rule_version`. The first store failure aborts the
 * import.
 */
#include "store/builtin_packs.h"

#include <fmt/format.h>

#include "core/debug_text.h"
#include "json/describe.h"
#include "store/builtin_pack_texts.h"
#include "store/registry.h"
#include "store/rule_json.h"

namespace cw::store {

const std::array<BuiltinRulePack, 8>& builtin_rule_packs() {
    // Built once, on first use. Each entry's index must match the position of its text in
    // `kBuiltinPackTexts`, or a name would get another pack's rules.
    static const std::array<BuiltinRulePack, 8> packs = {{
        {"generic.terminal", detail::kBuiltinPackTexts[0]},
        {"apt", detail::kBuiltinPackTexts[1]},
        {"cargo", detail::kBuiltinPackTexts[2]},
        {"npm", detail::kBuiltinPackTexts[3]},
        {"pytest", detail::kBuiltinPackTexts[4]},
        {"gcc", detail::kBuiltinPackTexts[5]},
        {"make", detail::kBuiltinPackTexts[6]},
        {"cleanup", detail::kBuiltinPackTexts[7]},
    }};
    return packs;
}

std::optional<std::string_view> rule_pack_json(std::string_view name) {
    for (const auto& pack : builtin_rule_packs()) {
        // The comparison is exact and case-sensitive: "Apt" finds nothing.
        if (pack.name == name) return pack.text;
    }
    return std::nullopt;
}

std::expected<ImportResult, StoreError> import_rule_pack_by_name(Connection& conn, std::string_view name,
                                                                 bool activate) {
    auto text = rule_pack_json(name);
    if (!text) {
        std::string known;
        for (const auto& pack : builtin_rule_packs()) {
            // A separator goes before every name but the first, giving "generic.terminal, apt,
            // cargo, …, cleanup".
            if (!known.empty()) known += ", ";
            known += pack.name;
        }
        return std::unexpected(
            StoreError::invalid_payload(fmt::format("unknown rule pack '{}'; known packs: {}", name, known)));
    }
    return import_rule_pack_text(conn, *text, activate);
}

std::expected<ImportResult, StoreError> import_rule_pack_text(Connection& conn, std::string_view text,
                                                              bool activate) {
    auto pack = read_rule_pack_text(text);
    if (!pack) return std::unexpected(pack.error());
    if (activate) {
        // Status is set before validation, so `validate` judges each rule as active.
        for (auto& rule : pack->rules) rule.status = core::RuleStatus::Active;
    }
    ImportResult result;
    result.pack = pack->pack;
    for (auto& rule : pack->rules) {
        // A rule that fails validation is reported, not treated as an error; the import goes on
        // with the next one.
        if (!rule.validate()) {
            result.skipped.push_back(rule.id);
            continue;
        }
        auto stored = create_rule_version(conn, rule);
        // The error replaces the whole result, so the caller no longer learns which earlier rules
        // were already stored.
        if (!stored) return std::unexpected(stored.error());
        result.imported.push_back(rule.id);
    }
    return result;
}

std::string ImportResult::debug_text() const {
    return fmt::format("ImportResult {{ pack: {}, imported: {}, skipped: {} }}", json::debug_quote(pack),
                       core::debug_list(imported), core::debug_list(skipped));
}

}  // namespace cw::store
