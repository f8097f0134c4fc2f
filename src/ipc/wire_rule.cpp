/*
 * Untagged codec of a rule example's expectation: it writes one of two object shapes and tells
 * them apart on reading by whether "match" holds a boolean.
 */
#include "ipc/wire_rule.h"

namespace cw::ipc {

void Wire<core::RuleExampleExpect>::write(WireWriter& out, const core::RuleExampleExpect& expect) {
    ObjectWriter object(out);
    // `NoMatch` writes nothing but its flag; `Match` writes "kind" (null when none) and then
    // "captures".
    if (const auto* no_match = std::get_if<core::RuleExampleExpect::NoMatch>(&expect.shape)) {
        object.key("match").boolean(no_match->match);
    } else {
        const auto& match = std::get<core::RuleExampleExpect::Match>(expect.shape);
        Wire<std::optional<std::string>>::write(object.key("kind"), match.kind);
        Wire<core::CaptureMap>::write(object.key("captures"), match.captures);
    }
    object.close();
}

WireRead<core::RuleExampleExpect> Wire<core::RuleExampleExpect>::read(const json::Value& value) {
    if (!wire_value::is_object(value))
        return std::unexpected(invalid_type(value, "untagged enum RuleExampleExpect"));
    // A "match" key that occurs twice is an error here, even if the object would have read as
    // `Match`.
    auto match_flag = find_member(value, "match");
    if (!match_flag) return std::unexpected(match_flag.error());
    // A "match" that is not a boolean is ignored, so {"match":1,"captures":{}} reads as `Match`
    // with no kind.
    if (*match_flag) {
        if (auto flag = wire_value::as_bool(wire_value::object_at(value, **match_flag))) {
            WireRead<core::RuleExampleExpect> expect(std::in_place);
            expect->shape.emplace<core::RuleExampleExpect::NoMatch>().match = *flag;
            return expect;
        }
    }
    // "kind" may be absent or null and then reads as none; "captures" must be present.
    auto kind = read_member<std::string>(value, "kind", false);
    if (!kind) return std::unexpected(kind.error());
    auto captures = read_member<core::CaptureMap>(value, "captures", true);
    if (!captures) return std::unexpected(captures.error());
    return core::RuleExampleExpect{core::RuleExampleExpect::Match{std::move(*kind), std::move(**captures)}};
}

}  // namespace cw::ipc
