/*
 * Decodes whole rule packs under the rule-document read options, or a lone pack header inside a
 * larger document.
 */
#include "core/rule_pack.h"

namespace cw::core {

std::expected<RulePackFile, json::DecodeError> read_rule_pack(std::string_view text) {
    return json::decode<RulePackFile>(text, kRuleDocument);
}

bool read_rule_pack_meta(json::Reader& reader, RulePackMeta& out) {
    return json::read(reader, out);
}

}  // namespace cw::core
