#include "core/regex.h"

#include <algorithm>

#include <fmt/format.h>
#include <unicode/uniset.h>

#include "core/regex_syntax.h"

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

// The members \w, \d, \s and their negations stand for in their Unicode meaning, as a class of their own
// (`in_class` false: "[...]" or "[^...]") or as members of the class they stand in.
std::string unicode_members(char letter, bool in_class) {
    std::string_view members;
    bool negated = false;
    switch (letter) {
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
        default:  // 'S'
            members = in_class ? NOT_SPACE_MEMBERS : SPACE_MEMBERS;
            negated = !in_class;
            break;
    }
    if (in_class) return std::string(members);
    return (negated ? "[^" : "[") + std::string(members) + "]";
}

// The pattern with "(?<name>" written as "(?P<name>" and, when `unicode`, the Perl classes in their
// Unicode meaning; every other token as written, quoted text included. What the reader cannot read is
// copied as it is, for the engine to judge.
std::string rewritten(std::string_view pattern, bool unicode) {
    const regex_syntax::Tokens tokens = regex_syntax::tokenize(pattern);
    std::string out;
    out.reserve(pattern.size() + 16);
    for (const auto& token : tokens.tokens) {
        const std::string_view text = pattern.substr(token.begin, token.end - token.begin);
        if (token.kind == regex_syntax::Token::Kind::NamedGroupOpen && text.starts_with("(?<")) {
            out += "(?P<";
            out.append(text.substr(3));
        } else if (unicode && token.kind == regex_syntax::Token::Kind::PerlClass) {
            out += unicode_members(token.letter, token.in_class);
        } else {
            out.append(text);
        }
    }
    out.append(pattern.substr(tokens.read));
    return out;
}

}  // namespace

std::string rewrite_named_groups(std::string_view pattern) {
    return rewritten(pattern, false);
}

std::string engine_pattern(std::string_view pattern) {
    return rewritten(pattern, true);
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
