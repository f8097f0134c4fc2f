#include "sifters/regex_set.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/regex.h"

namespace cw::sifters {

std::expected<RegexSet, std::string> RegexSet::build(const std::vector<std::string>& patterns,
                                                     std::int64_t max_mem) {
    RE2::Options options = core::regex_options();
    options.set_max_mem(max_mem);
    auto set = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
    for (const auto& pattern : patterns) {
        std::string error;
        if (set->Add(core::rewrite_named_groups(pattern), &error) < 0) return std::unexpected(error);
    }
    if (!set->Compile())
        return std::unexpected(fmt::format("Compiled regex exceeds size limit of {} bytes.", max_mem));
    return RegexSet(std::move(set));
}

RegexSet RegexSet::always_out_of_memory() {
    return RegexSet(nullptr);
}

std::optional<std::vector<int>> RegexSet::matching(std::string_view text) const {
    if (!set_) return std::nullopt;
    const re2::StringPiece input(text.data(), text.size());
    RE2::Set::ErrorInfo info{};
    // Most lines match nothing: a first pass without the index list stops early and allocates nothing.
    if (!set_->Match(input, nullptr, &info)) {
        if (info.kind != RE2::Set::kNoError) return std::nullopt;
        return std::vector<int>{};
    }
    std::vector<int> indices;
    if (!set_->Match(input, &indices, &info)) {
        if (info.kind != RE2::Set::kNoError) return std::nullopt;
        return std::vector<int>{};
    }
    std::sort(indices.begin(), indices.end());
    return indices;
}

}  // namespace cw::sifters
