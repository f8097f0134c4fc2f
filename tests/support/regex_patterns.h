/*
 * Builds random regular-expression patterns in two spellings, and random text lines to match
 * against them, for tests that compare a pattern reader with the engine. `pattern()` descends
 * through alternation, concat, atom and quantifier, and groups call back into alternation one
 * level deeper. Every piece goes into both spellings except the opening of a named group.
 * `pattern()` and `line()` draw from one seeded `std::mt19937`, so a seed fixes the whole sequence
 * of results only if the calls come in the same order.
 */
#pragma once

// Random rule patterns and output lines for tests that hold a reader of patterns to the engine itself:
// patterns built from the constructs rule authors write and the ones a hand-written reader gets wrong
// most easily (quoted text, classes opening with "]", flag groups, repeated anchors, counted repetition
// and literal braces, case folding beyond ASCII, U+FFFD), and lines made of pieces of them, of text
// beyond ASCII and of bytes that are not UTF-8.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace cw::testing {

struct GeneratedPattern {
    std::string written;  ///< as a rule author writes it: named groups perhaps as "(?<name>...)"
    std::string engine;   ///< the same with every named group as "(?P<name>...)"
};

class PatternGenerator {
  public:
    // `std::mt19937` output is fixed by the standard for a given seed, so a failing case can be
    // replayed from its seed.
    explicit PatternGenerator(std::uint32_t seed) : random_(seed) {}

    GeneratedPattern pattern() {
        // Group names restart at "n0" for each pattern, and the counter only grows within it, so
        // the names in one pattern are all distinct.
        names_ = 0;
        GeneratedPattern out;
        alternation(out, 0);
        return out;
    }

    /// Raw bytes of one line: pieces of `pattern`'s text and of a small alphabet.
    std::string line(const std::string& pattern) {
        static const std::vector<std::string> alphabet = {"a",
                                                          "b",
                                                          "k",
                                                          "K",
                                                          "s",
                                                          "S",
                                                          "x",
                                                          "0",
                                                          "5",
                                                          " ",
                                                          "(",
                                                          ")",
                                                          "[",
                                                          "]",
                                                          "?",
                                                          "<",
                                                          ">",
                                                          "|",
                                                          "{",
                                                          "}",
                                                          "-",
                                                          ":",
                                                          "\\",
                                                          "\xc3\xa9",      // é
                                                          "\xc5\xbf",      // LONG S
                                                          "\xe2\x84\xaa",  // KELVIN SIGN
                                                          "\xce\xb1",      // alpha
                                                          "\xff",          // not UTF-8
                                                          "\xef\xbf\xbd",  // U+FFFD
                                                          "error",
                                                          "stop",
                                                          "kelvin",
                                                          "ab"};
        std::string out;
        // Between 0 and 8 pieces; zero pieces yields an empty line.
        const int pieces = pick(9);
        for (int i = 0; i < pieces; ++i) {
            // When the pattern has text, about one piece in three is a slice of it, so lines often
            // contain the very literals the pattern looks for.
            if (!pattern.empty() && pick(3) == 0) {
                // A slice starts anywhere in the pattern and asks for 1 to 4 bytes; `substr` stops
                // at the end, so for pattern "ab(" with `at` 2 the slice is "(" whatever length is
                // asked.
                const std::size_t at = random_() % pattern.size();
                out += pattern.substr(at, 1 + random_() % 4);
            } else {
                out += alphabet[random_() % alphabet.size()];
            }
        }
        // No line holds a newline; a carriage return at its end is cut off before matching.
        std::erase(out, '\n');
        while (!out.empty() && out.back() == '\r') out.pop_back();
        return out;
    }

  private:
    // Returns a value in 0..n-1; `n` must be positive.
    int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

    // Keeps the two spellings byte for byte alike for every piece but a named group's opening.
    void both(GeneratedPattern& out, const std::string& text) {
        out.written += text;
        out.engine += text;
    }

    void alternation(GeneratedPattern& out, int depth) {
        // Deeper than one group level there is a single branch; otherwise one branch three times
        // in four, else 1 to 3, which bounds how wide the pattern grows.
        const int branches = depth > 1 ? 1 : 1 + (pick(4) == 0 ? pick(3) : 0);
        for (int i = 0; i < branches; ++i) {
            if (i > 0) both(out, "|");
            concat(out, depth);
        }
    }

    void concat(GeneratedPattern& out, int depth) {
        // Each top-level branch, not just the first, may begin with one of these anchor forms, one
        // time in three.
        if (depth == 0 && pick(3) == 0) {
            // Anchored at the start, or seemingly so.
            static const char* const starts[] = {"^",  "\\A",  "^?",   "^*",    "^{0}",
                                                 "^+", "^\\b", "\\b^", "(?i)^", "(?m)^"};
            both(out, starts[pick(10)]);
        }
        // A top-level branch gets 1 to 4 items and a nested one 0 to 3, so empty groups such as
        // "()" or "(?:a|)" occur.
        const int items = pick(4) + (depth == 0 ? 1 : 0);
        for (int i = 0; i < items; ++i) {
            // About one item in twelve is a flag group; `continue` skips the quantifier, so a flag
            // group is never quantified here.
            if (pick(12) == 0) {
                static const char* const flags[] = {"(?i)", "(?-i)", "(?m)", "(?s)", "(?i-s)", "(?)"};
                both(out, flags[pick(6)]);
                continue;
            }
            atom(out, depth);
            // The quantified atom can be an anchor or a group as well as a literal, giving forms
            // like "\b+" or "(a)*".
            if (pick(3) == 0) quantifier(out);
        }
    }

    void quantifier(GeneratedPattern& out) {
        static const char* const quantifiers[] = {"*",   "+",     "?",    "{0}",  "{1}",
                                                  "{2}", "{0,1}", "{1,}", "{1,3}"};
        both(out, quantifiers[pick(9)]);
        // One quantifier in five gets a lazy "?" suffix.
        if (pick(5) == 0) both(out, "?");
    }

    void atom(GeneratedPattern& out, int depth) {
        static const char* const literals[] = {
            "a",     "b",    "k",     "K", "s", "S", "x", "0",        "5",        " ",
            "-",     ":",    "_",     "<", ">", "]", "}", "\xc3\xa9", "\xc5\xbf", "\xe2\x84\xaa",
            "error", "stop", "kelvin"};
        static const char* const escapes[] = {
            "\\(",       "\\)",      "\\[",       "\\]",     "\\.", "\\*",   "\\\\",
            "\\{",       "\\|",      "\\?",       "\\$",     "\\^", "\\-",   "\\x41",
            "\\x{212A}", "\\x{17F}", "\\x{FFFD}", "\\x{e9}", "\\t", "\\053", "\\Q\\E"};
        static const char* const classes[] = {
            ".",    "\\d",          "\\D",           "\\w",        "\\W",    "\\s",      "\\S",
            "\\pL", "\\PL",         "\\p{Lu}",       "\\p{Greek}", "[a-k]",  "[]a]",     "[^]a]",
            "[^a]", "[[:alpha:]]",  "[[:^digit:]x]", "[\\d\\]k-]", "[Kk]",   "[sS]",     "[-a]",
            "[a-]", "[\\x{212A}k]", "[\\x{FFFD}]",   "[(?<n>]",    "[^\\W]", "[\\s\\w]", "[\\Q]"};
        static const char* const anchors[] = {"^", "$", "\\A", "\\z", "\\b", "\\B"};
        static const char* const braces[] = {"{", "x{,3}", "{01}", "a{1", "{}"};
        static const char* const quoted[] = {"(",       "[",  "]",   ")", "|",   "?", "*",
                                             "(?<n>x)", "\\", "a.b", "k", "{2}", "^", "\\E"};
        // At depth 2 and deeper only cases 0 to 6 are reachable, so no group opens there; groups
        // therefore nest at most two levels. Above that, values 7 and 8 both open a group, and
        // literals (cases 0 and 1) are twice as likely as the other kinds.
        switch (pick(depth >= 2 ? 7 : 9)) {
            case 0:
            case 1:
                // Each `pick` bound equals the length of its array (23, 21, 28, 6, 14, 5); an
                // entry added to an array needs its bound raised too.
                both(out, literals[pick(23)]);
                return;
            case 2:
                both(out, escapes[pick(21)]);
                return;
            case 3: {
                const std::string c = classes[pick(28)];
                // "[\Q]" is no class at all: keep it out (the engine refuses it).
                both(out, c == "[\\Q]" ? "[Q]" : c);
                return;
            }
            case 4:
                both(out, anchors[pick(6)]);
                return;
            case 5: {
                // A quoted run holds 1 to 3 pieces between "\Q" and the closing "\E".
                std::string text = "\\Q";
                const int n = 1 + pick(3);
                for (int i = 0; i < n; ++i) {
                    std::string piece = quoted[pick(14)];
                    if (piece == "\\E") piece = "\\\\";  // a backslash, not the end of the quote
                    text += piece;
                }
                both(out, text + "\\E");
                return;
            }
            case 6:
                both(out, braces[pick(5)]);
                return;
            default: {
                switch (pick(5)) {
                    case 0:
                        both(out, "(");
                        break;
                    case 1:
                        both(out, "(?:");
                        break;
                    case 2: {
                        const std::string name = "n" + std::to_string(names_++);
                        // Half the time the written spelling uses "(?<name>" and half the time
                        // "(?P<name>", while the engine spelling always uses "(?P<name>".
                        if (pick(2) == 0) {
                            out.written += "(?<" + name + ">";
                        } else {
                            out.written += "(?P<" + name + ">";
                        }
                        out.engine += "(?P<" + name + ">";
                        break;
                    }
                    case 3:
                        both(out, "(?i:");
                        break;
                    default:
                        both(out, "(?-i:");
                        break;
                }
                // The nested alternation runs at `depth + 1` and the ")" follows it, so each group
                // opened in this switch is closed.
                alternation(out, depth + 1);
                both(out, ")");
                return;
            }
        }
    }

    // Shared by `pattern()` and `line()`; each call advances it.
    std::mt19937 random_;
    // Count of named groups so far in the current pattern; `pattern()` resets it.
    int names_ = 0;
};

}  // namespace cw::testing
