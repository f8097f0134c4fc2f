/*
 * Reads a rule pattern in two passes. First a Lexer walks the bytes once and emits Tokens, each
 * covering a byte span; it switches between the rules outside brackets (item) and those inside
 * (class_member) through its in_class_ state. Then a Parser walks those tokens by index and builds
 * a Node tree, carrying the flag byte down into groups and refusing repetitions that have nothing
 * to repeat. tokenize runs only the lexer. parse hands the tokens to the parser only when the
 * lexer read every byte and no class was left open. matches_empty and anchored_at_start answer
 * questions by recursing over a finished tree.
 */
#include "core/regex_syntax.h"

#include <algorithm>
#include <array>

namespace cw::core::regex_syntax {
namespace {

using Kind = Token::Kind;

// The largest Unicode code point. A UTF-8 decode or a numeric escape whose value passes it is
// refused, which ends the reading.
constexpr char32_t MAX_CODE = 0x10FFFF;
// The engine refuses deeper nesting; past this the reader gives up rather than recurse further.
constexpr int MAX_DEPTH = 1000;

bool is_hex(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Precondition: c passes is_hex; for example 'b' gives 11 and 'F' gives 15.
int hex_value(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    return static_cast<int>(c - 'A' + 10);
}

// Tells an escaped ASCII punctuation character, which stands for itself, from an escaped letter or
// digit, which must be one the reader knows.
bool is_ascii_alnum(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The letters after a backslash that make a PerlClass token, both inside and outside brackets.
bool is_perl_class(char c) {
    return c == 'd' || c == 'D' || c == 's' || c == 'S' || c == 'w' || c == 'W';
}

// Checks the text between "[:" and ":]", allowing one leading "^" for the negated form; "^digit"
// passes, while "^^digit" and "Digit" do not.
bool is_posix_name(std::string_view name) {
    static constexpr std::array<std::string_view, 14> names = {"alnum", "alpha", "ascii", "blank", "cntrl",
                                                               "digit", "graph", "lower", "print", "punct",
                                                               "space", "upper", "word",  "xdigit"};
    if (name.starts_with('^')) name.remove_prefix(1);
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A single-use scanner. p_ is the byte position, in_class_ picks whether item or class_member
// reads next, class_first_ marks the first member after "[" or "[^", and out_ collects the result.
// Each reading method advances p_ and pushes tokens, or returns false to end the reading.
class Lexer {
  public:
    explicit Lexer(std::string_view pattern) : s_(pattern) {}

    // Reads until the end or the first failure. On failure, tokens are cut back to those ending at
    // or before the start of the failing step, so the kept tokens and read agree. For example, in
    // "[a-\q]" the Literal 'a' and ClassRange are dropped, ClassOpen stays, and read is 1.
    Tokens run() {
        while (p_ < s_.size()) {
            const std::size_t at = p_;
            if (!(in_class_ ? class_member() : item())) {
                // Nothing of a token that failed halfway is kept.
                while (!out_.tokens.empty() && out_.tokens.back().end > at) out_.tokens.pop_back();
                out_.read = at;
                return std::move(out_);
            }
        }
        // An open class is not a pattern; an open quote is (it runs to the end).
        out_.read = s_.size();
        // "[abc" reads every byte but leaves complete false, so parse refuses it.
        out_.complete = !in_class_;
        return std::move(out_);
    }

  private:
    // The token spans from begin to the current p_, so every caller advances p_ past its construct
    // before pushing. The returned reference is valid only until the next push.
    Token& push(Kind kind, std::size_t begin) {
        Token token;
        token.kind = kind;
        token.begin = static_cast<std::uint32_t>(begin);
        token.end = static_cast<std::uint32_t>(p_);
        token.in_class = in_class_;
        out_.tokens.push_back(token);
        return out_.tokens.back();
    }

    // One UTF-8 character at the position; false when the bytes there are not one.
    bool rune(char32_t& code) {
        // p_ moves only on success, so a failed decode leaves the position on the offending byte.
        if (p_ >= s_.size()) return false;
        const auto lead = static_cast<unsigned char>(s_[p_]);
        std::size_t length = 0;
        char32_t value = 0;
        if (lead < 0x80) {
            code = lead;
            ++p_;
            return true;
        }
        // Lead bytes 0x80 to 0xC1 and above 0xF4 fall to the final else; 0xC0 and 0xC1 could only
        // start overlong two-byte forms.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            value = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            value = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            value = lead & 0x07;
        } else {
            return false;
        }
        // A sequence cut short by the end of the pattern fails instead of reading past it.
        if (p_ + length > s_.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(s_[p_ + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        // Overlong forms and values past the last code point are not characters.
        if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > MAX_CODE)))
            return false;
        p_ += length;
        code = value;
        return true;
    }

    // An escape that stands for one character, the backslash at the position; false when it is not one.
    bool escaped_character(char32_t& code) {
        ++p_;  // "\"
        char32_t c = 0;
        if (!rune(c)) return false;
        // "\." and "\\" stand for themselves. A non-ASCII character after a backslash goes to the
        // switch and is refused there.
        if (c < 0x80 && !is_ascii_alnum(c)) {
            code = c;  // punctuation stands for itself
            return true;
        }
        switch (c) {
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
                // A single digit other than 0 would be a backreference; with another octal digit it is octal.
                if (p_ >= s_.size() || s_[p_] < '0' || s_[p_] > '7') return false;
                [[fallthrough]];
            // Octal takes at most three digits in all: "\0" is 0, "\012" is 10, and "\1234" reads
            // "\123" as 83 and leaves "4" for the next token.
            case '0': {
                code = c - '0';
                for (int k = 0; k < 2 && p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '7'; ++k)
                    code = code * 8 + static_cast<char32_t>(s_[p_++] - '0');
                return code <= MAX_CODE;
            }
            case 'x': {
                char32_t d = 0;
                if (!rune(d)) return false;
                // The braced form takes any number of hex digits and stops as soon as the value
                // passes MAX_CODE, so the value cannot overflow. "\x{}" fails for having no
                // digits, as does a missing "}".
                if (d == '{') {
                    int digits = 0;
                    code = 0;
                    if (!rune(d)) return false;
                    while (is_hex(d)) {
                        ++digits;
                        code = code * 16 + static_cast<char32_t>(hex_value(d));
                        if (code > MAX_CODE) return false;
                        if (!rune(d)) return false;
                    }
                    return d == '}' && digits > 0;
                }
                // The unbraced form takes exactly two hex digits, so "\x4" followed by a non-hex
                // character fails.
                char32_t e = 0;
                if (!rune(e) || !is_hex(d) || !is_hex(e)) return false;
                code = static_cast<char32_t>(hex_value(d) * 16 + hex_value(e));
                return true;
            }
            case 'a':
                code = '\a';
                return true;
            case 'f':
                code = '\f';
                return true;
            case 'n':
                code = '\n';
                return true;
            case 'r':
                code = '\r';
                return true;
            case 't':
                code = '\t';
                return true;
            case 'v':
                code = '\v';
                return true;
            default:
                return false;
        }
    }

    // "\pL", "\p{Name}", "\PL", "\P{^Name}" at the position.
    bool unicode_class(std::size_t begin) {
        bool negated = s_[p_ + 1] == 'P';
        p_ += 2;
        char32_t c = 0;
        const std::size_t name_start = p_;
        if (!rune(c)) return false;
        if (c == '{') {
            const auto close = s_.find('}', p_);
            if (close == std::string_view::npos || close == p_) return false;
            if (s_[p_] == '^') negated = !negated;
            p_ = close + 1;
        } else if (c == '^' && p_ - name_start == 1) {
            return false;  // "\p^" names nothing
        }
        push(Kind::UnicodeClass, begin).negated = negated;
        return true;
    }

    // One token outside a class.
    bool item() {
        const std::size_t begin = p_;
        const char c = s_[p_];
        switch (c) {
            case '\\':
                return escape(begin);
            // class_first_ makes a "]" directly after the opener a member, so "[]a]" holds "]" and
            // "a".
            case '[': {
                ++p_;
                const bool negated = p_ < s_.size() && s_[p_] == '^';
                if (negated) ++p_;
                push(Kind::ClassOpen, begin).negated = negated;
                in_class_ = true;
                class_first_ = true;
                return true;
            }
            case '(':
                return group(begin);
            case ')':
                ++p_;
                push(Kind::GroupClose, begin);
                return true;
            case '|':
                ++p_;
                push(Kind::Alternation, begin);
                return true;
            case '.':
                ++p_;
                push(Kind::AnyCharacter, begin);
                return true;
            case '^':
                ++p_;
                push(Kind::LineStart, begin);
                return true;
            case '$':
                ++p_;
                push(Kind::LineEnd, begin);
                return true;
            case '*':
            case '+':
            // "*" gives 0 to unbounded, "+" gives 1 to unbounded, and "?" gives 0 to 1. lazy runs
            // before push so the token's span covers a trailing "?": "+?" is one two-byte Repeat.
            case '?': {
                ++p_;
                lazy();
                Token& token = push(Kind::Repeat, begin);
                token.min = c == '+' ? 1 : 0;
                token.max = c == '?' ? 1 : -1;
                return true;
            }
            case '{': {
                int min = 0;
                int max = -1;
                if (counted(min, max)) {
                    lazy();
                    Token& token = push(Kind::Repeat, begin);
                    token.min = min;
                    token.max = max;
                    return true;
                }
                // For "{,3}" or "{a}", counted fails and only the "{" becomes a literal; the bytes
                // after it are read as ordinary tokens.
                ++p_;  // a literal "{"
                push(Kind::Literal, begin).code = '{';
                return true;
            }
            default: {
                char32_t code = 0;
                if (!rune(code)) return false;
                push(Kind::Literal, begin).code = code;
                return true;
            }
        }
    }

    // Laziness is not recorded in the token; only its span grows by the "?".
    void lazy() {
        if (p_ < s_.size() && s_[p_] == '?') ++p_;
    }

    // A decimal number of a counted repetition: no leading zero, and not absurdly long.
    bool number(std::size_t& i, int& value) const {
        if (i >= s_.size() || s_[i] < '0' || s_[i] > '9') return false;
        if (s_[i] == '0' && i + 1 < s_.size() && s_[i + 1] >= '0' && s_[i + 1] <= '9') return false;
        value = 0;
        while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') {
            if (value >= 100'000'000) return false;
            value = value * 10 + (s_[i++] - '0');
        }
        return true;
    }

    // "{n}", "{n,}" or "{n,m}" at the position; anything else is a literal "{".
    bool counted(int& min, int& max) {
        std::size_t i = p_ + 1;
        int low = 0;
        if (!number(i, low) || i >= s_.size()) return false;
        int high = low;
        if (s_[i] == ',') {
            ++i;
            if (i >= s_.size()) return false;
            if (s_[i] == '}') {
                high = -1;
            } else if (!number(i, high)) {
                return false;
            }
        }
        if (i >= s_.size() || s_[i] != '}') return false;
        p_ = i + 1;
        min = low;
        max = high;
        return true;
    }

    // Called with p_ on the backslash. Assertions, "\C", "\Q" and the Unicode and Perl classes are
    // picked by the letter. Anything else must be an escape for one character, so an unknown
    // letter such as "\q" ends the reading.
    bool escape(std::size_t begin) {
        if (p_ + 1 >= s_.size()) return false;  // a trailing backslash
        const char e = s_[p_ + 1];
        switch (e) {
            case 'b':
            case 'B':
                p_ += 2;
                push(e == 'b' ? Kind::WordBoundary : Kind::NotWordBoundary, begin);
                return true;
            case 'A':
            case 'z':
                p_ += 2;
                push(e == 'A' ? Kind::TextStart : Kind::TextEnd, begin);
                return true;
            case 'C':
                p_ += 2;
                push(Kind::AnyByte, begin);
                return true;
            case 'Q':
                return quote(begin);
            case 'p':
            case 'P':
                return unicode_class(begin);
            default:
                break;
        }
        if (is_perl_class(e)) {
            p_ += 2;
            push(Kind::PerlClass, begin).letter = e;
            return true;
        }
        char32_t code = 0;
        if (!escaped_character(code)) return false;
        push(Kind::Literal, begin).code = code;
        return true;
    }

    // "\Q", then every character up to "\E" (or the pattern's end) as a literal, a backslash included.
    bool quote(std::size_t begin) {
        p_ += 2;
        push(Kind::QuoteStart, begin);
        while (p_ < s_.size()) {
            const std::size_t at = p_;
            if (s_.substr(p_).starts_with("\\E")) {
                p_ += 2;
                push(Kind::QuoteEnd, at);
                return true;
            }
            char32_t code = 0;
            if (!rune(code)) {
                p_ = at;
                return false;
            }
            push(Kind::Literal, at).code = code;
        }
        return true;
    }

    // A plain "(" is one GroupOpen. After "(?", "P<" or "<" opens a named group, except the
    // lookbehind openers "<=" and "<!". Its name runs to the next ">" and its characters are not
    // checked, but "(?<>" fails. Otherwise the letters i, m, s and U set flags on before "-" and
    // off after it, up to ":" or ")". Any other character, as in "(?=", fails.
    bool group(std::size_t begin) {
        if (p_ + 1 >= s_.size() || s_[p_ + 1] != '?') {
            ++p_;
            push(Kind::GroupOpen, begin);
            return true;
        }
        const std::string_view rest = s_.substr(p_ + 2);
        if (rest.starts_with("P<") ||
            (rest.starts_with('<') && !rest.starts_with("<=") && !rest.starts_with("<!"))) {
            const std::size_t name = p_ + (rest.starts_with('P') ? 4 : 3);
            const auto close = s_.find('>', name);
            if (close == std::string_view::npos || close == name) return false;
            p_ = close + 1;
            push(Kind::NamedGroupOpen, begin);
            return true;
        }
        p_ += 2;
        std::uint8_t on = 0;
        std::uint8_t off = 0;
        bool negated = false;
        bool saw_flag = false;
        while (true) {
            if (p_ >= s_.size()) return false;
            const char f = s_[p_++];
            std::uint8_t flag = 0;
            switch (f) {
                case 'i':
                    flag = Caseless;
                    break;
                case 'm':
                    flag = MultiLine;
                    break;
                case 's':
                    flag = DotNewline;
                    break;
                case 'U':
                    flag = Ungreedy;
                    break;
                case '-':
                    if (negated) return false;
                    negated = true;
                    saw_flag = false;  // "(?-)" and "(?i-:" negate nothing
                    continue;
                case ':':
                case ')': {
                    // "(?:" with no letters gives a FlagGroupOpen with both flag bytes zero.
                    if (negated && !saw_flag) return false;
                    Token& token = push(f == ':' ? Kind::FlagGroupOpen : Kind::FlagGroup, begin);
                    token.flags_on = on;
                    token.flags_off = off;
                    return true;
                }
                default:
                    return false;
            }
            // A later letter overrides an earlier one, so "(?i-i)" leaves Caseless in off and not
            // in on.
            saw_flag = true;
            if (negated) {
                off |= flag;
                on &= static_cast<std::uint8_t>(~flag);
            } else {
                on |= flag;
                off &= static_cast<std::uint8_t>(~flag);
            }
        }
    }

    // One token inside a class.
    bool class_member() {
        const std::size_t begin = p_;
        const char c = s_[p_];
        if (c == ']' && !class_first_) {
            ++p_;
            push(Kind::ClassClose, begin);
            in_class_ = false;
            return true;
        }
        class_first_ = false;
        // At least "[:" plus one more byte must remain before a POSIX name can be looked for.
        if (c == '[' && s_.size() - p_ > 2 && s_[p_ + 1] == ':') {
            const auto close = s_.find(":]", p_ + 2);
            if (close != std::string_view::npos) {
                const std::string_view name = s_.substr(p_ + 2, close - p_ - 2);
                if (!is_posix_name(name)) return false;
                p_ = close + 2;
                push(Kind::PosixClass, begin).negated = name.starts_with('^');
                return true;
            }
        }
        if (c == '\\' && s_.size() - p_ > 2 && (s_[p_ + 1] == 'p' || s_[p_ + 1] == 'P'))
            return unicode_class(begin);
        if (c == '\\' && p_ + 1 < s_.size() && is_perl_class(s_[p_ + 1])) {
            p_ += 2;
            push(Kind::PerlClass, begin).letter = s_[begin + 1];
            return true;
        }
        char32_t low = 0;
        if (!class_character(low)) return false;
        push(Kind::Literal, begin).code = low;
        // "a-z"; a "-" before the closing "]" is a member.
        if (p_ + 1 < s_.size() && s_[p_] == '-' && s_[p_ + 1] != ']') {
            const std::size_t dash = p_++;
            push(Kind::ClassRange, dash);
            const std::size_t high_begin = p_;
            char32_t high = 0;
            if (!class_character(high) || high < low) return false;
            push(Kind::Literal, high_begin).code = high;
        }
        return true;
    }

    // Reads one character inside brackets, escaped or as UTF-8; escapes that are not characters,
    // such as "\b", are refused here.
    bool class_character(char32_t& code) {
        if (p_ >= s_.size()) return false;
        if (s_[p_] == '\\') return escaped_character(code);
        return rune(code);
    }

    // A view only: the pattern must outlive the Lexer.
    std::string_view s_;
    std::size_t p_ = 0;
    bool in_class_ = false;
    bool class_first_ = false;
    Tokens out_;
};

// Recursive descent over the token vector (alternation, concat, atom). i_ is the cursor, and
// failed_ is a sticky error that stops every loop and makes run return nothing. It holds a
// reference, so the tokens must outlive it.
class Parser {
  public:
    explicit Parser(const std::vector<Token>& tokens) : t_(tokens) {}

    // The top call must use up every token. A stray ")" stops concat early and leaves i_ short of
    // the end, so "a)b" gives no tree.
    std::optional<Node> run() {
        std::uint8_t flags = 0;
        Node root = alternation(flags, 0);
        if (failed_ || i_ != t_.size()) return std::nullopt;
        return root;
    }

  private:
    bool at(Kind kind) const { return i_ < t_.size() && t_[i_].kind == kind; }

    // Returns an Empty placeholder; callers test failed_, never the node.
    Node fail() {
        failed_ = true;
        return Node{};
    }

    // flags is passed by reference, so "(?i)" in one branch stays set for the later branches of
    // the same group: in "(?i)a|b", b is caseless too. depth counts group nesting and fails past
    // MAX_DEPTH. A single branch is returned without an Alternate wrapper, and an empty branch, as
    // in "a|", comes back as Empty.
    Node alternation(std::uint8_t& flags, int depth) {
        if (depth > MAX_DEPTH) return fail();
        Node first = concat(flags, depth);
        if (!at(Kind::Alternation)) return first;
        Node node;
        node.kind = Node::Kind::Alternate;
        node.children.push_back(std::move(first));
        while (!failed_ && at(Kind::Alternation)) {
            ++i_;
            node.children.push_back(concat(flags, depth));
        }
        return node;
    }

    // Stops before "|" or ")" without consuming them. A repetition wraps the last child in place,
    // so "ab*" becomes Concat(a, Repeat(b)). "*a" and "a**" fail, while "a*?" is already a single
    // token. No children give Empty, and one child is returned alone.
    Node concat(std::uint8_t& flags, int depth) {
        Node node;
        node.kind = Node::Kind::Concat;
        bool after_repeat = false;
        while (!failed_ && i_ < t_.size() && !at(Kind::Alternation) && !at(Kind::GroupClose)) {
            const Token& token = t_[i_];
            if (token.kind == Kind::Repeat) {
                // A repetition needs something to repeat, and one repetition of another is refused.
                if (node.children.empty() || after_repeat) return fail();
                Node repeat;
                repeat.kind = Node::Kind::Repeat;
                repeat.min = token.min;
                repeat.max = token.max;
                repeat.children.push_back(std::move(node.children.back()));
                node.children.back() = std::move(repeat);
                ++i_;
                after_repeat = true;
                continue;
            }
            after_repeat = false;
            switch (token.kind) {
                case Kind::FlagGroup:
                    // "(?i)" with flags 0 gives 1; a later "(?-i)" clears that bit again for the
                    // tokens after it.
                    flags = static_cast<std::uint8_t>((flags | token.flags_on) & ~token.flags_off);
                    ++i_;
                    break;
                case Kind::QuoteStart:
                case Kind::QuoteEnd:
                    ++i_;
                    break;
                default:
                    node.children.push_back(atom(flags, depth));
                    break;
            }
        }
        if (node.children.empty()) return Node{};
        if (node.children.size() == 1) return std::move(node.children[0]);
        return node;
    }

    // Copies the token's span into the node and consumes the token.
    Node simple(Node::Kind kind) {
        Node node;
        node.kind = kind;
        node.begin = t_[i_].begin;
        node.end = t_[i_].end;
        ++i_;
        return node;
    }

    // flags is taken by value, so a change made inside a group ends with it. Perl, Unicode and
    // byte classes all become AnyCharacter, because the tree keeps no more about them. "^" and "$"
    // are resolved here into text or line anchors by MultiLine. Kinds not listed fail.
    Node atom(std::uint8_t flags, int depth) {
        const Token& token = t_[i_];
        switch (token.kind) {
            case Kind::Literal: {
                Node node = simple(Node::Kind::Literal);
                node.code = token.code;
                node.caseless = (flags & Caseless) != 0;
                return node;
            }
            case Kind::AnyCharacter:
            case Kind::AnyByte:
            case Kind::PerlClass:
            case Kind::UnicodeClass:
                return simple(Node::Kind::AnyCharacter);
            case Kind::LineStart:
                return simple((flags & MultiLine) != 0 ? Node::Kind::LineStart : Node::Kind::TextStart);
            case Kind::LineEnd:
                return simple((flags & MultiLine) != 0 ? Node::Kind::LineEnd : Node::Kind::TextEnd);
            case Kind::TextStart:
                return simple(Node::Kind::TextStart);
            case Kind::TextEnd:
                return simple(Node::Kind::TextEnd);
            case Kind::WordBoundary:
                return simple(Node::Kind::WordBoundary);
            case Kind::NotWordBoundary:
                return simple(Node::Kind::NotWordBoundary);
            case Kind::ClassOpen:
                return character_class(flags);
            case Kind::GroupOpen:
            case Kind::NamedGroupOpen:
            case Kind::FlagGroupOpen: {
                // The group works on its own copy of the flags, which is why "(?i)" inside it
                // leaves the outer flags alone.
                std::uint8_t inner = flags;
                if (token.kind == Kind::FlagGroupOpen)
                    inner = static_cast<std::uint8_t>((inner | token.flags_on) & ~token.flags_off);
                ++i_;
                Node group;
                group.kind = Node::Kind::Group;
                group.children.push_back(alternation(inner, depth + 1));
                // An unclosed group such as "(a" fails here.
                if (failed_ || !at(Kind::GroupClose)) return fail();
                ++i_;
                return group;
            }
            default:
                return fail();
        }
    }

    // Literals become pairs: (c, c) for a single character, or (low, high) across a ClassRange. A
    // named class only sets wide. For example, "[a-cx\d]" gives (a,c), (x,x) and wide. Case
    // folding is recorded in caseless, not applied to the ranges. The span runs from the opener to
    // the end of the "]".
    Node character_class(std::uint8_t flags) {
        Node node;
        node.kind = Node::Kind::Class;
        node.negated = t_[i_].negated;
        node.caseless = (flags & Caseless) != 0;
        node.begin = t_[i_].begin;
        ++i_;
        while (!failed_ && i_ < t_.size() && !at(Kind::ClassClose)) {
            const Token& token = t_[i_++];
            switch (token.kind) {
                case Kind::Literal: {
                    char32_t high = token.code;
                    if (at(Kind::ClassRange)) {
                        ++i_;
                        if (!at(Kind::Literal)) return fail();
                        high = t_[i_++].code;
                    }
                    node.ranges.emplace_back(token.code, high);
                    break;
                }
                case Kind::PerlClass:
                case Kind::UnicodeClass:
                case Kind::PosixClass:
                    node.wide = true;
                    break;
                default:
                    return fail();
            }
        }
        if (!at(Kind::ClassClose)) return fail();
        node.end = t_[i_].end;
        ++i_;
        return node;
    }

    const std::vector<Token>& t_;
    std::size_t i_ = 0;
    bool failed_ = false;
};

}  // namespace

Tokens tokenize(std::string_view pattern) {
    return Lexer(pattern).run();
}

// Refusing incomplete readings here also refuses an unclosed class, whose bytes were all read.
std::optional<Node> parse(std::string_view pattern) {
    const Tokens tokens = tokenize(pattern);
    if (!tokens.complete) return std::nullopt;
    return Parser(tokens.tokens).run();
}

// Literal, Class and AnyCharacter each need one character. Concat needs every child to match
// empty, Alternate needs any one, and Repeat needs min 0 or a child that matches empty. So "a*b?"
// and "(a|)" give true, while "a|b+" gives false.
bool matches_empty(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Literal:
        case Node::Kind::Class:
        case Node::Kind::AnyCharacter:
            return false;
        case Node::Kind::Group:
            return matches_empty(node.children[0]);
        case Node::Kind::Concat:
            return std::all_of(node.children.begin(), node.children.end(),
                               [](const Node& child) { return matches_empty(child); });
        case Node::Kind::Alternate:
            return std::any_of(node.children.begin(), node.children.end(),
                               [](const Node& child) { return matches_empty(child); });
        case Node::Kind::Repeat:
            return node.min == 0 || matches_empty(node.children[0]);
        default:
            return true;  // the empty text and every assertion
    }
}

// "\Aa" and "^a" without MultiLine are anchored, but "\Aa|b" is not, since every branch must be.
// "(\A)*x" is not anchored, because the repetition may take zero. A LineStart never counts, so
// "(?m)^a" gives false.
bool anchored_at_start(const Node& node) {
    switch (node.kind) {
        case Node::Kind::TextStart:
            return true;
        case Node::Kind::Group:
            return anchored_at_start(node.children[0]);
        case Node::Kind::Concat:
            // Whatever stands before an anchored part matched the empty text at the start.
            return std::any_of(node.children.begin(), node.children.end(),
                               [](const Node& child) { return anchored_at_start(child); });
        case Node::Kind::Alternate:
            return std::all_of(node.children.begin(), node.children.end(),
                               [](const Node& child) { return anchored_at_start(child); });
        case Node::Kind::Repeat:
            return node.min > 0 && anchored_at_start(node.children[0]);
        default:
            return false;
    }
}

// Only 'k' and 's' give a non-empty sequence. An upper-case letter gets an empty view, so callers
// pass the lower-case form.
std::string_view fold_beyond_ascii(char letter) noexcept {
    if (letter == 'k') return "\xE2\x84\xAA";
    if (letter == 's') return "\xC5\xBF";
    return {};
}

}  // namespace cw::core::regex_syntax
