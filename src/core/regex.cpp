#include "core/regex.h"

#include <algorithm>

#include <fmt/format.h>
#include <unicode/uniset.h>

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

namespace {

// The Unicode meaning of the Perl classes, as class members: \w letters, marks, numbers and connector
// punctuation; \d decimal digits; \s the White_Space property.
constexpr std::string_view WORD_MEMBERS = "\\p{L}\\p{M}\\p{N}\\p{Pc}";
constexpr std::string_view DIGIT_MEMBERS = "\\p{Nd}";
constexpr std::string_view NOT_DIGIT_MEMBERS = "\\P{Nd}";
constexpr std::string_view SPACE_MEMBERS =
    "\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
constexpr std::string_view NOT_SPACE_MEMBERS =
    "\\x{0}-\\x{8}\\x{E}-\\x{1F}\\x{21}-\\x{84}\\x{86}-\\x{9F}\\x{A1}-\\x{167F}\\x{1681}-\\x{1FFF}"
    "\\x{200B}-\\x{2027}\\x{202A}-\\x{202E}\\x{2030}-\\x{205E}\\x{2060}-\\x{2FFF}\\x{3001}-\\x{10FFFF}";

// A class cannot hold a negated union, so \W inside one is the complement of \w's members as ranges.
const std::string& not_word_members() {
    static const std::string members = [] {
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeSet word(UNICODE_STRING_SIMPLE("[\\p{L}\\p{M}\\p{N}\\p{Pc}]"), status);
        word.complement();
        std::string out;
        for (int32_t i = 0; U_SUCCESS(status) && i < word.getRangeCount(); ++i) {
            out += fmt::format("\\x{{{:X}}}-\\x{{{:X}}}", static_cast<std::uint32_t>(word.getRangeStart(i)),
                               static_cast<std::uint32_t>(word.getRangeEnd(i)));
        }
        return out;
    }();
    return members;
}

// \w, \d, \s and their negations in their Unicode meaning, in and out of classes; everything else (\b
// included, which the engine only knows for ASCII) as written.
std::string unicode_classes(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size() + 16);
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char e = pattern[++i];
            if (e == 'Q') {
                // Quoted text stays as it is, up to and with its "\E".
                const auto end = pattern.find("\\E", i + 1);
                const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
                out.append(pattern.substr(i - 1, stop - (i - 1)));
                i = stop - 1;
                continue;
            }
            std::string_view members;
            bool negated = false;
            switch (e) {
                case 'w':
                    members = WORD_MEMBERS;
                    break;
                case 'W':
                    members = in_class ? std::string_view(not_word_members()) : WORD_MEMBERS;
                    negated = !in_class;
                    break;
                case 'd':
                    members = DIGIT_MEMBERS;
                    break;
                case 'D':
                    members = NOT_DIGIT_MEMBERS;
                    break;
                case 's':
                    members = SPACE_MEMBERS;
                    break;
                case 'S':
                    members = in_class ? NOT_SPACE_MEMBERS : SPACE_MEMBERS;
                    negated = !in_class;
                    break;
                default:
                    out.push_back(c);
                    out.push_back(e);
                    continue;
            }
            if (in_class) {
                out.append(members);
            } else {
                out += negated ? "[^" : "[";
                out.append(members);
                out.push_back(']');
            }
            continue;
        }
        if (in_class) {
            if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
                // "[:alpha:]" inside a class: its "]" does not end the class.
                const auto end = pattern.find(":]", i + 2);
                const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
                out.append(pattern.substr(i, stop - i));
                i = stop - 1;
                continue;
            }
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
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::string engine_pattern(std::string_view pattern) {
    return unicode_classes(rewrite_named_groups(pattern));
}

RE2::Options engine_options() {
    RE2::Options options = regex_options();
    options.set_max_mem(ENGINE_MAX_MEM);
    return options;
}

std::expected<std::unique_ptr<RE2>, std::string> compile_regex(std::string_view pattern) {
    auto regex = std::make_unique<RE2>(rewrite_named_groups(pattern), regex_options());
    if (regex->ok()) return regex;
    if (regex->error_code() == RE2::ErrorPatternTooLarge) {
        return std::unexpected(
            fmt::format("Compiled regex exceeds size limit of {} bytes.", REGEX_SIZE_LIMIT));
    }
    return std::unexpected(regex->error());
}

RunningRegex running_regex(std::string_view pattern, std::unique_ptr<RE2> judged) {
    const std::string unicode = engine_pattern(pattern);
    if (unicode == judged->pattern()) return RunningRegex{std::move(judged), 0};
    auto regex = std::make_unique<RE2>(unicode, engine_options());
    if (!regex->ok()) return RunningRegex{std::move(judged), 0};
    // The translation only widens classes, so the program cannot shrink; the floor keeps "added" truthful.
    const std::int64_t added = std::max<std::int64_t>(1, regex->ProgramSize() - judged->ProgramSize());
    return RunningRegex{std::move(regex), added};
}

}  // namespace cw::core
