#include "sifters/required_literals.h"

#include <algorithm>
#include <optional>

#include <re2/re2.h>

#include "core/regex.h"
#include "core/regex_syntax.h"
#include "platform/ascii.h"
#include "platform/utf8.h"

namespace cw::sifters {
namespace {

// Bounds that keep the derivation cheap; past them a node's strings are no longer listed.
constexpr std::size_t MAX_EXACT = 16;
constexpr std::size_t MAX_EXACT_LENGTH = 64;
constexpr std::size_t MAX_ALTERNATIVES = 256;
// A class of at most this many characters is taken as its characters ("[Ee]"); a larger one as any one.
constexpr std::size_t SMALL_CLASS = 4;

using Literals = std::vector<RequiredLiteral>;

// What is known of the strings a piece of a pattern matches: all of them when few (`exact`), or a list
// one of which each of them contains (`within`, no empty entry). Neither: nothing is known.
struct Info {
    std::optional<Literals> exact;
    std::optional<Literals> within;
};

Info any_text() {
    return {};
}

Info empty_text() {
    return {Literals{RequiredLiteral{}}, std::nullopt};
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::optional<Literals> derived(const std::optional<Literals>& exact) {
    if (!exact) return std::nullopt;
    for (const auto& literal : *exact) {
        if (literal.text.empty()) return std::nullopt;
    }
    return exact;
}

// The list that lets fewer lines through: longer shortest entry, then fewer entries.
std::optional<Literals> better(std::optional<Literals> a, std::optional<Literals> b) {
    if (!a) return b;
    if (!b) return a;
    const auto shortest = [](const Literals& list) {
        std::size_t length = SIZE_MAX;
        for (const auto& literal : list) length = std::min(length, literal.text.size());
        return length;
    };
    const std::size_t sa = shortest(*a);
    const std::size_t sb = shortest(*b);
    if (sa != sb) return sa > sb ? a : b;
    return a->size() <= b->size() ? a : b;
}

std::optional<Literals> within_of(const Info& info) {
    return better(info.within, derived(info.exact));
}

void add_unique(Literals& list, const RequiredLiteral& literal) {
    if (std::find(list.begin(), list.end(), literal) == list.end()) list.push_back(literal);
}

RequiredLiteral joined(const RequiredLiteral& a, const RequiredLiteral& b) {
    // A case-sensitive part next to a caseless one is matched caseless too: more lines, never fewer.
    if (a.caseless == b.caseless) return {a.text + b.text, a.caseless};
    std::string text = a.text + b.text;
    platform::lower_ascii_in_place(text);
    return {std::move(text), true};
}

Info concat(const Info& a, const Info& b) {
    Info out;
    if (a.exact && b.exact && a.exact->size() * b.exact->size() <= MAX_EXACT) {
        Literals product;
        bool fits = true;
        for (const auto& x : *a.exact) {
            for (const auto& y : *b.exact) {
                if (x.text.size() + y.text.size() > MAX_EXACT_LENGTH) fits = false;
                add_unique(product, joined(x, y));
            }
        }
        if (fits) out.exact = std::move(product);
    }
    out.within = better(better(within_of(a), within_of(b)), derived(out.exact));
    return out;
}

Info alternate(const Info& a, const Info& b) {
    Info out;
    if (a.exact && b.exact) {
        Literals both = *a.exact;
        for (const auto& literal : *b.exact) add_unique(both, literal);
        if (both.size() <= MAX_EXACT) out.exact = std::move(both);
    }
    auto wa = within_of(a);
    auto wb = within_of(b);
    if (wa && wb) {
        for (const auto& literal : *wb) add_unique(*wa, literal);
        if (wa->size() <= MAX_ALTERNATIVES) out.within = std::move(wa);
    }
    return out;
}

Info repeated(const Info& a, std::size_t min, std::optional<std::size_t> max) {
    if (max == 0) return empty_text();
    Info out;
    if (min == 0) {
        if (max == 1 && a.exact && a.exact->size() < MAX_EXACT) {
            Literals options{RequiredLiteral{}};
            for (const auto& literal : *a.exact) add_unique(options, literal);
            out.exact = std::move(options);
        }
        return out;
    }
    if (min == 1 && max == 1) return a;
    out.within = within_of(a);
    return out;
}

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// One character of the pattern as a literal: its bytes, or (caseless) its lower case. A non-ASCII
// character matched caseless folds in ways this does not follow, and U+FFFD stands in the decoded line
// for bytes the raw read does not hold: either is any one character.
Info character(std::string bytes, bool caseless) {
    if (bytes == REPLACEMENT_CHARACTER) return any_text();
    if (!caseless) return {Literals{RequiredLiteral{std::move(bytes), false}}, std::nullopt};
    if (bytes.size() != 1) return any_text();
    if (!is_letter(bytes[0])) return {Literals{RequiredLiteral{std::move(bytes), false}}, std::nullopt};
    return {Literals{RequiredLiteral{std::string(1, platform::ascii_lower(bytes[0])), true}}, std::nullopt};
}

std::string utf8(char32_t code) {
    std::string out;
    platform::append_utf8(out, code);
    return out;
}

using Node = core::regex_syntax::Node;

Info info_of(const Node& node);

// The strings of a whole sequence while every item is exact; within it, runs of exact items (a literal
// word between two classes) are the candidates for what a match must contain.
Info sequence(const std::vector<Node>& items) {
    Info whole = empty_text();
    Info run = empty_text();
    std::optional<Literals> best;
    for (const auto& child : items) {
        const Info item = info_of(child);
        best = better(best, item.within);
        if (item.exact) {
            Info longer = concat(run, item);
            if (!longer.exact) {
                best = better(best, derived(run.exact));
                longer = item;
            }
            run = std::move(longer);
        } else {
            best = better(best, derived(run.exact));
            run = empty_text();
        }
        whole = concat(whole, item);
    }
    whole.within = better(better(whole.within, best), derived(run.exact));
    return whole;
}

// A class of a few single characters is taken as its characters ("[Ee]"); any other as any one.
Info class_info(const Node& node) {
    if (node.negated || node.wide) return any_text();
    std::size_t count = 0;
    for (const auto& [low, high] : node.ranges) {
        if (low != high) return any_text();
        ++count;
    }
    if (count == 0 || count > SMALL_CLASS) return any_text();
    Info out;
    out.exact = Literals{};
    for (const auto& range : node.ranges) {
        const Info one = character(utf8(range.first), node.caseless);
        if (!one.exact) return any_text();
        for (const auto& literal : *one.exact) add_unique(*out.exact, literal);
    }
    return out;
}

Info info_of(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Literal:
            return character(utf8(node.code), node.caseless);
        case Node::Kind::Class:
            return class_info(node);
        case Node::Kind::AnyCharacter:
            return any_text();
        case Node::Kind::Group:
            return info_of(node.children[0]);
        case Node::Kind::Concat:
            return sequence(node.children);
        case Node::Kind::Alternate: {
            Info out = info_of(node.children[0]);
            for (std::size_t k = 1; k < node.children.size(); ++k)
                out = alternate(out, info_of(node.children[k]));
            return out;
        }
        case Node::Kind::Repeat:
            return repeated(
                info_of(node.children[0]), static_cast<std::size_t>(node.min),
                node.max < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(node.max)));
        default:
            return empty_text();  // the empty text and the assertions
    }
}

std::optional<Literals> literals_of(const Node& root) {
    auto within = within_of(info_of(root));
    if (!within) return std::nullopt;
    for (const auto& literal : *within) {
        // No line holds a newline; such a rule is left to the every-line path.
        if (literal.text.find('\n') != std::string::npos) return std::nullopt;
    }
    return within;
}

}  // namespace

// Glushkov's construction over the tree: each character of the pattern is a position; a piece of the
// pattern is known by the positions that can start and end its matches, and whether it can match empty.
struct StartAutomatonBuilder {
    std::string_view pattern;
    StartAutomaton out;
    std::size_t positions = 0;

    struct Piece {
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        bool empty = true;
    };
    using Bytes = std::array<bool, 128>;

    static void add_case(Bytes& bytes) {
        for (unsigned c = 'a'; c <= 'z'; ++c) {
            const auto upper = static_cast<unsigned>(c - 'a' + 'A');
            if (bytes[c] || bytes[upper]) bytes[c] = bytes[upper] = true;
        }
    }

    // The ASCII members of "\d", "\s" or "\w" (`letter`); vertical tab among the blanks either way.
    static Bytes perl_class(char letter) {
        Bytes bytes{};
        for (unsigned c = 0; c < 0x80; ++c) {
            const bool digit = c >= '0' && c <= '9';
            const bool word = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
            const bool blank = (c >= '\t' && c <= '\r') || c == ' ';
            bytes[c] = letter == 'd' ? digit : letter == 'w' ? word : blank;
        }
        return bytes;
    }

    // The ASCII bytes a character of the pattern can take, as a superset.
    Bytes bytes_of(const Node& node) const {
        Bytes bytes{};
        const auto all = [&] {
            bytes.fill(true);
            return bytes;
        };
        switch (node.kind) {
            case Node::Kind::Literal:
                if (node.code < 0x80) {
                    bytes[node.code] = true;
                    if (node.caseless) add_case(bytes);
                } else if (node.caseless) {
                    // A character beyond ASCII may fold to an ASCII letter (KELVIN SIGN to "k").
                    for (unsigned c = 'a'; c <= 'z'; ++c) bytes[c] = bytes[c - 'a' + 'A'] = true;
                }
                return bytes;
            case Node::Kind::Class: {
                // The Unicode forms the running pattern gives \d and \w (`core::engine_pattern`), whose
                // ASCII members are those of the engine's own classes.
                const std::string_view text = pattern.substr(node.begin, node.end - node.begin);
                if (text == "[\\p{Nd}]") return perl_class('d');
                if (text == "[\\p{L}\\p{M}\\p{N}\\p{Pc}]") return perl_class('w');
                // Folding before negation could take more than the ASCII members show.
                if (node.wide || (node.negated && node.caseless)) return all();
                for (const auto& [low, high] : node.ranges) {
                    for (char32_t c = low; c <= high && c < 0x80; ++c) bytes[c] = true;
                    if (node.caseless && high >= 0x80) {
                        for (unsigned c = 'a'; c <= 'z'; ++c) bytes[c] = bytes[c - 'a' + 'A'] = true;
                    }
                }
                if (node.caseless) add_case(bytes);
                if (node.negated) {
                    for (auto& byte : bytes) byte = !byte;
                }
                return bytes;
            }
            case Node::Kind::AnyCharacter: {
                // The Perl classes that take only some ASCII bytes; any other as every byte.
                const std::string_view text = pattern.substr(node.begin, node.end - node.begin);
                if (text.size() == 2 && text[0] == '\\' &&
                    (text[1] == 'd' || text[1] == 's' || text[1] == 'w'))
                    return perl_class(text[1]);
                return all();
            }
            default:
                return all();
        }
    }

    std::optional<Piece> piece(const Node& node) {
        switch (node.kind) {
            case Node::Kind::Literal:
            case Node::Kind::Class:
            case Node::Kind::AnyCharacter: {
                if (positions == StartAutomaton::MAX_POSITIONS) return std::nullopt;
                const std::size_t at = positions++;
                const Bytes bytes = bytes_of(node);
                for (std::size_t byte = 0; byte < bytes.size(); ++byte) {
                    if (bytes[byte]) out.on_byte_[byte] |= std::uint64_t{1} << at;
                }
                return Piece{std::uint64_t{1} << at, std::uint64_t{1} << at, false};
            }
            case Node::Kind::Group:
                return piece(node.children[0]);
            case Node::Kind::Concat: {
                Piece whole;
                for (const auto& child : node.children) {
                    const auto next = piece(child);
                    if (!next) return std::nullopt;
                    follow(whole.last, next->first);
                    whole.first |= whole.empty ? next->first : 0;
                    whole.last = next->last | (next->empty ? whole.last : 0);
                    whole.empty = whole.empty && next->empty;
                }
                return whole;
            }
            case Node::Kind::Alternate: {
                Piece whole{0, 0, false};
                for (const auto& child : node.children) {
                    const auto next = piece(child);
                    if (!next) return std::nullopt;
                    whole.first |= next->first;
                    whole.last |= next->last;
                    whole.empty = whole.empty || next->empty;
                }
                return whole;
            }
            case Node::Kind::Repeat: {
                if (node.max == 0) return Piece{};
                auto inner = piece(node.children[0]);
                if (!inner) return std::nullopt;
                if (node.max < 0 || node.max > 1) follow(inner->last, inner->first);
                inner->empty = inner->empty || node.min == 0;
                return inner;
            }
            default:
                return Piece{};  // the empty text and the assertions, taken as always holding
        }
    }

    void follow(std::uint64_t from, std::uint64_t to) {
        for (; from != 0; from &= from - 1)
            out.follow_[static_cast<std::size_t>(__builtin_ctzll(from))] |= to;
    }
};

std::shared_ptr<const StartAutomaton> StartAutomaton::of(std::string_view pattern) {
    const auto tree = core::regex_syntax::parse(pattern);
    if (!tree || !core::regex_syntax::anchored_at_start(*tree) || core::regex_syntax::matches_empty(*tree))
        return nullptr;
    StartAutomatonBuilder builder{pattern, {}, 0};
    const auto whole = builder.piece(*tree);
    if (!whole || whole->empty) return nullptr;
    builder.out.first_ = whole->first;
    builder.out.last_ = whole->last;
    builder.out.number_states();
    return std::make_shared<const StartAutomaton>(builder.out);
}

void StartAutomaton::number_states() {
    std::vector<std::uint64_t> sets{first_};
    std::vector<std::uint16_t> steps;
    for (std::size_t state = 0; state < sets.size(); ++state) {
        for (std::size_t byte = 0; byte < 128; ++byte) {
            std::uint64_t at = sets[state] & on_byte_[byte];
            std::uint16_t next = REJECT;
            if (at != 0 && (at & last_) != 0) {
                next = ACCEPT;
            } else if (at != 0) {
                std::uint64_t reach = 0;
                for (; at != 0; at &= at - 1) reach |= follow_[static_cast<std::size_t>(__builtin_ctzll(at))];
                const auto known = std::find(sets.begin(), sets.end(), reach);
                if (known == sets.end()) {
                    if (sets.size() == MAX_STATES) return;  // too many: the walk keeps to the positions
                    sets.push_back(reach);
                }
                next = static_cast<std::uint16_t>(std::find(sets.begin(), sets.end(), reach) - sets.begin());
            }
            steps.push_back(next);
        }
    }
    steps_ = std::move(steps);
}

std::optional<FirstBytes> anchored_first_bytes(std::string_view pattern) {
    const auto tree = core::regex_syntax::parse(pattern);
    // A pattern that can match the empty text can match any line, whatever it starts with.
    if (!tree || !core::regex_syntax::anchored_at_start(*tree) || core::regex_syntax::matches_empty(*tree))
        return std::nullopt;
    const RE2 regex(pattern, core::engine_options());
    std::string lowest;
    std::string highest;
    if (!regex.ok() || !regex.PossibleMatchRange(&lowest, &highest, 8) || lowest.empty() || highest.empty())
        return std::nullopt;
    // Every match m starts the text and satisfies lowest <= m <= highest, so the text's first byte lies
    // between their first bytes. Decoding may put U+FFFD's lead byte where the raw line holds another
    // byte above 0x7F, so any of those stands for all of them.
    const auto from = static_cast<unsigned char>(lowest[0]);
    const auto to = static_cast<unsigned char>(highest[0]);
    if (from > to) return std::nullopt;
    FirstBytes bytes{};
    for (unsigned byte = from; byte <= to; ++byte) bytes[byte] = true;
    if (to >= 0x80) {
        for (unsigned byte = 0x80; byte <= 0xFF; ++byte) bytes[byte] = true;
    }
    return bytes;
}

std::optional<RequiredLiteral> raw_scan_literal(std::string_view keyword) {
    std::string_view best;
    while (!keyword.empty()) {
        const auto replacement = keyword.find(REPLACEMENT_CHARACTER);
        const std::string_view piece = keyword.substr(0, replacement);
        if (piece.size() > best.size()) best = piece;
        if (replacement == std::string_view::npos) break;
        keyword.remove_prefix(replacement + REPLACEMENT_CHARACTER.size());
    }
    if (best.empty()) return std::nullopt;
    return RequiredLiteral{std::string(best), false};
}

LineRequirement line_requirement(std::string_view pattern) {
    LineRequirement requirement;
    const auto tree = core::regex_syntax::parse(pattern);
    if (!tree) return requirement;
    if (auto literals = literals_of(*tree)) {
        std::sort(literals->begin(), literals->end());
        requirement.literals = std::move(*literals);
        return requirement;
    }
    if (auto bytes = anchored_first_bytes(pattern)) {
        requirement.anchored = true;
        requirement.first_bytes = *bytes;
        requirement.start = StartAutomaton::of(pattern);
    }
    return requirement;
}

}  // namespace cw::sifters
