#include "sifters/required_literals.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <re2/re2.h>

#include "core/regex.h"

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

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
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
    for (char& c : text) c = lower(c);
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

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// One character of the pattern as a literal: its bytes, or (caseless) its lower case; a non-ASCII
// character matched caseless folds in ways this does not follow, so it is any one character.
Info character(std::string bytes, bool caseless) {
    if (!caseless) return {Literals{RequiredLiteral{std::move(bytes), false}}, std::nullopt};
    if (bytes.size() != 1) return any_text();
    if (!is_letter(bytes[0])) return {Literals{RequiredLiteral{std::move(bytes), false}}, std::nullopt};
    return {Literals{RequiredLiteral{std::string(1, lower(bytes[0])), true}}, std::nullopt};
}

// A recursive-descent reading of the engine's syntax that only keeps what the literals need. Anything it
// does not know sets `failed`, and the caller then tries every line.
class Reader {
  public:
    explicit Reader(std::string_view pattern) : p_(pattern) {}

    std::optional<Literals> literals() {
        bool caseless = false;
        const Info root = alternation(caseless);
        if (failed_ || pos_ != p_.size()) return std::nullopt;
        auto within = within_of(root);
        if (!within) return std::nullopt;
        for (const auto& literal : *within) {
            // No line holds a newline; such a rule is left to the every-line path.
            if (literal.text.find('\n') != std::string::npos) return std::nullopt;
        }
        return within;
    }

  private:
    bool at_end() const { return pos_ >= p_.size(); }
    char peek() const { return p_[pos_]; }

    Info alternation(bool& caseless) {
        Info result = sequence(caseless);
        while (!failed_ && !at_end() && peek() == '|') {
            ++pos_;
            result = alternate(result, sequence(caseless));
        }
        return result;
    }

    // The strings of a whole sequence while every item is exact; within it, runs of exact items
    // (a literal word between two classes) are the candidates for what a match must contain.
    Info sequence(bool& caseless) {
        Info whole = empty_text();
        Info run = empty_text();
        std::optional<Literals> best;
        while (!failed_ && !at_end() && peek() != '|' && peek() != ')') {
            const Info item = repetition(caseless);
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

    Info repetition(bool& caseless) {
        Info atom_info = atom(caseless);
        while (!failed_ && !at_end()) {
            const char c = peek();
            std::size_t min = 0;
            std::optional<std::size_t> max;
            if (c == '*') {
                ++pos_;
            } else if (c == '+') {
                ++pos_;
                min = 1;
            } else if (c == '?') {
                ++pos_;
                max = 1;
            } else if (c == '{' && counted(min, max)) {
            } else {
                break;
            }
            if (!at_end() && peek() == '?') ++pos_;  // lazy
            atom_info = repeated(atom_info, min, max);
        }
        return atom_info;
    }

    // "{n}", "{n,}" or "{n,m}" at the position; anything else is a literal "{" to the engine.
    bool counted(std::size_t& min, std::optional<std::size_t>& max) {
        std::size_t i = pos_ + 1;
        const auto number = [&](std::size_t& value) {
            const std::size_t start = i;
            value = 0;
            while (i < p_.size() && p_[i] >= '0' && p_[i] <= '9' && i - start < 6)
                value = value * 10 + (p_[i++] - '0');
            return i > start;
        };
        std::size_t low = 0;
        if (!number(low)) return false;
        std::size_t high = low;
        bool bounded = true;
        if (i < p_.size() && p_[i] == ',') {
            ++i;
            bounded = number(high);
        }
        if (i >= p_.size() || p_[i] != '}') return false;
        pos_ = i + 1;
        min = low;
        max = bounded ? std::optional<std::size_t>(high) : std::nullopt;
        return true;
    }

    std::string utf8_character() {
        const auto lead = static_cast<unsigned char>(p_[pos_]);
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        length = std::min(length, p_.size() - pos_);
        std::string out(p_.substr(pos_, length));
        pos_ += length;
        return out;
    }

    Info atom(bool& caseless) {
        const char c = peek();
        switch (c) {
            case '(':
                return group(caseless);
            case '[':
                return character_class(caseless);
            case '.':
                ++pos_;
                return any_text();
            case '^':
            case '$':
                ++pos_;
                return empty_text();
            case '\\':
                return escape(caseless);
            case '*':
            case '+':
            case '?':
                failed_ = true;
                return any_text();
            default:
                return character(utf8_character(), caseless);
        }
    }

    Info group(bool& caseless) {
        ++pos_;  // "("
        bool inner = caseless;
        if (p_.substr(pos_).starts_with("?P<")) {
            const auto close = p_.find('>', pos_);
            if (close == std::string_view::npos) return fail();
            pos_ = close + 1;
        } else if (!at_end() && peek() == '?') {
            ++pos_;
            bool negate = false;
            bool flags_only = false;
            while (!at_end()) {
                const char f = peek();
                ++pos_;
                if (f == 'i') {
                    inner = !negate;
                } else if (f == '-') {
                    negate = true;
                } else if (f == 'm' || f == 's' || f == 'U') {
                } else if (f == ':') {
                    break;
                } else if (f == ')') {
                    flags_only = true;
                    break;
                } else {
                    return fail();
                }
            }
            if (flags_only) {
                // Flags for the rest of the enclosing group.
                caseless = inner;
                return empty_text();
            }
        }
        Info body = alternation(inner);
        if (at_end() || peek() != ')') return fail();
        ++pos_;
        return body;
    }

    Info fail() {
        failed_ = true;
        return any_text();
    }

    // Reads "\x{...}" or "\xHH" after the "x"; false when malformed.
    bool hex_code(char32_t& code) {
        code = 0;
        if (!at_end() && peek() == '{') {
            const auto close = p_.find('}', pos_);
            if (close == std::string_view::npos || close == pos_ + 1 || close - pos_ > 9) return false;
            for (std::size_t k = pos_ + 1; k < close; ++k) {
                const int digit = hex_digit(p_[k]);
                if (digit < 0) return false;
                code = code * 16 + static_cast<char32_t>(digit);
            }
            pos_ = close + 1;
            return code <= 0x10FFFF;
        }
        for (int k = 0; k < 2; ++k) {
            if (at_end() || hex_digit(peek()) < 0) return false;
            code = code * 16 + static_cast<char32_t>(hex_digit(peek()));
            ++pos_;
        }
        return true;
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Skips the name of "\p" or "\P": "{Name}" or one letter.
    bool property_name() {
        if (at_end()) return false;
        if (peek() == '{') {
            const auto close = p_.find('}', pos_);
            if (close == std::string_view::npos) return false;
            pos_ = close + 1;
            return true;
        }
        ++pos_;
        return true;
    }

    // One escaped character as bytes; false when the escape is not a single character.
    bool escaped_character(char e, std::string& bytes) {
        switch (e) {
            case 'a':
                bytes = "\a";
                return true;
            case 'f':
                bytes = "\f";
                return true;
            case 't':
                bytes = "\t";
                return true;
            case 'n':
                bytes = "\n";
                return true;
            case 'r':
                bytes = "\r";
                return true;
            case 'v':
                bytes = "\v";
                return true;
            case 'x': {
                char32_t code = 0;
                if (!hex_code(code)) return false;
                bytes.clear();
                append_utf8(bytes, code);
                return true;
            }
            default:
                if (static_cast<unsigned char>(e) < 0x80 && !std::isalnum(static_cast<unsigned char>(e))) {
                    bytes = std::string(1, e);
                    return true;
                }
                return false;
        }
    }

    Info escape(bool caseless) {
        ++pos_;  // "\"
        if (at_end()) return fail();
        const char e = peek();
        ++pos_;
        switch (e) {
            case 'd':
            case 'D':
            case 's':
            case 'S':
            case 'w':
            case 'W':
            case 'C':
                return any_text();
            case 'p':
            case 'P':
                return property_name() ? any_text() : fail();
            case 'b':
            case 'B':
            case 'A':
            case 'z':
                return empty_text();
            case 'Q': {
                const auto end = p_.find("\\E", pos_);
                const std::string_view quoted =
                    p_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
                pos_ = end == std::string_view::npos ? p_.size() : end + 2;
                Info out = empty_text();
                for (std::size_t k = 0; k < quoted.size();) {
                    const auto lead = static_cast<unsigned char>(quoted[k]);
                    std::size_t length = lead < 0x80    ? 1
                                         : lead >= 0xF0 ? 4
                                         : lead >= 0xE0 ? 3
                                         : lead >= 0xC0 ? 2
                                                        : 1;
                    length = std::min(length, quoted.size() - k);
                    out = concat(out, character(std::string(quoted.substr(k, length)), caseless));
                    k += length;
                }
                return out;
            }
            default: {
                std::string bytes;
                if (!escaped_character(e, bytes)) return fail();
                return character(std::move(bytes), caseless);
            }
        }
    }

    Info character_class(bool caseless) {
        ++pos_;  // "["
        bool negated = false;
        if (!at_end() && peek() == '^') {
            negated = true;
            ++pos_;
        }
        bool large = false;
        std::vector<std::string> members;
        bool first = true;
        while (true) {
            if (at_end()) return fail();
            const char c = peek();
            if (c == ']' && !first) {
                ++pos_;
                break;
            }
            first = false;
            std::string low;
            if (c == '[' && p_.substr(pos_).starts_with("[:")) {
                const auto close = p_.find(":]", pos_ + 2);
                if (close == std::string_view::npos) return fail();
                pos_ = close + 2;
                large = true;
                continue;
            }
            if (c == '\\') {
                ++pos_;
                if (at_end()) return fail();
                const char e = peek();
                ++pos_;
                if (std::string_view("dDsSwW").find(e) != std::string_view::npos) {
                    large = true;
                    continue;
                }
                if (e == 'p' || e == 'P') {
                    if (!property_name()) return fail();
                    large = true;
                    continue;
                }
                if (!escaped_character(e, low)) return fail();
            } else {
                low = utf8_character();
            }
            if (!at_end() && peek() == '-' && pos_ + 1 < p_.size() && p_[pos_ + 1] != ']') {
                // A range: its far end is read and the class taken as large.
                ++pos_;
                if (peek() == '\\') {
                    ++pos_;
                    if (at_end()) return fail();
                    const char e = peek();
                    ++pos_;
                    std::string high;
                    if (!escaped_character(e, high)) return fail();
                } else {
                    (void)utf8_character();
                }
                large = true;
                continue;
            }
            members.push_back(std::move(low));
        }
        if (negated || large || members.size() > SMALL_CLASS) return any_text();
        Info out;
        out.exact = Literals{};
        for (auto& member : members) {
            const Info one = character(std::move(member), caseless);
            if (!one.exact) return any_text();
            for (const auto& literal : *one.exact) add_unique(*out.exact, literal);
        }
        return out;
    }

    std::string_view p_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

}  // namespace

bool anchored_at_start(std::string_view pattern) {
    while (pattern.starts_with("(?")) {
        std::size_t i = 2;
        while (i < pattern.size() && std::string_view("imsU-").find(pattern[i]) != std::string_view::npos)
            ++i;
        if (i >= pattern.size() || pattern[i] != ')') break;
        pattern.remove_prefix(i + 1);
    }
    if (!pattern.starts_with('^') && !pattern.starts_with("\\A")) return false;
    int depth = 0;
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            ++i;
        } else if (in_class) {
            if (c == ']') in_class = false;
        } else if (c == '[') {
            in_class = true;
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') ++i;
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') ++i;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (c == '|' && depth == 0) {
            return false;
        }
    }
    return true;
}

LineRequirement line_requirement(std::string_view pattern) {
    LineRequirement requirement;
    if (auto literals = Reader(pattern).literals()) {
        std::sort(literals->begin(), literals->end());
        requirement.literals = std::move(*literals);
        return requirement;
    }
    if (!anchored_at_start(pattern)) return requirement;
    const RE2 regex(pattern, core::engine_options());
    std::string lowest;
    std::string highest;
    if (!regex.ok() || !regex.PossibleMatchRange(&lowest, &highest, 8) || lowest.empty() || highest.empty())
        return requirement;
    // Every match m satisfies lowest <= m <= highest and starts the line, so the line's first byte lies
    // between their first bytes. Decoding may put U+FFFD's lead byte where the raw line holds another
    // byte above 0x7F, so any of those stands for all of them.
    auto from = static_cast<unsigned char>(lowest[0]);
    const auto to = static_cast<unsigned char>(highest[0]);
    if (from > to) return requirement;
    for (unsigned byte = from; byte <= to; ++byte) requirement.first_bytes[byte] = true;
    if (to >= 0x80) {
        for (unsigned byte = 0x80; byte <= 0xFF; ++byte) requirement.first_bytes[byte] = true;
    }
    requirement.anchored = true;
    return requirement;
}

}  // namespace cw::sifters
