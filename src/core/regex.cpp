#include "core/regex.h"

#include <fmt/format.h>

namespace cw::core {

RE2::Options regex_options() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_log_errors(false);
    options.set_case_sensitive(true);
    options.set_longest_match(false);
    // RE2 spends two thirds of max_mem on the forward program (the rest of that share is DFA cache).
    options.set_max_mem(REGEX_SIZE_LIMIT * 3 / 2);
    return options;
}

std::string rewrite_named_groups(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size() + 8);
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            out.push_back(c);
            out.push_back(pattern[++i]);
            continue;
        }
        if (in_class) {
            if (c == ']') in_class = false;
            out.push_back(c);
            continue;
        }
        if (c == '[') {
            in_class = true;
            out.push_back(c);
            // A "]" right after "[" or "[^" is a member, not the end of the class.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out.push_back(pattern[++i]);
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out.push_back(pattern[++i]);
            continue;
        }
        if (c == '(' && pattern.substr(i).starts_with("(?<") && i + 3 < pattern.size() &&
            pattern[i + 3] != '=' && pattern[i + 3] != '!') {
            out += "(?P<";
            i += 2;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

std::expected<std::unique_ptr<RE2>, std::string> compile_regex(std::string_view pattern) {
    const std::string rewritten = rewrite_named_groups(pattern);
    auto regex = std::make_unique<RE2>(rewritten, regex_options());
    if (regex->ok()) return regex;
    if (regex->error_code() == RE2::ErrorPatternTooLarge) {
        return std::unexpected(
            fmt::format("Compiled regex exceeds size limit of {} bytes.", REGEX_SIZE_LIMIT));
    }
    return std::unexpected(regex->error());
}

}  // namespace cw::core
