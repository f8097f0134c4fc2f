/*
 * Reads and writes a rule example's expectation as untagged JSON, and exposes whole-rule encoding
 * and decoding through the json kit. `read` picks `NoMatch` when it finds a boolean "match" member
 * and otherwise parses a `Match` through `read_match`, reporting every failure with the one
 * untagged-enum message. `write` always writes both `Match` members, with "kind" as null when it
 * is absent.
 */
#include "core/rule_json.h"

namespace cw::core {
namespace {

constexpr std::string_view kUntagged = "data did not match any variant of untagged enum RuleExampleExpect";

// The Match shape; false when a member has the wrong type or repeats.
bool read_match(const json::Object& members, RuleExampleExpect::Match& out) {
    // These flags make a second "kind" or "captures" fail even when the first was null; any other
    // key is skipped unchecked.
    bool kind_seen = false;
    bool captures_seen = false;
    for (const json::Member& member : members) {
        if (member.key == "kind") {
            if (kind_seen) return false;
            kind_seen = true;
            // A null kind counts as seen but leaves `kind` empty, which is what `write` emits for
            // an absent kind.
            if (member.value.is_null()) continue;
            if (!member.value.is_string()) return false;
            out.kind = member.value.as_string();
        } else if (member.key == "captures") {
            if (captures_seen || !member.value.is_object()) return false;
            captures_seen = true;
            std::vector<CaptureMap::Entry> entries;
            entries.reserve(member.value.as_object().size());
            for (const json::Member& capture : member.value.as_object()) {
                if (!capture.value.is_string()) return false;
                entries.emplace_back(capture.key, capture.value.as_string());
            }
            out.captures = CaptureMap::from_entries(std::move(entries));
        }
    }
    return true;
}

}  // namespace

bool RuleExampleExpectShape::read(json::Context& context, const json::Value& value, RuleExampleExpect& out) {
    if (!value.is_object()) return context.fail(std::string(kUntagged));
    const json::Object& members = value.as_object();
    // The whole object is scanned before `read_match`, so a boolean "match" wins wherever it
    // stands, and the first of two decides. {"match":"yes"} is not boolean, so it reads as a
    // `Match` with no kind and no captures.
    for (const json::Member& member : members) {
        if (member.key == "match" && member.value.is_bool()) {
            out.shape = RuleExampleExpect::NoMatch{member.value.as_bool()};
            return true;
        }
    }
    // Built locally and moved in only on success, so a partial read never reaches `out`.
    RuleExampleExpect::Match match;
    if (!read_match(members, match)) return context.fail(std::string(kUntagged));
    out.shape = std::move(match);
    return true;
}

void RuleExampleExpectShape::write(json::Writer& writer, const RuleExampleExpect& expect) {
    writer.begin_object();
    if (const auto* match = std::get_if<RuleExampleExpect::Match>(&expect.shape)) {
        writer.key("kind");
        if (match->kind) {
            writer.string(*match->kind);
        } else {
            writer.null();
        }
        writer.key("captures");
        CaptureMapCodec::write(writer, match->captures);
    } else {
        writer.key("match");
        writer.boolean(std::get<RuleExampleExpect::NoMatch>(expect.shape).match);
    }
    writer.end_object();
}

std::string rule_to_json(const RuleDefinition& rule) {
    return json::encode(rule);
}

std::expected<RuleDefinition, json::DecodeError> rule_from_json(std::string_view text) {
    return json::decode<RuleDefinition>(text, kRuleDocument);
}

std::string rule_kind_to_json(RuleKind kind) {
    return json::encode(kind);
}

}  // namespace cw::core
