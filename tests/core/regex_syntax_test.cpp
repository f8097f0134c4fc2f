/*
 * Tests a reader of regular-expression syntax against RE2. It has a tokenizer that stops where RE2
 * would refuse, a parser whose tree answers whether a pattern can match only at the start and
 * whether it can match empty, and rewrites that turn (?<n>…) groups into (?P<n>…) and widen \w, \d
 * and their negations to Unicode classes. Fixed cases pin down single readings. A seeded generator
 * then checks the parser's answers and the rewrites against what RE2 actually compiles and
 * matches.
 */
#include "core/regex_syntax.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "core/regex.h"
#include "support/regex_patterns.h"

namespace cw::core::regex_syntax {
namespace {

using K = Token::Kind;

// Keeps only the kinds, so a case lists the token sequence without offsets or code points.
std::vector<K> kinds(std::string_view pattern) {
    std::vector<K> out;
    for (const auto& token : tokenize(pattern).tokens) out.push_back(token.kind);
    return out;
}

TEST(RegexSyntax, TokensFollowTheEnginesReading) {
    const std::pair<std::string_view, std::vector<K>> cases[] = {
        // A backslash inside a quote is text; only "\E" ends it.
        {"\\Q(\\\\E|", {K::QuoteStart, K::Literal, K::Literal, K::QuoteEnd, K::Alternation}},
        {"\\Qa|b", {K::QuoteStart, K::Literal, K::Literal, K::Literal}},
        // "]" first in a class is a member; "[:alpha:]" is a class inside brackets only.
        {"[]a]", {K::ClassOpen, K::Literal, K::Literal, K::ClassClose}},
        {"[^]-a]", {K::ClassOpen, K::Literal, K::ClassRange, K::Literal, K::ClassClose}},
        {"[[:alpha:]-]", {K::ClassOpen, K::PosixClass, K::Literal, K::ClassClose}},
        {"[[:alpha]",
         {K::ClassOpen, K::Literal, K::Literal, K::Literal, K::Literal, K::Literal, K::Literal, K::Literal,
          K::ClassClose}},
        {"[\\d\\pL\\x{212A}]", {K::ClassOpen, K::PerlClass, K::UnicodeClass, K::Literal, K::ClassClose}},
        // Flags, groups and repetitions, on anchors too; a brace that opens no count is a literal.
        {"(?i)(?-i:a)(?P<n>b)(?<m>c)",
         {K::FlagGroup, K::FlagGroupOpen, K::Literal, K::GroupClose, K::NamedGroupOpen, K::Literal,
          K::GroupClose, K::NamedGroupOpen, K::Literal, K::GroupClose}},
        {"^?^*^{0}\\b+",
         {K::LineStart, K::Repeat, K::LineStart, K::Repeat, K::LineStart, K::Repeat, K::WordBoundary,
          K::Repeat}},
        {"x{,3}{01}a{2,}?",
         {K::Literal, K::Literal, K::Literal, K::Literal, K::Literal, K::Literal, K::Literal, K::Literal,
          K::Literal, K::Literal, K::Repeat}},
        {"\\12\\0\\x41\\x{10FFFF}\\.\\_",
         {K::Literal, K::Literal, K::Literal, K::Literal, K::Literal, K::Literal}},
    };
    for (const auto& [pattern, expected] : cases) {
        EXPECT_EQ(kinds(pattern), expected) << pattern;
        EXPECT_TRUE(tokenize(pattern).complete) << pattern;
    }
    const auto octal = tokenize("\\12");
    // Octal \12 decodes to code point 10.
    EXPECT_EQ(octal.tokens[0].code, U'\n');
    const auto named = tokenize("(?P<name>x)");
    // The named-group token ends at byte 9, just past "(?P<name>", so end is an exclusive offset.
    EXPECT_EQ(named.tokens[0].end, 9u);
}

TEST(RegexSyntax, ReadingStopsWhereTheEngineWouldRefuse) {
    // Each of these stops the tokenizer before the end, and parse then fails too.
    for (const std::string_view pattern :
         {"\\1", "(?=a)", "(?<=a)", "(?P=n)", "(?x)", "(?-)", "\\8", "\\E", "[\\b]", "[z-a]", "[a-\\d]",
          "\\x{110000}", "\\xF", "[[:foo:]]", "abc\\", "(?P<>x)", "\\p", "[a", "\xff"}) {
        EXPECT_FALSE(tokenize(pattern).complete) << pattern;
        EXPECT_FALSE(parse(pattern)) << pattern;
    }
    // These tokenize fully, but a repetition with nothing to repeat, a repeated repetition or an
    // unbalanced parenthesis makes parse fail.
    for (const std::string_view pattern : {"a**", "*a", "(*)", "a|*", "a{2}{3}", "\\Q\\E*", "(a", "a)"})
        EXPECT_FALSE(parse(pattern)) << pattern;
    // The tokens before the stop are kept, the rest is left for the engine.
    const auto stopped = tokenize("(?<n>a)(?=b)");
    // 7 is the length of "(?<n>a)", whose three tokens are kept; reading stops at the lookahead.
    EXPECT_EQ(stopped.read, 7u);
    EXPECT_EQ(stopped.tokens.size(), 3u);
}

TEST(RegexSyntax, AnchoredPatternsAndEmptyMatches) {
    struct Case {
        std::string_view pattern;
        bool anchored;
        bool empty;
    };
    // An optional or possibly zero-times ^ does not anchor, but one or more repeats do. \b before
    // ^ consumes nothing, so ^x still anchors. Every branch must anchor, so ^a|b does not. Under
    // (?m), ^ also matches after a newline. A class that excludes every code point never matches,
    // so it cannot match empty either.
    const Case cases[] = {
        {"^\\d", true, false},
        {"\\A\\d", true, false},
        {"(?i)^x", true, false},
        {"^?\\d", false, false},
        {"^*\\d", false, false},
        {"^{0}\\d", false, false},
        {"^+x", true, false},
        {"^{2}x", true, false},
        {"\\b^x", true, false},
        {"(?:^a|^b)", true, false},
        {"^a|b", false, false},
        {"^\\Q(\\E|[0-9]", false, false},
        {"(?m)^a", false, false},
        {"^\\bx?", true, true},
        {"^\\b(?P<l>E|W)?", true, true},
        {"^", true, true},
        {"^$", true, true},
        {"(^a)*", false, true},
        {"x*", false, true},
        {"(?:a|)", false, true},
        {"\\Q\\E", false, true},
        {"[^\\x00-\\x{10FFFF}]", false, false},
    };
    for (const auto& c : cases) {
        const auto tree = parse(c.pattern);
        ASSERT_TRUE(tree) << c.pattern;
        EXPECT_EQ(anchored_at_start(*tree), c.anchored) << c.pattern;
        EXPECT_EQ(matches_empty(*tree), c.empty) << c.pattern;
    }
}

TEST(RegexSyntax, RewritesKeepQuotedTextClassesAndEscapes) {
    // Group names inside \Q…\E (even unterminated) or inside a class stay as written. After a
    // quote ended by \E, or after an escaped backslash, the group is rewritten, nested groups
    // included.
    const std::pair<std::string_view, std::string_view> named[] = {
        {"\\Q(?<n>x)\\E", "\\Q(?<n>x)\\E"}, {"\\Q\\\\E(?<n>x)", "\\Q\\\\E(?P<n>x)"},
        {"\\Q(?<n>x)", "\\Q(?<n>x)"},       {"[[:alpha:](?<x>]", "[[:alpha:](?<x>]"},
        {"\\\\(?<x>a)", "\\\\(?P<x>a)"},    {"(?<a>(?<b>c))", "(?P<a>(?P<b>c))"},
    };
    for (const auto& [in, out] : named) EXPECT_EQ(rewrite_named_groups(in), out) << in;
    // \w is widened only outside the quote.
    EXPECT_EQ(engine_pattern("\\Q\\w\\E\\w"), "\\Q\\w\\E[\\p{L}\\p{M}\\p{N}\\p{Pc}]");
    // Inside a class, \d becomes \p{Nd} within that class; outside, \D gets a class of its own.
    EXPECT_EQ(engine_pattern("[\\d_]\\D"), "[\\p{Nd}_][\\P{Nd}]");
    // What cannot be read is passed on as written, for the engine to refuse in its own words.
    EXPECT_EQ(engine_pattern("(?<n>\\w)\\1\\w"), "(?P<n>[\\p{L}\\p{M}\\p{N}\\p{Pc}])\\1\\w");
}

// The engine's case folding: ASCII reaches beyond ASCII only at KELVIN SIGN and LONG S.
TEST(RegexSyntax, CaseFoldingBeyondAsciiIsKelvinSignAndLongS) {
    // The project's options with case folding on, so the test sees what a rule's case-insensitive
    // match would see.
    RE2::Options options = regex_options();
    options.set_case_sensitive(false);
    const RE2 letters("[\\x00-\\x7F]", options);
    ASSERT_TRUE(letters.ok());
    std::vector<std::string> found;
    // Encodes every code point except the surrogates as UTF-8 by hand (two bytes below 0x800,
    // three below 0x10000, four above) and keeps those the all-ASCII class matches as one whole
    // character.
    for (char32_t code = 0x80; code <= 0x10FFFF; ++code) {
        if (code >= 0xD800 && code <= 0xDFFF) continue;
        std::string text;
        if (code < 0x800) {
            text = {static_cast<char>(0xC0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3F))};
        } else if (code < 0x10000) {
            text = {static_cast<char>(0xE0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
                    static_cast<char>(0x80 | (code & 0x3F))};
        } else {
            text = {static_cast<char>(0xF0 | (code >> 18)), static_cast<char>(0x80 | ((code >> 12) & 0x3F)),
                    static_cast<char>(0x80 | ((code >> 6) & 0x3F)), static_cast<char>(0x80 | (code & 0x3F))};
        }
        if (RE2::FullMatch(text, letters)) found.push_back(text);
    }
    // Exactly two non-ASCII characters fold into ASCII: U+017F and U+212A.
    EXPECT_EQ(found, (std::vector<std::string>{"\xc5\xbf", "\xe2\x84\xaa"}));
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        // Empty for letters with no such fold; a non-empty result must match its letter
        // case-insensitively.
        const std::string_view beyond = fold_beyond_ascii(letter);
        if (beyond.empty()) continue;
        EXPECT_TRUE(RE2::FullMatch(std::string(beyond), RE2(std::string("(?i)") + letter))) << letter;
    }
    EXPECT_EQ(fold_beyond_ascii('k'), "\xe2\x84\xaa");
    EXPECT_EQ(fold_beyond_ascii('s'), "\xc5\xbf");
}

// Generated patterns against the engine: every pattern it takes is read; a pattern read as anchored
// matches only at the start, and one read as never empty never matches empty; the rewrites change no
// meaning on ASCII text.
TEST(RegexSyntax, AgreesWithTheEngineOnGeneratedPatterns) {
    // A fixed seed, so the 4000 patterns are the same on every run.
    cw::testing::PatternGenerator generator(20'241'216);
    int compiled = 0;
    int matched = 0;
    int empty_matches = 0;
    int anchored_matches = 0;
    for (int round = 0; round < 4000; ++round) {
        const auto generated = generator.pattern();
        // The generator may produce patterns RE2 refuses; those are skipped, and the rest must all
        // parse.
        const RE2 regex(generated.engine, regex_options());
        if (!regex.ok()) continue;
        ++compiled;
        SCOPED_TRACE(generated.engine);
        // The generator gives both the written form and the form RE2 is given; rewriting the named
        // groups of the first must give exactly the second.
        EXPECT_EQ(rewrite_named_groups(generated.written), generated.engine);
        const auto tree = parse(generated.engine);
        ASSERT_TRUE(tree);
        const bool anchored = anchored_at_start(*tree);
        const bool empty = matches_empty(*tree);
        // The Unicode form may outgrow its budget; the rule then runs as judged.
        const RE2 unicode(engine_pattern(generated.written), engine_options());
        for (int i = 0; i < 12; ++i) {
            const std::string line = generator.line(generated.engine);
            re2::StringPiece match;
            // An unanchored search reports the leftmost match in `match`.
            if (!regex.Match(line, 0, line.size(), RE2::UNANCHORED, &match, 1)) continue;
            ++matched;
            // An empty match is allowed only when the parser said the pattern can match empty.
            if (match.empty()) {
                ++empty_matches;
                EXPECT_TRUE(empty) << "on " << line;
            }
            // An anchored pattern's match must begin at the first byte, and an anchored try at any
            // later offset, up to the empty tail at line.size(), must fail.
            if (anchored) {
                ++anchored_matches;
                EXPECT_EQ(match.data(), line.data()) << "on " << line;
                for (std::size_t start = 1; start <= line.size(); ++start)
                    EXPECT_FALSE(regex.Match(line, start, line.size(), RE2::ANCHOR_START, nullptr, 0))
                        << line;
            }
        }
        for (int i = 0; i < 6 && unicode.ok(); ++i) {
            std::string line = generator.line(generated.engine);
            // Non-ASCII bytes and vertical tab are removed, and the two forms are only required to
            // agree on the text that is left.
            std::erase_if(line, [](char c) { return static_cast<unsigned char>(c) >= 0x80 || c == '\v'; });
            EXPECT_EQ(RE2::PartialMatch(line, regex), RE2::PartialMatch(line, unicode)) << "on " << line;
        }
    }
    // The cases are not all of one kind.
    EXPECT_GT(compiled, 2000);
    // Minimum counts show that each check above ran often enough to mean something.
    EXPECT_GT(matched, 5000);
    EXPECT_GT(empty_matches, 500);
    EXPECT_GT(anchored_matches, 300);
}

}  // namespace
}  // namespace cw::core::regex_syntax
