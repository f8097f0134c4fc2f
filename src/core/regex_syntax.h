#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

/// The one reader of rule patterns in the engine's (RE2's) syntax. Everything that looks inside a pattern
/// reads it here: the rewrites into the form the engine runs (`core/regex`), and the prefilters that decide
/// which lines a rule can match (`sifters/required_literals`, `sifters/regex_set`).
///
/// Two views of one reading:
/// - `tokenize`: the pattern as tokens, each covering bytes of the pattern, for rewrites that replace some
///   tokens and copy the rest as written (so text quoted by "\Q...\E" is never touched);
/// - `parse`: the tokens as a small tree, for questions about what a pattern can match.
///
/// The reader follows the engine's rules where they are subtle: "\Q...\E" quotes everything up to "\E"
/// (a backslash included), a "]" right after "[" or "[^" is a member, "[:alpha:]" is a class only inside
/// brackets, "{" that does not open a counted repetition ("{,3}", "{01}") is a literal, a repetition may
/// follow "^", "$" or "\b", flags set by "(?i)" hold to the end of the enclosing group, across "|" too.
/// A construct it does not know, and any pattern the engine refuses, ends the reading: the tokens stop
/// there and `parse` gives nothing, so a question about the pattern gets the answer that assumes nothing.
namespace cw::core::regex_syntax {

/// The flags of "(?flags)" and "(?flags:...)".
enum Flag : std::uint8_t {
    Caseless = 1,    ///< i
    MultiLine = 2,   ///< m: "^" and "$" also at line ends
    DotNewline = 4,  ///< s
    Ungreedy = 8,    ///< U
};

struct Token {
    enum class Kind : std::uint8_t {
        Literal,          ///< one character `code`: as written, escaped, or quoted by "\Q...\E"
        AnyCharacter,     ///< "."
        AnyByte,          ///< "\C"
        PerlClass,        ///< "\d", "\D", "\s", "\S", "\w" or "\W" (`letter`)
        UnicodeClass,     ///< "\pL", "\p{Greek}", "\PL", "\P{^Greek}"
        LineStart,        ///< "^"
        LineEnd,          ///< "$"
        TextStart,        ///< "\A"
        TextEnd,          ///< "\z"
        WordBoundary,     ///< "\b"
        NotWordBoundary,  ///< "\B"
        QuoteStart,       ///< "\Q"
        QuoteEnd,         ///< the "\E" that ends a quote
        ClassOpen,        ///< "[" or "[^" (`negated`)
        ClassRange,       ///< the "-" between the two ends of a range in a class
        PosixClass,       ///< "[:alpha:]" or "[:^alpha:]", inside a class
        ClassClose,       ///< "]"
        GroupOpen,        ///< "("
        NamedGroupOpen,   ///< "(?P<name>" or "(?<name>"
        FlagGroup,        ///< "(?flags)": flags for the rest of the enclosing group
        FlagGroupOpen,    ///< "(?:" or "(?flags:"
        GroupClose,       ///< ")"
        Alternation,      ///< "|"
        Repeat,           ///< "*", "+", "?", "{n}", "{n,}" or "{n,m}", perhaps with a lazy "?"
    };
    Kind kind = Kind::Literal;
    std::uint32_t begin = 0;  ///< the bytes of the pattern it covers: [begin, end)
    std::uint32_t end = 0;
    char32_t code = 0;           ///< Literal
    char letter = 0;             ///< PerlClass
    bool negated = false;        ///< ClassOpen, UnicodeClass, PosixClass
    bool in_class = false;       ///< Literal, PerlClass, UnicodeClass: inside brackets
    std::uint8_t flags_on = 0;   ///< FlagGroup, FlagGroupOpen
    std::uint8_t flags_off = 0;  ///< FlagGroup, FlagGroupOpen
    int min = 0;                 ///< Repeat
    int max = -1;                ///< Repeat; -1: no bound
};

struct Tokens {
    /// Contiguous from the pattern's first byte up to `read`.
    std::vector<Token> tokens;
    /// Where the reading stopped: the pattern's size, or the start of what could not be read.
    std::size_t read = 0;
    bool complete = false;  ///< every byte was read
};

Tokens tokenize(std::string_view pattern);

/// A pattern as a tree. Flag groups leave no node; their flags are in the nodes they govern.
struct Node {
    enum class Kind : std::uint8_t {
        Empty,            ///< the empty text
        Literal,          ///< the character `code`, ignoring case when `caseless`
        Class,            ///< one character of a bracket class (see `ranges`, `wide`, `negated`)
        AnyCharacter,     ///< one character of which nothing more is known: ".", "\C", "\d", "\pL", ...
        TextStart,        ///< "^" (without `MultiLine`) or "\A": only at the start of the text
        LineStart,        ///< "^" with `MultiLine`
        TextEnd,          ///< "$" (without `MultiLine`) or "\z"
        LineEnd,          ///< "$" with `MultiLine`
        WordBoundary,     ///< "\b"
        NotWordBoundary,  ///< "\B"
        Group,            ///< `children[0]`, in a group of any kind
        Concat,           ///< `children` one after the other
        Alternate,        ///< one of `children`
        Repeat,           ///< `children[0]`, `min` to `max` times (-1: no bound)
    };
    Kind kind = Kind::Empty;
    char32_t code = 0;
    bool caseless = false;  ///< Literal, Class
    /// Class: the characters and ranges listed one by one (before case folding).
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool wide = false;     ///< Class: also holds a Perl, Unicode or POSIX class
    bool negated = false;  ///< Class
    int min = 0;
    int max = -1;
    std::vector<Node> children;
    /// Class, AnyCharacter: the bytes of the pattern it was read from, [begin, end).
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
};

/// The tree of a whole pattern; none when the pattern cannot be read completely.
std::optional<Node> parse(std::string_view pattern);

/// Whether the node can match the empty text somewhere (assuming every empty-width assertion can hold).
bool matches_empty(const Node& node);

/// Whether every match of the node starts at the start of the text.
bool anchored_at_start(const Node& node);

/// The character beyond ASCII (as UTF-8) that an ASCII letter matches when case is ignored, besides its own
/// two cases: the engine's case folding takes KELVIN SIGN (U+212A) for "k" and LONG S (U+017F) for "s",
/// and no other. `letter` is lower case; empty for every other byte.
std::string_view fold_beyond_ascii(char letter) noexcept;

}  // namespace cw::core::regex_syntax
