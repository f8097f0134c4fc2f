#include "core/regex.h"

#include <algorithm>
#include <cctype>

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

// What the same classes hold of ASCII, for a form that only ever sees ASCII text: \s holds \v, as
// White_Space does (the engine's own \s does not). A negation inside a class needs only cover ASCII.
std::string ascii_members(char letter, bool in_class) {
    std::string_view members;
    bool negated = false;
    switch (letter) {
        case 'w':
        case 'W':
            members = in_class && letter == 'W'
                          ? "\\x{0}-\\x{2F}\\x{3A}-\\x{40}\\x{5B}-\\x{5E}\\x{60}\\x{7B}-\\x{7F}"
                          : "0-9A-Za-z_";
            negated = letter == 'W' && !in_class;
            break;
        case 'd':
        case 'D':
            members = in_class && letter == 'D' ? "\\x{0}-\\x{2F}\\x{3A}-\\x{7F}" : "0-9";
            negated = letter == 'D' && !in_class;
            break;
        default:  // 's', 'S'
            members = in_class && letter == 'S' ? "\\x{0}-\\x{8}\\x{E}-\\x{1F}\\x{21}-\\x{7F}" : "\\t-\\r ";
            negated = letter == 'S' && !in_class;
            break;
    }
    if (in_class) return std::string(members);
    return (negated ? "[^" : "[") + std::string(members) + "]";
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

enum class Classes { Engine, Unicode, Ascii };

// The pattern with "(?<name>" written as "(?P<name>" and the Perl classes as `classes` says: the engine's
// own, in their Unicode meaning, or what that holds of ASCII; every other token as written, quoted text
// included. What the reader cannot read is copied as it is, for the engine to judge.
std::string rewritten(std::string_view pattern, Classes classes) {
    const regex_syntax::Tokens tokens = regex_syntax::tokenize(pattern);
    std::string out;
    out.reserve(pattern.size() + 16);
    for (const auto& token : tokens.tokens) {
        const std::string_view text = pattern.substr(token.begin, token.end - token.begin);
        if (token.kind == regex_syntax::Token::Kind::NamedGroupOpen && text.starts_with("(?<")) {
            out += "(?P<";
            out.append(text.substr(3));
        } else if (classes != Classes::Engine && token.kind == regex_syntax::Token::Kind::PerlClass) {
            out += classes == Classes::Unicode ? unicode_members(token.letter, token.in_class)
                                               : ascii_members(token.letter, token.in_class);
        } else {
            out.append(text);
        }
    }
    out.append(pattern.substr(tokens.read));
    return out;
}

}  // namespace

std::string rewrite_named_groups(std::string_view pattern) {
    return rewritten(pattern, Classes::Engine);
}

std::string engine_pattern(std::string_view pattern) {
    return rewritten(pattern, Classes::Unicode);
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

std::unique_ptr<RE2> ascii_regex(std::string_view pattern, const RE2& running, bool unicode) {
    // Only what means the same byte for byte: ASCII text whose escapes name ASCII characters, assertions
    // or the Perl classes. A code point, a property, a single byte or quoted text may mean otherwise.
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const auto c = static_cast<unsigned char>(pattern[i]);
        if (c >= 0x80) return nullptr;
        if (c != '\\') continue;
        if (++i == pattern.size()) return nullptr;
        const auto escaped = static_cast<unsigned char>(pattern[i]);
        if (escaped >= 0x80) return nullptr;
        if (std::isalnum(escaped) &&
            std::string_view("dDsSwWbBAzftnrva").find(static_cast<char>(escaped)) == std::string_view::npos)
            return nullptr;
    }
    RE2::Options options = running.options();
    options.set_encoding(RE2::Options::EncodingLatin1);
    auto regex =
        std::make_unique<RE2>(rewritten(pattern, unicode ? Classes::Ascii : Classes::Engine), options);
    if (!regex->ok() || regex->NumberOfCapturingGroups() != running.NumberOfCapturingGroups() ||
        regex->CapturingGroupNames() != running.CapturingGroupNames())
        return nullptr;
    return regex;
}

}  // namespace cw::core
