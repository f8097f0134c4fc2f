/*
 * Stores one Entry per argument id, holding the text and whether it was given. set_value, set_flag
 * and start_subcommand fill it, and the query methods read it. A value stored with given false is
 * still returned by value, while given and flag report false for it.
 */
#include "args/matches.h"

#include "args/unsigned.h"

namespace cw::args {

std::optional<std::string> Matches::value(std::string_view id) const {
    const auto found = values_.find(id);
    if (found == values_.end()) return std::nullopt;
    return found->second.value;
}

// Returns nullopt both for an absent id and for text that parse_unsigned refuses, so the caller
// cannot tell the two apart.
std::optional<std::uint64_t> Matches::unsigned_value(std::string_view id) const {
    const auto text = value(id);
    if (!text) return std::nullopt;
    const auto parsed = parse_unsigned(*text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

// A flag counts as set only if it was given; an entry stored with given false reads as unset.
bool Matches::flag(std::string_view id) const {
    return given(id);
}

bool Matches::given(std::string_view id) const {
    const auto found = values_.find(id);
    return found != values_.end() && found->second.given;
}

std::string_view Matches::subcommand_name() const {
    return subcommand_ ? std::string_view(subcommand_->command_name()) : std::string_view();
}

void Matches::set_value(std::string id, std::string value, bool given) {
    // insert_or_assign lets a later call for the same id replace the earlier entry, so the last
    // value set wins.
    values_.insert_or_assign(std::move(id), Entry{std::move(value), given});
}

void Matches::set_flag(std::string id) {
    values_.insert_or_assign(std::move(id), Entry{{}, true});
}

Matches& Matches::start_subcommand(std::string name) {
    // Replaces any earlier subcommand match. The returned reference stays valid while this Matches
    // holds the shared_ptr.
    subcommand_ = std::make_shared<Matches>(std::move(name));
    return *subcommand_;
}

}  // namespace cw::args
