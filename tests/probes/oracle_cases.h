#pragma once

// Random rule sets and output for the differential tests of the line road: patterns built from the
// syntax that is hard to read right (escapes, quoted text, classes, flags, named groups, quantified
// anchors, word boundaries, alternation, Unicode classes and escapes), keywords, and lines with other
// letter cases, characters beyond ASCII, invalid bytes, carriage returns and long lines, fed in random
// reads at random buffer placements. Each pattern is generated as tokens with two spellings: the rule's
// text, and the text plain RE2 runs (the named-group and Unicode-class additions written out here, not
// by the system), so the reference never shares the system's reading of a pattern.

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/regex.h"
#include "core/rule.h"
#include "sifters/rule_set.h"
#include "support/line_oracle.h"

namespace cw::probes::testing::oracle_cases {

namespace oracle = test_support::oracle;

/// splitmix64: the same numbers from the same seed on every machine and library.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }
    std::string_view pick(std::initializer_list<std::string_view> items) {
        return items.begin()[below(items.size())];
    }
    template <class T>
    const T& pick(const std::vector<T>& items) {
        return items[below(items.size())];
    }

  private:
    std::uint64_t state_;
};

/// What the generator can put into a case. Each can be left out of generation as a whole.
enum class Construct : unsigned {
    Escape,             ///< a metacharacter escaped: \( \[ \| \. ...
    Quote,              ///< \Q...\E around plain text
    QuoteMeta,          ///< \Q...\E around metacharacters: ( [ | ^ * ...
    QuoteNamedGroup,    ///< \Q(?<n>x)\E: a named-group opener as quoted text
    QuoteOpen,          ///< \Q to the end of the pattern, no \E
    Class,              ///< [...] with characters and ranges, negated too
    PosixClass,         ///< [[:alpha:]] and the like inside a class
    ClassBracketFirst,  ///< []...] and [^]...]: a "]" right after the opener is a member
    PerlClass,          ///< \w \d \s \W \D \S, in and out of classes
    UnicodeProperty,    ///< \pL \p{Greek} \P{Nd}
    HexEscape,          ///< \x41 \x{212A}
    Dot,
    Anchor,            ///< ^ $ \A \z
    WordBoundary,      ///< \b \B
    QuantifiedAnchor,  ///< ^? ^* ^{0} \b? ...
    Quantifier,        ///< * + ? {n} {n,m}, lazy too
    Group,             ///< (...) and (?:...)
    NamedGroup,        ///< (?P<name>...)
    AngleNamedGroup,   ///< (?<name>...)
    FlagGroup,         ///< (?i:...) (?s:...) (?U:...) (?-i:...)
    FlagSet,           ///< (?i) (?s) (?-i) in the middle of a pattern
    Alternation,       ///< | at the top and in groups
    NonAscii,          ///< characters beyond ASCII in patterns, keywords and lines
    FoldBeyondAscii,   ///< lines spelling k and s as U+212A and U+017F, the folds beyond ASCII
    Replacement,       ///< U+FFFD in a rule, and lines where invalid bytes stand for it
    InvalidBytes,      ///< invalid UTF-8 in lines
    CarriageReturn,    ///< CR inside lines, CR LF and CR CR LF line ends
    LongLine,          ///< lines around the 8,192-byte matched limit, and past the kept limit
    Keyword,           ///< keyword rules
    StreamRule,        ///< rules for one stream only
    Redact,            ///< rules that redact
    LargeSet,  ///< patterns whose rule set needs more room than a rule's share (\pL, \p{Lu}{1,3}, ...)
    EmptyBoundaryMatch,  ///< patterns with \b or \B that can match the empty text somewhere (^k??\b on "p")
    QuoteInAnchoredPattern,  ///< \Q...\E in a pattern with a start anchor (^\Q(\E|[0-9], ^\Qx)\E|0)
    Count
};

inline constexpr std::array<std::string_view, static_cast<std::size_t>(Construct::Count)> CONSTRUCT_NAMES = {
    "Escape",
    "Quote",
    "QuoteMeta",
    "QuoteNamedGroup",
    "QuoteOpen",
    "Class",
    "PosixClass",
    "ClassBracketFirst",
    "PerlClass",
    "UnicodeProperty",
    "HexEscape",
    "Dot",
    "Anchor",
    "WordBoundary",
    "QuantifiedAnchor",
    "Quantifier",
    "Group",
    "NamedGroup",
    "AngleNamedGroup",
    "FlagGroup",
    "FlagSet",
    "Alternation",
    "NonAscii",
    "FoldBeyondAscii",
    "Replacement",
    "InvalidBytes",
    "CarriageReturn",
    "LongLine",
    "Keyword",
    "StreamRule",
    "Redact",
    "LargeSet",
    "EmptyBoundaryMatch",
    "QuoteInAnchoredPattern"};

/// The constructs whose lost lines are known and not fixed yet. Generation leaves them out, so the
/// property tests pass while the fixes are under way; every entry comes off this list with its fix.
/// `CW_ORACLE_ALL=1` generates them anyway, `CW_ORACLE_OPEN=Name,...` some of them.
/// None is open now.
inline constexpr std::array<Construct, 0> KNOWN_OPEN{};

/// The constructs generation may use.
class Allowed {
  public:
    /// Everything but `KNOWN_OPEN`, unless `CW_ORACLE_ALL=1`; `CW_ORACLE_OPEN=Name,Name` lets those of
    /// the list through and keeps the rest out.
    static Allowed from_environment() {
        Allowed allowed;
        const char* all = std::getenv("CW_ORACLE_ALL");
        if (all != nullptr && std::string_view(all) == "1") return allowed;
        const char* open = std::getenv("CW_ORACLE_OPEN");
        const std::string names = open != nullptr ? "," + std::string(open) + "," : std::string();
        for (const Construct c : KNOWN_OPEN) {
            const std::string name = "," + std::string(CONSTRUCT_NAMES[static_cast<std::size_t>(c)]) + ",";
            if (names.find(name) == std::string::npos) allowed.off(c);
        }
        return allowed;
    }
    Allowed() { on_.set(); }
    bool operator()(Construct c) const { return on_.test(static_cast<std::size_t>(c)); }
    void off(Construct c) { on_.reset(static_cast<std::size_t>(c)); }

  private:
    std::bitset<static_cast<std::size_t>(Construct::Count)> on_;
};

/// One piece of a pattern in both spellings.
struct Token {
    std::string rule;     ///< as the rule's text has it
    std::string running;  ///< as plain RE2 runs it
};

inline std::string rule_text(const std::vector<Token>& tokens) {
    std::string out;
    for (const auto& t : tokens) out += t.rule;
    return out;
}
inline std::string running_text(const std::vector<Token>& tokens) {
    std::string out;
    for (const auto& t : tokens) out += t.running;
    return out;
}

// The Unicode members of the Perl classes, as the rules document them.
inline constexpr std::string_view WORD = "\\p{L}\\p{M}\\p{N}\\p{Pc}";
inline constexpr std::string_view SPACE =
    "\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

/// Texts a pattern can match, as a tree of choices; a sample is one random walk through it.
struct Shape {
    enum class Kind { Text, Any, All, Repeat };
    Kind kind = Kind::Text;
    std::vector<std::string> texts;  ///< Text: one of these
    std::vector<Shape> parts;        ///< Any: one of them; All: each in turn; Repeat: parts[0]
    std::size_t min = 0;
    std::size_t max = 0;

    static Shape text(std::vector<std::string> texts) {
        Shape s;
        s.texts = std::move(texts);
        return s;
    }
    static Shape empty() { return text({""}); }
};

inline std::string sample(const Shape& shape, Rng& rng) {
    switch (shape.kind) {
        case Shape::Kind::Text:
            return shape.texts.empty() ? std::string() : rng.pick(shape.texts);
        case Shape::Kind::Any:
            return shape.parts.empty() ? std::string() : sample(rng.pick(shape.parts), rng);
        case Shape::Kind::All: {
            std::string out;
            for (const auto& part : shape.parts) out += sample(part, rng);
            return out;
        }
        case Shape::Kind::Repeat: {
            std::string out;
            const std::size_t n = shape.min + rng.below(shape.max - shape.min + 1);
            for (std::size_t i = 0; i < n; ++i) out += sample(shape.parts[0], rng);
            return out;
        }
    }
    return {};
}

/// The spellings of a character that caseless matching takes for it (RE2 folds by Unicode's simple
/// case folding: k K U+212A, s S U+017F, and so on).
inline std::vector<std::string> folds(std::string_view c, bool caseless, const Allowed& allowed) {
    std::vector<std::string> out{std::string(c)};
    if (!caseless) return out;
    const bool beyond = allowed(Construct::FoldBeyondAscii);
    if (c.size() == 1 && std::isalpha(static_cast<unsigned char>(c[0]))) {
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c[0])));
        const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c[0])));
        out = {std::string(1, lower), std::string(1, upper)};
        if (beyond && lower == 'k') out.push_back("\u212A");
        if (beyond && lower == 's') out.push_back("\u017F");
        return out;
    }
    static const std::vector<std::vector<std::string>> orbits = {
        {"k", "K", "\u212A"}, {"s", "S", "\u017F"},           {"\u00E9", "\u00C9"},
        {"\u00DF", "\u1E9E"}, {"\u03C3", "\u03A3", "\u03C2"}, {"\u00E5", "\u00C5", "\u212B"}};
    for (const auto& orbit : orbits) {
        if (std::find(orbit.begin(), orbit.end(), c) != orbit.end()) {
            out.clear();
            for (const auto& member : orbit) {
                const bool non_ascii_fold = member.size() > 1 && c.size() == 1;
                if (beyond || !non_ascii_fold) out.push_back(member);
            }
            return out;
        }
    }
    return out;
}

/// The constructs one pattern holds.
using Constructs = std::bitset<static_cast<std::size_t>(Construct::Count)>;

/// One pattern: its tokens, the shape of what it matches and the constructs it holds.
struct GeneratedPattern {
    std::vector<Token> tokens;
    Shape shape;
    Constructs constructs;
};

class PatternGenerator {
  public:
    PatternGenerator(Rng& rng, const Allowed& allowed) : rng_(rng), allowed_(allowed) {}

    GeneratedPattern generate() {
        tokens_.clear();
        names_.clear();
        used_.reset();
        perl_classes_ = 0;
        Flags flags;
        if (allowed_(Construct::FlagSet) && rng_.chance(20)) {
            emit("(?i)");
            mark(Construct::FlagSet);
            flags.caseless = true;
        }
        GeneratedPattern out;
        out.shape = alternation(flags, 0, true);
        if (allowed_(Construct::QuoteOpen) && rng_.chance(5)) {
            const std::string text(rng_.pick({"(x", "a|b", "[", "err"}));
            emit("\\Q" + text);
            mark(Construct::QuoteOpen);
            Shape tail = literal_text(text, flags);
            out.shape = all({out.shape, tail});
        }
        out.tokens = tokens_;
        out.constructs = used_;
        return out;
    }

  private:
    struct Flags {
        bool caseless = false;
        bool dotall = false;
    };

    static Shape all(std::vector<Shape> parts) {
        Shape s;
        s.kind = Shape::Kind::All;
        s.parts = std::move(parts);
        return s;
    }
    static Shape any(std::vector<Shape> parts) {
        Shape s;
        s.kind = Shape::Kind::Any;
        s.parts = std::move(parts);
        return s;
    }

    void emit(std::string same) { tokens_.push_back(Token{same, same}); }
    void mark(Construct c) { used_.set(static_cast<std::size_t>(c)); }
    // The spellings caseless matching takes for `c`, noting a fold beyond ASCII.
    std::vector<std::string> folded(std::string_view c, bool caseless) {
        auto out = folds(c, caseless, allowed_);
        for (const auto& spelling : out) {
            if (c.size() == 1 && spelling.size() > 1) mark(Construct::FoldBeyondAscii);
        }
        return out;
    }
    void emit(std::string rule, std::string running) {
        tokens_.push_back(Token{std::move(rule), std::move(running)});
    }

    Shape literal_text(std::string_view text, const Flags& flags) {
        std::vector<Shape> parts;
        for (std::size_t i = 0; i < text.size();) {
            std::size_t n = 1;
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0xF0)
                n = 4;
            else if (c >= 0xE0)
                n = 3;
            else if (c >= 0xC0)
                n = 2;
            parts.push_back(Shape::text(folded(text.substr(i, n), flags.caseless)));
            i += n;
        }
        return all(std::move(parts));
    }

    Shape alternation(Flags& flags, int depth, bool top) {
        std::vector<Shape> branches;
        branches.push_back(sequence(flags, depth));
        const unsigned odds = top ? 45 : 25;
        while (allowed_(Construct::Alternation) && branches.size() < 3 && rng_.chance(odds)) {
            emit("|");
            mark(Construct::Alternation);
            branches.push_back(rng_.chance(8) ? Shape::empty() : sequence(flags, depth));
        }
        return branches.size() == 1 ? branches[0] : any(std::move(branches));
    }

    Shape sequence(Flags& flags, int depth) {
        std::vector<Shape> items;
        // Rules often anchor a branch at the line start, which the start-byte prefilter reads.
        if (depth <= 1 && allowed_(Construct::Anchor) && rng_.chance(depth == 0 ? 30 : 10)) {
            emit(std::string(rng_.pick({"^", "^", "^", "\\A"})));
            mark(Construct::Anchor);
            items.push_back(Shape::empty());
            if (allowed_(Construct::QuantifiedAnchor) && rng_.chance(10)) {
                emit(std::string(rng_.pick({"?", "*", "{0}", "+", "??"})));
                mark(Construct::QuantifiedAnchor);
            }
            // A boundary right after the anchor, which lets the rest match nothing.
            if (allowed_(Construct::WordBoundary) && rng_.chance(20)) {
                emit(std::string(rng_.pick({"\\b", "\\B"})));
                mark(Construct::WordBoundary);
            }
        }
        // Short sequences as often as long ones: a short pattern's lines match more often.
        const std::size_t count = 1 + rng_.below(depth == 0 ? (rng_.chance(50) ? 2 : 5) : 3);
        for (std::size_t i = 0; i < count; ++i) {
            if (allowed_(Construct::FlagSet) && rng_.chance(6)) {
                const std::string_view flag = rng_.pick({"(?i)", "(?-i)", "(?s)", "(?U)"});
                emit(std::string(flag));
                mark(Construct::FlagSet);
                if (flag == "(?i)") flags.caseless = true;
                if (flag == "(?-i)") flags.caseless = false;
                if (flag == "(?s)") flags.dotall = true;
                continue;
            }
            items.push_back(item(flags, depth));
        }
        return all(std::move(items));
    }

    Shape item(Flags& flags, int depth) {
        bool anchor = false;
        Shape shape = atom(flags, depth, anchor);
        const bool may = anchor ? allowed_(Construct::QuantifiedAnchor) : allowed_(Construct::Quantifier);
        if (!may || !rng_.chance(anchor ? 30 : 25)) return shape;
        struct Q {
            std::string_view text;
            std::size_t min, max;
        };
        static constexpr Q quantifiers[] = {{"*", 0, 3},   {"+", 1, 3},     {"?", 0, 1},     {"?", 0, 1},
                                            {"{2}", 2, 2}, {"{1,3}", 1, 3}, {"{0,2}", 0, 2}, {"{2,}", 2, 4},
                                            {"{0}", 0, 0}, {"{1}", 1, 1}};
        const Q& q = quantifiers[rng_.below(std::size(quantifiers))];
        emit(std::string(q.text) + (rng_.chance(25) ? "?" : ""));
        mark(anchor ? Construct::QuantifiedAnchor : Construct::Quantifier);
        Shape repeat;
        repeat.kind = Shape::Kind::Repeat;
        repeat.parts = {shape};
        repeat.min = q.min;
        repeat.max = q.max;
        return repeat;
    }

    std::string name() {
        static const std::vector<std::string> pool = {"level", "msg", "code", "file", "n",
                                                      "x1",    "_u",  "line", "match"};
        for (int tries = 0; tries < 20; ++tries) {
            std::string candidate = rng_.pick(pool);
            if ((candidate == "line" || candidate == "match") && !rng_.chance(20)) continue;
            if (names_.insert(candidate).second) return candidate;
        }
        std::string fresh = fmt::format("g{}", names_.size());
        names_.insert(fresh);
        return fresh;
    }

    Shape atom(Flags& flags, int depth, bool& anchor) {
        for (;;) {
            switch (rng_.below(17)) {
                case 0:
                case 1:
                case 2: {  // a plain character
                    const std::string c(rng_.pick({"a", "b", "e", "k", "r", "s", "x", "z", "E", "K", "S", "0",
                                                   "1", "5", " ", ":", "-", "_", "/", "=", ",", "r", "o"}));
                    emit(c);
                    return Shape::text(folded(c, flags.caseless));
                }
                case 3: {
                    if (!allowed_(Construct::NonAscii)) continue;
                    std::vector<std::string_view> pool = {"\u00E9", "\u017F",     "\u212A", "\u00DF",
                                                          "\u03C3", "\u0130",     "\u0131", "\u20AC",
                                                          "\u65E5", "\U0001F600", "\u00C5"};
                    if (allowed_(Construct::Replacement)) pool.push_back(oracle::REPLACEMENT);
                    const std::string c(pool[rng_.below(pool.size())]);
                    emit(c);
                    mark(c == oracle::REPLACEMENT ? Construct::Replacement : Construct::NonAscii);
                    return Shape::text(folded(c, flags.caseless));
                }
                case 4: {
                    if (!allowed_(Construct::Escape)) continue;
                    const std::string c(
                        rng_.pick({".",  "(", ")", "[", "]", "{", "}", "|", "^", "$", "*", "+", "?",
                                   "\\", "-", "/", ":", "#", "!", "<", ">", "=", "@", "~", "&"}));
                    emit("\\" + c);
                    mark(Construct::Escape);
                    return Shape::text({c});
                }
                case 5:
                case 16: {
                    if (!allowed_(Construct::Quote)) continue;
                    std::vector<std::string_view> pool = {"ab", "x y", "err", "k1"};
                    if (allowed_(Construct::QuoteMeta)) {
                        for (auto s : {"(", "[", "|", "a.b", "*", "x)", "^", "$", "{2}", "?", "\\d", "a|b",
                                       "(x", "]", "(", "[", "((", "\\", "[a|b"})
                            pool.push_back(s);
                    }
                    if (allowed_(Construct::QuoteNamedGroup)) {
                        pool.push_back("(?<n>x)");
                        pool.push_back("(?P<n>x)");
                    }
                    const std::string text(pool[rng_.below(pool.size())]);
                    emit("\\Q" + text + "\\E");
                    mark(Construct::Quote);
                    return literal_text(text, flags);
                }
                case 6:
                case 7: {
                    if (!allowed_(Construct::Class)) continue;
                    return klass(flags);
                }
                case 8: {
                    if (!allowed_(Construct::PerlClass) || perl_classes_ >= 4) continue;
                    ++perl_classes_;
                    mark(Construct::PerlClass);
                    return perl(rng_.pick({"w", "W", "d", "D", "s", "S"}));
                }
                case 9: {
                    if (!allowed_(Construct::UnicodeProperty)) continue;
                    struct P {
                        std::string_view text;
                        std::vector<std::string> samples;
                    };
                    static const std::vector<P> props = {{"\\pL", {"a", "\u00E9", "\u65E5"}},
                                                         {"\\p{L}", {"Z", "\u017F"}},
                                                         {"\\p{Lu}", {"A", "\u00C9", "\u212A"}},
                                                         {"\\p{Ll}", {"a", "\u017F", "\u00DF"}},
                                                         {"\\PL", {"1", "-", " "}},
                                                         {"\\p{Greek}", {"\u03BB", "\u03A3"}},
                                                         {"\\pN", {"5", "\u0663", "\u00BD"}},
                                                         {"\\p{Nd}", {"7", "\u0663"}},
                                                         {"\\P{Nd}", {"a", "-"}},
                                                         {"\\p{Han}", {"\u65E5"}}};
                    const P& p = props[rng_.below(props.size())];
                    emit(std::string(p.text));
                    mark(Construct::UnicodeProperty);
                    return Shape::text(p.samples);
                }
                case 10: {
                    if (!allowed_(Construct::HexEscape)) continue;
                    struct H {
                        std::string_view text;
                        std::string_view c;
                    };
                    std::vector<H> pool = {{"\\x41", "A"},
                                           {"\\x{61}", "a"},
                                           {"\\x{e9}", "\u00E9"},
                                           {"\\x{3A3}", "\u03A3"},
                                           {"\\x{1F600}", "\U0001F600"}};
                    if (allowed_(Construct::NonAscii)) {
                        pool.push_back({"\\x{212A}", "\u212A"});
                        pool.push_back({"\\x{17F}", "\u017F"});
                    }
                    if (allowed_(Construct::Replacement)) pool.push_back({"\\x{FFFD}", oracle::REPLACEMENT});
                    const H& h = pool[rng_.below(pool.size())];
                    emit(std::string(h.text));
                    mark(h.c == oracle::REPLACEMENT ? Construct::Replacement : Construct::HexEscape);
                    return Shape::text(folded(h.c, flags.caseless));
                }
                case 11: {
                    if (!allowed_(Construct::Dot)) continue;
                    emit(".");
                    mark(Construct::Dot);
                    return Shape::text({"a", "\u00E9", "\u65E5", " ", "-"});
                }
                case 12: {
                    if (!allowed_(Construct::Anchor)) continue;
                    emit(std::string(rng_.pick({"^", "^", "$", "\\A", "\\z"})));
                    mark(Construct::Anchor);
                    anchor = true;
                    return Shape::empty();
                }
                case 13: {
                    if (!allowed_(Construct::WordBoundary)) continue;
                    emit(std::string(rng_.pick({"\\b", "\\b", "\\B"})));
                    mark(Construct::WordBoundary);
                    anchor = true;
                    return Shape::empty();
                }
                case 14:
                case 15: {
                    if (depth >= 2) continue;
                    return group(flags, depth);
                }
            }
        }
    }

    Shape perl(std::string_view which) {
        struct P {
            std::string_view running;
            std::vector<std::string> samples;
        };
        static const std::string word = "[" + std::string(WORD) + "]";
        static const std::string not_word = "[^" + std::string(WORD) + "]";
        static const std::string space = "[" + std::string(SPACE) + "]";
        static const std::string not_space = "[^" + std::string(SPACE) + "]";
        const P p = which == "w"
                        ? P{word, {"a", "Z", "5", "_", "\u00E9", "\u017F", "\u0663", "\u203F", "\u65E5"}}
                    : which == "W" ? P{not_word, {"-", " ", "!", "\u20AC"}}
                    : which == "d" ? P{"\\p{Nd}", {"0", "7", "\u0663", "\uFF17"}}
                    : which == "D" ? P{"\\P{Nd}", {"a", "-", "\u00E9"}}
                    : which == "s" ? P{space, {" ", "\t", "\u00A0", "\u2003", "\u3000", "\v"}}
                                   : P{not_space, {"a", "\u00E9", "-"}};
        emit("\\" + std::string(which), std::string(p.running));
        return Shape::text(p.samples);
    }

    Shape klass(const Flags& flags) {
        // A class holding nothing but a negated Perl class, whose members cannot be listed in a class.
        if (allowed_(Construct::PerlClass) && perl_classes_ < 4 && rng_.chance(10)) {
            ++perl_classes_;
            const bool negated = rng_.chance(50);
            const bool word = rng_.chance(50);
            const std::string members(word ? WORD : SPACE);
            mark(Construct::Class);
            mark(Construct::PerlClass);
            emit(std::string(negated ? "[^" : "[") + (word ? "\\W" : "\\S") + "]",
                 std::string(negated ? "[" : "[^") + members + "]");
            if (word)
                return Shape::text(negated ? std::vector<std::string>{"a", "\u00E9"}
                                           : std::vector<std::string>{"-", " "});
            return Shape::text(negated ? std::vector<std::string>{" ", "\u3000"}
                                       : std::vector<std::string>{"a", "-"});
        }
        const bool negated = rng_.chance(25);
        std::string rule = negated ? "[^" : "[";
        std::string running = rule;
        std::vector<std::string> samples;
        mark(Construct::Class);
        if (allowed_(Construct::ClassBracketFirst) && rng_.chance(15)) {
            mark(Construct::ClassBracketFirst);
            rule += "]";
            running += "]";
            samples.push_back("]");
        }
        const std::size_t members = 1 + rng_.below(3);
        for (std::size_t i = 0; i < members; ++i) {
            switch (rng_.below(7)) {
                case 0:
                case 1: {
                    const std::string c(rng_.pick({"a", "k", "s", "x", "E", "0", " ", ".", "(", "|", "$", "*",
                                                   "\\]", "\\-", "\\\\", "\\[", "^", "?"}));
                    const std::string plain = c.size() == 2 ? c.substr(1) : c;
                    if (c == "^" && i == 0 && rule.back() == '[') {
                        rule += "\\^";
                        running += "\\^";
                    } else {
                        rule += c;
                        running += c;
                    }
                    for (auto& f : folded(plain, flags.caseless)) samples.push_back(f);
                    break;
                }
                case 2: {
                    const std::string_view r = rng_.pick({"a-f", "0-9", "A-Z", "k-m", "r-t"});
                    rule += r;
                    running += r;
                    samples.push_back(std::string(1, r[0]));
                    samples.push_back(std::string(1, r[2]));
                    if (r == "k-m" || r == "r-t") {
                        for (auto& f : folded(r == "k-m" ? "k" : "s", flags.caseless)) samples.push_back(f);
                    }
                    break;
                }
                case 3: {
                    if (!allowed_(Construct::PosixClass)) break;
                    struct P {
                        std::string_view text;
                        std::vector<std::string> samples;
                    };
                    static const std::vector<P> posix = {
                        {"[:alpha:]", {"a", "Q"}}, {"[:digit:]", {"4"}},       {"[:space:]", {" ", "\t"}},
                        {"[:upper:]", {"K"}},      {"[:^alpha:]", {"1", "-"}}, {"[:punct:]", {"!", "."}},
                        {"[:word:]", {"_", "z"}}};
                    const P& p = posix[rng_.below(posix.size())];
                    mark(Construct::PosixClass);
                    rule += p.text;
                    running += p.text;
                    for (const auto& s : p.samples) samples.push_back(s);
                    break;
                }
                case 4: {
                    if (!allowed_(Construct::PerlClass) || perl_classes_ >= 4) break;
                    ++perl_classes_;
                    const std::string_view which = rng_.pick({"w", "d", "s", "D"});
                    mark(Construct::PerlClass);
                    rule += "\\" + std::string(which);
                    running += which == "w"   ? std::string(WORD)
                               : which == "d" ? std::string("\\p{Nd}")
                               : which == "s" ? std::string(SPACE)
                                              : std::string("\\P{Nd}");
                    for (auto s : which == "w"   ? std::vector<std::string>{"a", "\u00E9", "_"}
                                  : which == "d" ? std::vector<std::string>{"3", "\u0663"}
                                  : which == "s" ? std::vector<std::string>{" ", "\u00A0"}
                                                 : std::vector<std::string>{"x"})
                        samples.push_back(s);
                    break;
                }
                case 5: {
                    if (!allowed_(Construct::UnicodeProperty)) break;
                    const std::string_view p = rng_.pick({"\\pL", "\\p{Greek}", "\\p{Lu}", "\\PL"});
                    mark(Construct::UnicodeProperty);
                    rule += p;
                    running += p;
                    samples.push_back(p == "\\p{Greek}" ? "\u03BB" : p == "\\PL" ? "9" : "\u00C9");
                    break;
                }
                case 6: {
                    if (!allowed_(Construct::NonAscii) && !allowed_(Construct::HexEscape)) break;
                    struct C {
                        std::string_view text;
                        std::string_view c;
                        Construct needs;
                    };
                    static const std::vector<C> pool = {
                        {"\\x{212A}", "\u212A", Construct::HexEscape},
                        {"\\x{17F}", "\u017F", Construct::HexEscape},
                        {"\u00E9", "\u00E9", Construct::NonAscii},
                        {"\u017F", "\u017F", Construct::NonAscii},
                        {"\u212A", "\u212A", Construct::NonAscii},
                        {"\\x{FFFD}", oracle::REPLACEMENT, Construct::Replacement},
                        {"\\x{100}-\\x{17F}", "\u0101", Construct::HexEscape}};
                    const C& c = pool[rng_.below(pool.size())];
                    if (!allowed_(c.needs) || !allowed_(Construct::NonAscii)) break;
                    mark(c.needs);
                    mark(Construct::NonAscii);
                    rule += c.text;
                    running += c.text;
                    for (auto& f : folded(c.c, flags.caseless)) samples.push_back(f);
                    break;
                }
            }
        }
        if (rule.size() <= 2 || rule == "[^") {
            rule += "q";
            running += "q";
            samples.push_back("q");
        }
        if (rng_.chance(10)) {
            rule += "-";
            running += "-";
            samples.push_back("-");
        }
        rule += "]";
        running += "]";
        emit(std::move(rule), std::move(running));
        if (negated) return Shape::text({"!", "~", "#", "\u20AC", "\u65E5", "Q", "q", "7", " ", "\u017F"});
        return Shape::text(samples);
    }

    Shape group(Flags& outer, int depth) {
        Flags flags = outer;
        std::vector<std::string_view> kinds;
        if (allowed_(Construct::Group)) kinds.insert(kinds.end(), {"(", "(?:"});
        if (allowed_(Construct::NamedGroup)) kinds.insert(kinds.end(), {"(?P<", "(?P<"});
        if (allowed_(Construct::AngleNamedGroup)) kinds.insert(kinds.end(), {"(?<", "(?<"});
        if (allowed_(Construct::FlagGroup))
            kinds.insert(kinds.end(), {"(?i:", "(?s:", "(?-i:", "(?U:", "(?i-s:"});
        if (kinds.empty()) return Shape::empty();
        const std::string_view kind = kinds[rng_.below(kinds.size())];
        mark(kind == "(?P<"                 ? Construct::NamedGroup
             : kind == "(?<"                ? Construct::AngleNamedGroup
             : kind == "(" || kind == "(?:" ? Construct::Group
                                            : Construct::FlagGroup);
        if (kind == "(?P<" || kind == "(?<") {
            const std::string n = name();
            emit(std::string(kind) + n + ">", "(?P<" + n + ">");
        } else {
            emit(std::string(kind));
            if (kind == "(?i:" || kind == "(?i-s:") flags.caseless = true;
            if (kind == "(?-i:") flags.caseless = false;
            if (kind == "(?s:") flags.dotall = true;
        }
        Shape inner = rng_.chance(5) ? Shape::empty() : alternation(flags, depth + 1, false);
        emit(")");
        return inner;
    }

    Rng& rng_;
    const Allowed& allowed_;
    std::vector<Token> tokens_;
    std::set<std::string> names_;
    Constructs used_;
    int perl_classes_ = 0;
};

/// A rule of a case.
struct RuleSpec {
    bool keyword = false;
    std::vector<std::string> keywords;
    std::vector<Token> tokens;
    Constructs constructs;  ///< what a generated pattern holds
    std::optional<core::Stream> stream;
    std::vector<std::string> redact;
};

/// A line of a case: its bytes with their line end (none for a last line left open), and whether it is
/// written to stderr (process runs).
struct LineSpec {
    std::string bytes;
    bool stderr_stream = false;
};

/// One generated case: rules, lines, where reads are cut, where they are placed, and the ring's size.
struct Case {
    std::uint64_t seed = 0;
    std::vector<RuleSpec> rules;
    std::vector<LineSpec> lines;
    std::vector<std::size_t> cuts;  ///< read boundaries in the bytes of all lines, ascending
    std::vector<std::size_t> aligns{0};
    std::uint64_t ring_frames = core::CONTEXT_RING_MAX_FRAMES;
    std::uint64_t ring_bytes = core::CONTEXT_RING_MAX_BYTES;

    std::string bytes() const {
        std::string out;
        for (const auto& line : lines) out += line.bytes;
        return out;
    }
};

inline core::RuleDefinition definition_of(const RuleSpec& spec, std::size_t index) {
    core::RuleDefinition rule;
    rule.id = fmt::format("oracle.r{}", index);
    rule.version = 1;
    rule.kind = spec.keyword ? core::RuleKind::Keyword : core::RuleKind::Regex;
    rule.status = core::RuleStatus::Active;
    rule.severity = core::Severity::High;  // never folded: every match is an event of its own
    rule.event_kind = fmt::format("r{}", index);
    rule.stream = spec.stream;
    if (spec.keyword) {
        rule.keywords = spec.keywords;
    } else {
        rule.pattern = rule_text(spec.tokens);
    }
    rule.summary_template = "s";
    rule.redact = spec.redact;
    return rule;
}

/// The reference rules of a case; their running forms are the tokens' running spellings.
inline std::vector<oracle::Rule> reference_rules(const Case& c) {
    std::vector<oracle::Rule> rules;
    for (std::size_t i = 0; i < c.rules.size(); ++i) {
        oracle::Rule rule;
        rule.definition = definition_of(c.rules[i], i);
        rule.pattern = running_text(c.rules[i].tokens);
        rules.push_back(std::move(rule));
    }
    return rules;
}

inline std::vector<core::RuleDefinition> definitions(const Case& c) {
    std::vector<core::RuleDefinition> out;
    for (std::size_t i = 0; i < c.rules.size(); ++i) out.push_back(definition_of(c.rules[i], i));
    return out;
}

inline bool holds_any(std::string_view text, std::span<const std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// The characters beyond ASCII that fold to ASCII letters (K, s, A with ring), as text and as escapes.
inline constexpr std::array<std::string_view, 6> FOLDING = {"\u212A",    "\u017F",   "\u212B",
                                                            "\\x{212A}", "\\x{17F}", "\\x{100}-\\x{17F}"};
inline constexpr std::array<std::string_view, 2> REPLACEMENT_IN_RULE = {"\xEF\xBF\xBD", "\\x{FFFD}"};

// An anchor or word boundary with a quantifier after it (^? \b* $+ \A{2}), as a pattern's text shows it;
// an escaped backslash before the anchor is told apart, other escapes are not (this only keeps things out).
inline bool quantified_anchor(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::size_t end = 0;
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char e = text[i + 1];
            if (e == 'b' || e == 'B' || e == 'A' || e == 'z') end = i + 2;
            ++i;
        } else if (text[i] == '^' || text[i] == '$') {
            if (text[i] == '^' && i > 0 && text[i - 1] == '[') continue;
            end = i + 1;
        }
        if (end != 0 && end < text.size() &&
            (text[end] == '*' || text[end] == '+' || text[end] == '?' || text[end] == '{'))
            return true;
    }
    return false;
}

/// Whether a rule keeps out of the constructs generation must leave out, by what its text holds (the
/// generator leaves most out by construction; a fuzzed rule is judged here alone). `LargeSet` is told by
/// its outcome: a case whose set is refused for its size is not run while it is open.
inline bool admitted(const RuleSpec& spec, const Allowed& allowed) {
    std::vector<std::string_view> texts;
    const std::string text = rule_text(spec.tokens);
    texts.push_back(text);
    for (const auto& k : spec.keywords) texts.push_back(k);
    for (const auto t : texts) {
        if (!allowed(Construct::FoldBeyondAscii) && holds_any(t, FOLDING)) return false;
        if (!allowed(Construct::Replacement) && holds_any(t, REPLACEMENT_IN_RULE)) return false;
    }
    if (spec.keyword) return true;
    if (!allowed(Construct::QuoteNamedGroup) && text.find("\\Q") != std::string::npos &&
        text.find("(?") != std::string::npos)
        return false;
    if (!allowed(Construct::QuantifiedAnchor) && quantified_anchor(text)) return false;
    if (!allowed(Construct::QuoteInAnchoredPattern) && text.find("\\Q") != std::string::npos &&
        (text.find('^') != std::string::npos || text.find("\\A") != std::string::npos))
        return false;
    if (!allowed(Construct::EmptyBoundaryMatch) &&
        (text.find("\\b") != std::string::npos || text.find("\\B") != std::string::npos)) {
        RE2 running(running_text(spec.tokens), core::engine_options());
        for (const std::string_view probe : {"", "p", "a b", "-", " x", "x-", "\u00E9"}) {
            for (std::size_t at = 0; at <= probe.size(); ++at) {
                re2::StringPiece found;
                if (running.ok() && running.Match(probe, at, probe.size(), RE2::ANCHOR_START, &found, 1) &&
                    found.empty())
                    return false;
            }
        }
    }
    return true;
}

/// Whether a line's bytes keep out of what generation must leave out.
inline bool admitted_line(std::string_view bytes, const Allowed& allowed) {
    return allowed(Construct::FoldBeyondAscii) || !holds_any(bytes, FOLDING);
}

/// Whether both readings of every pattern are usable: plain RE2 takes the running form and the system's
/// own judge takes the rule's text. A pattern that fails either is not a case (generation tries again).
inline bool usable(const RuleSpec& spec) {
    if (spec.keyword) return true;
    const std::string text = rule_text(spec.tokens);
    if (text.find("(?=") != std::string::npos || text.find("(?!") != std::string::npos ||
        text.find("(?<=") != std::string::npos || text.find("(?<!") != std::string::npos)
        return false;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '\\') {
            if (text[i + 1] >= '1' && text[i + 1] <= '9') return false;
            ++i;
        }
    }
    RE2 running(running_text(spec.tokens), core::engine_options());
    if (!running.ok()) return false;
    return core::compile_regex(text).has_value();
}

class CaseGenerator {
  public:
    explicit CaseGenerator(const Allowed& allowed) : allowed_(allowed) {}

    Case generate(std::uint64_t seed) {
        Rng rng(seed * 0x2545F4914F6CDD1Dull + 1);
        Case c;
        c.seed = seed;
        const std::size_t rules = 1 + rng.below(5);
        std::vector<Shape> shapes;
        for (std::size_t i = 0; i < rules; ++i) {
            RuleSpec spec;
            if (allowed_(Construct::Keyword) && rng.chance(35)) {
                spec.keyword = true;
                const std::size_t n = 1 + rng.below(3);
                while (spec.keywords.size() < n) {
                    RuleSpec one;
                    one.keyword = true;
                    one.keywords = {keyword(rng)};
                    if (admitted(one, allowed_)) spec.keywords.push_back(one.keywords[0]);
                }
                shapes.push_back(Shape::text(spec.keywords));
            } else {
                PatternGenerator generator(rng, allowed_);
                GeneratedPattern pattern;
                for (int tries = 0; tries < 50; ++tries) {
                    pattern = generator.generate();
                    spec.tokens = pattern.tokens;
                    spec.constructs = pattern.constructs;
                    if (usable(spec) && admitted(spec, allowed_)) break;
                    spec.tokens = {Token{"x", "x"}};
                    spec.constructs.reset();
                    pattern.shape = Shape::text({"x"});
                }
                shapes.push_back(pattern.shape);
            }
            if (allowed_(Construct::StreamRule) && rng.chance(25))
                spec.stream = rng.pick(std::vector<core::Stream>{core::Stream::Stdout, core::Stream::Stderr,
                                                                 core::Stream::File});
            if (allowed_(Construct::Redact) && rng.chance(10))
                spec.redact = {std::string(rng.pick({"level", "msg", "code", "n", "absent"}))};
            c.rules.push_back(std::move(spec));
        }

        const std::size_t lines = 1 + rng.below(10);
        for (std::size_t i = 0; i < lines; ++i) {
            LineSpec line;
            line.bytes = body(rng, shapes);
            if (!allowed_(Construct::FoldBeyondAscii)) unfold(line.bytes);
            line.stderr_stream = rng.chance(30);
            const bool last = i + 1 == lines;
            if (last && rng.chance(25)) {
                // left open: only the read pipeline's end of input takes it
            } else if (allowed_(Construct::CarriageReturn) && rng.chance(20)) {
                line.bytes += rng.chance(75) ? "\r\n" : "\r\r\n";
            } else {
                line.bytes += "\n";
            }
            c.lines.push_back(std::move(line));
        }

        const std::size_t total = c.bytes().size();
        const std::size_t mode = rng.below(10);
        if (mode < 3 || total < 2) {
            // one read
        } else if (mode < 8) {
            const std::size_t n = 1 + rng.below(6);
            for (std::size_t i = 0; i < n; ++i) c.cuts.push_back(1 + rng.below(total - 1));
        } else if (mode == 8) {
            // around every line end
            std::size_t at = 0;
            for (const auto& line : c.lines) {
                at += line.bytes.size();
                const std::size_t cut = at + rng.below(3) - 1;
                if (cut > 0 && cut < total) c.cuts.push_back(cut);
            }
        } else if (total <= 400) {
            for (std::size_t i = 1; i < total; ++i) c.cuts.push_back(i);
        } else {
            for (std::size_t i = 0; i < 40; ++i) c.cuts.push_back(1 + rng.below(total - 1));
        }
        std::sort(c.cuts.begin(), c.cuts.end());
        c.cuts.erase(std::unique(c.cuts.begin(), c.cuts.end()), c.cuts.end());
        c.aligns.clear();
        for (std::size_t i = 0, n = 1 + rng.below(4); i < n; ++i) c.aligns.push_back(rng.below(64));
        if (rng.chance(20)) {
            c.ring_frames = 4 + rng.below(40);
            c.ring_bytes = 64 + rng.below(4096);
        }
        return c;
    }

  private:
    std::string keyword(Rng& rng) {
        std::vector<std::string_view> pool = {
            "error", "Error", "ERROR", "err",  "error:",   "warning",           "WARN", "fail", "FAIL",
            "panic", "ab",    "bc",    "abcd", "npm ERR!", "Permission denied", "k",    "s",    "x y",
            "(",     "|"};
        if (allowed_(Construct::NonAscii)) {
            for (auto k : {"caf\u00E9", "\u212Aelvin", "\u017Ftop", "\u00E9", "\u65E5\u672C", "\U0001F600",
                           "stra\u00DFe"})
                pool.push_back(k);
        }
        if (allowed_(Construct::Replacement)) {
            pool.push_back(oracle::REPLACEMENT);
            pool.push_back(
                "a\xEF\xBF\xBD"
                "b");
        }
        if (allowed_(Construct::CarriageReturn)) pool.push_back("x\ry");
        if (rng.chance(25)) {
            // a short word over few letters, so keywords overlap and nest
            std::string word;
            for (std::size_t i = 0, n = 1 + rng.below(4); i < n; ++i)
                word += rng.pick({"a", "b", "A", "k", "K", "s"});
            return word;
        }
        return std::string(pool[rng.below(pool.size())]);
    }

    std::string noise(Rng& rng) {
        std::vector<std::string_view> pool = {"x",    "abc",  " ",      "\t",     "0",     "42",    ":",
                                              "-",    "(",    "[",      "|",      "error", "Error", "ERROR",
                                              "warn", "stop", "kelvin", "Kelvin", "STOP",  "a b"};
        if (allowed_(Construct::NonAscii)) {
            for (auto s :
                 {"\u00E9", "\u017F", "\u00DF", "\u65E5\u672C", "\U0001F600", "\u00A0", "\u0663", "\u03A3"})
                pool.push_back(s);
        }
        if (allowed_(Construct::FoldBeyondAscii)) {
            pool.push_back("\u212A");
            pool.push_back("\u212Aelvin");
            pool.push_back("\u017Ftop");
        }
        if (allowed_(Construct::Replacement)) pool.push_back(oracle::REPLACEMENT);
        if (allowed_(Construct::CarriageReturn)) pool.push_back("\r");
        if (allowed_(Construct::InvalidBytes)) {
            for (auto s : {"\xFF", "\xFE", "\x80", "\xC3", "\xE2\x82", "\xED\xA0\x80", "\xF0\x9F\x98",
                           "\xC0\xAF", "\xF4\x90\x80\x80"})
                pool.push_back(s);
        }
        return std::string(pool[rng.below(pool.size())]);
    }

    // The characters beyond ASCII that fold to ASCII letters, spelled as those letters.
    static void unfold(std::string& text) {
        for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"\u212A", "K"},
                                       {"\u017F", "s"},
                                       {"\u212B", "\u00C5"}}) {
            for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at))
                text.replace(at, from.size(), to);
        }
    }

    // Changes the letter case of some ASCII letters, or spells k and s beyond ASCII.
    void refold(Rng& rng, std::string& text) {
        std::string out;
        for (const char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            if (std::isalpha(c) && rng.chance(30)) {
                const char lower = static_cast<char>(std::tolower(c));
                if (allowed_(Construct::FoldBeyondAscii) && lower == 'k' && rng.chance(50)) {
                    out += "\u212A";
                } else if (allowed_(Construct::FoldBeyondAscii) && lower == 's' && rng.chance(50)) {
                    out += "\u017F";
                } else {
                    out.push_back(std::islower(c) ? static_cast<char>(std::toupper(c)) : lower);
                }
            } else {
                out.push_back(ch);
            }
        }
        text = std::move(out);
    }

    std::string body(Rng& rng, const std::vector<Shape>& shapes) {
        std::string text;
        const std::size_t mode = rng.below(10);
        if (mode == 0) {
            return rng.chance(50) ? std::string() : noise(rng);
        }
        for (std::size_t i = 0, n = rng.below(3); i < n; ++i) text += noise(rng);
        std::string middle = mode <= 2 ? noise(rng) + noise(rng) : sample(rng.pick(shapes), rng);
        if (mode == 9) middle += sample(rng.pick(shapes), rng);
        if (rng.chance(25)) refold(rng, middle);
        text += middle;
        for (std::size_t i = 0, n = rng.below(3); i < n; ++i) text += noise(rng);
        if (allowed_(Construct::LongLine) && rng.chance(4)) {
            // The interesting part across the matched limit, or the line past the kept one.
            const std::size_t at = rng.chance(85) ? 8192 - middle.size() / 2 - 4 + rng.below(9) : 70'000;
            const std::string filler = rng.chance(70) ? std::string(at, 'x') : [&] {
                std::string wide;
                while (wide.size() + 2 <= at) wide += "\u00E9";
                return wide + std::string(at - wide.size(), 'y');
            }();
            text = filler + text;
        }
        if (allowed_(Construct::Replacement)) {
            // Invalid bytes standing for some of the U+FFFD the line holds.
            for (std::size_t at = text.find(oracle::REPLACEMENT); at != std::string::npos;
                 at = text.find(oracle::REPLACEMENT, at + 1)) {
                if (!rng.chance(60)) continue;
                const std::string_view bad =
                    rng.pick({"\xFF", "\xFE", "\x80", "\xE2\x82", "\xF0\x9F\x98", "\xC0"});
                text.replace(at, oracle::REPLACEMENT.size(), bad);
            }
        }
        return text;
    }

    const Allowed& allowed_;
};

/// The reads of a run over `c`'s lines: each cut ends a read, and so does each change of stream when the
/// run has two; reads are placed at the case's alignments in turn.
inline oracle::PipelineRun pipeline_run(const Case& c, LineSource::Kind kind) {
    oracle::PipelineRun run;
    run.kind = kind;
    run.ring_frames = c.ring_frames;
    run.ring_bytes = c.ring_bytes;
    const bool file = kind == LineSource::Kind::File;
    run.inputs.push_back({file ? core::Stream::File : core::Stream::Stdout, {}});
    if (!file) run.inputs.push_back({core::Stream::Stderr, {}});
    const std::string bytes = c.bytes();
    // Where each byte's line goes, and where reads end.
    std::vector<std::size_t> source_at;
    source_at.reserve(bytes.size());
    std::set<std::size_t> bounds(c.cuts.begin(), c.cuts.end());
    for (const auto& line : c.lines) {
        const std::size_t source = !file && line.stderr_stream ? 1 : 0;
        if (!source_at.empty() && source_at.back() != source) bounds.insert(source_at.size());
        source_at.insert(source_at.end(), line.bytes.size(), source);
    }
    bounds.insert(bytes.size());
    std::size_t start = 0;
    for (const std::size_t end : bounds) {
        if (end <= start || end > bytes.size()) continue;
        const std::size_t source = source_at[start];
        run.inputs[source].bytes += bytes.substr(start, end - start);
        run.reads.push_back({source, end - start, c.aligns[run.reads.size() % c.aligns.size()]});
        start = end;
    }
    return run;
}

inline std::string describe_case(const Case& c) {
    std::string out;
    for (std::size_t i = 0; i < c.rules.size(); ++i) {
        const auto& rule = c.rules[i];
        const std::string stream = rule.stream ? std::string(core::stream_name(*rule.stream)) : "any";
        if (rule.keyword) {
            out += fmt::format("  r{} keywords", i);
            for (const auto& k : rule.keywords) out += fmt::format(" \"{}\"", oracle::escaped(k));
        } else {
            const std::string text = rule_text(rule.tokens);
            const std::string running = running_text(rule.tokens);
            out += fmt::format("  r{} regex \"{}\"", i, oracle::escaped(text, 400));
            if (running != text) out += fmt::format(" (runs as \"{}\")", oracle::escaped(running, 400));
        }
        out += fmt::format(" stream {}", stream);
        if (!rule.redact.empty()) out += fmt::format(" redact {}", rule.redact[0]);
        out += "\n";
    }
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
        out += fmt::format("  line {}{} \"{}\"\n", i + 1, c.lines[i].stderr_stream ? " (stderr)" : "",
                           oracle::escaped(c.lines[i].bytes, 300));
    }
    out += fmt::format("  read cuts [{}] aligns [{}] ring {} frames / {} bytes\n", fmt::join(c.cuts, ", "),
                       fmt::join(c.aligns, ", "), c.ring_frames, c.ring_bytes);
    return out;
}

}  // namespace cw::probes::testing::oracle_cases
