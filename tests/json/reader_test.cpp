/*
 * Exercises the JSON reader. parse builds a Value tree and check only walks the text, and both
 * must report the same message, line and column for every grammar fault. Checks that depend on a
 * value's content (UTF-8 validity, surrogate pairs, number range, nesting depth) are made only by
 * parse. Further tests pin down number classes, escape decoding, the word-wise string scan at
 * every offset, and that the stack shared by every level of the tree keeps containers apart across
 * failed and large inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace cw::json {
namespace {

// One grammar fault with the place both readers must report. The column is the count of bytes of
// that line read when the fault is seen, so the offending byte is counted: "x" fails at column 1,
// and an empty text at 0.
struct GrammarCase {
    std::string text;
    std::string message;
    std::uint64_t line;
    std::uint64_t column;
};

// Faults of the grammar: reading a value and skipping it report the same text at the same place.
const GrammarCase grammar_cases[] = {
    {"", "EOF while parsing a value", 1, 0},
    {"   ", "EOF while parsing a value", 1, 3},
    {"x", "expected value", 1, 1},
    {"nul", "EOF while parsing a value", 1, 3},
    {"nulx", "expected ident", 1, 4},
    {"trUe", "expected ident", 1, 3},
    {"fals", "EOF while parsing a value", 1, 4},
    {"[", "EOF while parsing a list", 1, 1},
    {"[1", "EOF while parsing a list", 1, 2},
    {"[1,", "EOF while parsing a value", 1, 3},
    {"[1,]", "trailing comma", 1, 4},
    {"[1 2]", "expected `,` or `]`", 1, 4},
    {"[,1]", "expected value", 1, 2},
    {"[1}", "expected `,` or `]`", 1, 3},
    {"{", "EOF while parsing an object", 1, 1},
    {"{1:2}", "key must be a string", 1, 2},
    {"{\"a\"", "EOF while parsing an object", 1, 4},
    {"{\"a\" 1}", "expected `:`", 1, 6},
    {"{\"a\":", "EOF while parsing a value", 1, 5},
    {"{\"a\":1", "EOF while parsing an object", 1, 6},
    {"{\"a\":1,}", "trailing comma", 1, 8},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
    {"{\"a\":1,", "EOF while parsing a value", 1, 7},
    {"{\"a\":1,2}", "key must be a string", 1, 8},
    {"\"abc", "EOF while parsing a string", 1, 4},
    {"\"\\", "EOF while parsing a string", 1, 2},
    {"\"a\\x\"", "invalid escape", 1, 4},
    {"\"\\u12G4\"", "invalid escape", 1, 6},
    {"\"\\u12", "EOF while parsing a string", 1, 5},
    {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
    {"{\"a\x01\":1}", "control character (\\u0000-\\u001F) found while parsing a string", 1, 4},
    {"01", "invalid number", 1, 2},
    {"-", "EOF while parsing a value", 1, 1},
    {"-x", "invalid number", 1, 2},
    {"1.", "EOF while parsing a value", 1, 2},
    {"1.x", "invalid number", 1, 3},
    {"1e", "EOF while parsing a value", 1, 2},
    {"1e+", "EOF while parsing a value", 1, 3},
    {"1ex", "invalid number", 1, 3},
    {"1 2", "trailing characters", 1, 3},
    {"[1]x", "trailing characters", 1, 4},
    {"[1,\n  2,\n  x]", "expected value", 3, 3},
    {"[\"a\",\"b\"\r\n,]", "trailing comma", 2, 2},
    {"{\"a\":[{\"b\":nul}]}", "expected ident", 1, 15},
    // The same faults one level down, where a skip walks its own stack of open brackets.
    {"[[1 2]]", "expected `,` or `]`", 1, 5},
    {"[[],[1,]]", "trailing comma", 1, 8},
    {"[{", "EOF while parsing an object", 1, 2},
    {"[{},{\"a\"}]", "expected `:`", 1, 9},
    {"[{\"a\":1]", "expected `,` or `}`", 1, 8},
    {"[{\"a\":1},{2:1}]", "key must be a string", 1, 11},
    {"{\"a\":[", "EOF while parsing a list", 1, 6},
    {"{\"a\":[1}", "expected `,` or `]`", 1, 8},
    {"{\"a\":{\"b\":1,}}", "trailing comma", 1, 13},
    {"{\"a\":{\"b\":1,2}}", "key must be a string", 1, 13},
};

TEST(Grammar, ReadAndSkipReportTheSameFault) {
    for (const auto& c : grammar_cases) {
        SCOPED_TRACE(c.text);
        auto read = parse(c.text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), (DecodeError{c.message, c.line, c.column}));
        // check skips the text without building values, yet must fail exactly as parse did.
        auto skipped = check(c.text);
        ASSERT_FALSE(skipped);
        EXPECT_EQ(skipped.error(), (DecodeError{c.message, c.line, c.column}));
    }
}

// Faults that need the decoded content appear only in parse; check accepts these texts, because
// skipping does not decode escapes, validate UTF-8, convert numbers or limit depth. A lone high
// surrogate is reported once the byte or escape after it is read, so its column moves with what
// follows: 8 after a quote or an "x", 9 after "\n".
TEST(Grammar, KeptTextIsCheckedOnlyWhenRead) {
    struct Case {
        std::string text;
        std::string message;
        std::uint64_t column;
    };
    const Case cases[] = {
        {"\"\\udc00\"", "lone leading surrogate in hex escape", 7},
        {"\"\\ud800\"", "unexpected end of hex escape", 8},
        {"\"\\ud800x\"", "unexpected end of hex escape", 8},
        {"\"\\ud800\\n\"", "unexpected end of hex escape", 9},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 13},
        {"\"\xff\"", "invalid unicode code point", 3},
        {"\"\xc3\"", "invalid unicode code point", 3},
        {"\"\xed\xa0\x80\"", "invalid unicode code point", 5},      // an encoded surrogate
        {"\"\xc0\xaf\"", "invalid unicode code point", 4},          // overlong
        {"\"\xf4\x90\x80\x80\"", "invalid unicode code point", 6},  // above U+10FFFF
        {"{\"\xff\":1}", "invalid unicode code point", 4},
        {"1e999", "number out of range", 5},
        {"[-1e400]", "number out of range", 7},
        {std::string(128, '['), "recursion limit exceeded", 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = parse(c.text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), (DecodeError{c.message, 1, c.column}));
        auto skipped = check(c.text);
        // The 128-bracket case is the one the skip still rejects: with no depth limit it reaches
        // the end of the input with lists open.
        if (c.text.front() == '[' && c.text.size() == 128) {
            // Skipping has no depth limit: it runs to the end of the text.
            EXPECT_EQ(skipped.error(), (DecodeError{"EOF while parsing a list", 1, 128}));
        } else {
            EXPECT_TRUE(skipped) << skipped.error().display();
        }
    }
}

// 127 open containers are accepted, whether arrays or objects. One more enclosing object makes
// 128, which is refused.
TEST(Grammar, NestingBudgetAllows127OpenContainers) {
    std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse(ok));
    std::string objects;
    for (int i = 0; i < 127; ++i) objects += "{\"a\":";
    objects += "1" + std::string(127, '}');
    EXPECT_TRUE(parse(objects));
    EXPECT_EQ(parse("{\"a\":" + objects + "}").error().message, "recursion limit exceeded");
}

// With 262144 opening brackets, check runs to the end of the text and reports the unclosed list at
// the last column, while parse stops at the 128th. The same brackets, balanced, pass check.
TEST(Grammar, SkippingAFullFrameOfBracketsDoesNotRecurse) {
    const std::string frame(262144, '[');
    EXPECT_EQ(check(frame).error(), (DecodeError{"EOF while parsing a list", 1, 262144}));
    EXPECT_EQ(parse(frame).error(), (DecodeError{"recursion limit exceeded", 1, 128}));
    std::string closed = frame + std::string(262144, ']');
    EXPECT_TRUE(check(closed));
}

// Space, tab, CR and LF are all accepted between tokens, but a form feed after the value and a
// comment before it are both rejected. A repeated key stays as a second member in its place, not
// merged.
TEST(Grammar, AcceptsStrictJsonWithAllWhitespaceKinds) {
    auto v = parse(" \t\r\n{ \"a\" : [ 1 , -2 , 3.5 , true , false , null , \"x\" ] , \"a\" : {} } \n");
    ASSERT_TRUE(v) << v.error().display();
    const Object& o = v->as_object();
    ASSERT_EQ(o.size(), 2u);  // the repeated key stays
    EXPECT_EQ(o[0].key, "a");
    EXPECT_EQ(o[1].value, Value(Object{}));
    EXPECT_EQ(o[0].value,
              Value(Array{Value(1), Value(-2), Value(3.5), Value(true), Value(false), Value(), Value("x")}));
    EXPECT_FALSE(parse("[1]\f"));  // form feed is no whitespace
    EXPECT_FALSE(parse("/*c*/1"));
}

TEST(Strings, EscapesAndPairsResolve) {
    auto v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00")");
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(v->as_string(), "a\"\\/\b\f\n\r\t\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    EXPECT_EQ(parse("\"caf\xc3\xa9\"")->as_string(), "caf\xc3\xa9");
}

// Integers with no fraction or exponent are unsigned up to 2^64-1, and negative ones stay integers
// down to INT64_MIN. Anything beyond, -0, and any number with '.' or an exponent are floating. For
// example 18446744073709551616 overflows by one and reads as the double 1.8446744073709552e19.
TEST(Numbers, FallIntoThreeClasses) {
    struct Case {
        std::string text;
        Kind kind;
    };
    const Case cases[] = {
        {"0", Kind::unsigned_integer},
        {"18446744073709551615", Kind::unsigned_integer},
        {"18446744073709551616", Kind::floating},
        {"-1", Kind::negative_integer},
        {"-9223372036854775808", Kind::negative_integer},
        {"-9223372036854775809", Kind::floating},
        {"-0", Kind::floating},
        {"1.0", Kind::floating},
        {"1e3", Kind::floating},
        {"1E-3", Kind::floating},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse(c.text);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->kind(), c.kind);
    }
    EXPECT_EQ(parse("18446744073709551615")->as_unsigned(), 18446744073709551615ull);
    EXPECT_EQ(parse("-9223372036854775808")->as_negative(), INT64_MIN);
    EXPECT_EQ(parse("18446744073709551616")->as_double(), 18446744073709551616.0);
    EXPECT_TRUE(std::signbit(parse("-0")->as_double()));
    EXPECT_EQ(parse("1e3")->as_double(), 1000.0);
    // Below the smallest double: zero, keeping the sign.
    EXPECT_EQ(parse("1e-400")->as_double(), 0.0);
    EXPECT_TRUE(std::signbit(parse("-1e-400")->as_double()));
    EXPECT_EQ(parse("5e-324")->as_double(), 5e-324);
    EXPECT_EQ(parse("0.1")->as_double(), 0.1);
}

}  // namespace
}  // namespace cw::json

namespace cw::json {
namespace {

// For k from 0 to 23 the special byte lands at each offset of a run of plain bytes. An escape and
// UTF-8 decode; a control byte fails at column k+2, counting the opening quote and itself; a quote
// that ends the string early leaves trailing characters at k+3; DEL is no control character and is
// kept.
TEST(Strings, SpecialBytesAreFoundAtEveryOffsetOfALongRun) {
    for (std::size_t k = 0; k < 24; ++k) {
        SCOPED_TRACE(k);
        const std::string run(k, 'a');
        EXPECT_EQ(parse("\"" + run + "\\n" + run + "\"")->as_string(), run + "\n" + run);
        EXPECT_EQ(parse("\"" + run + "\xc3\xa9" + run + "\"")->as_string(), run + "\xc3\xa9" + run);
        EXPECT_EQ(parse("\"" + run + "\x1f" + run + "\"").error().column, k + 2);
        EXPECT_EQ(parse("\"" + run + "\"" + run + "\"").error(),
                  (DecodeError{"trailing characters", 1, k + 3}));
        EXPECT_EQ(parse("\"" + run + "\x7f" + run + "\"")->as_string().size(), 2 * k + 1);
    }
}

// Text is tested as UTF-8 unless every byte copied from the input was ASCII: a bad byte is still found
// before, between and after escapes at every offset of the word-wise scan.
TEST(Strings, BadUtf8IsFoundAroundEscapesAtEveryOffset) {
    for (std::size_t k = 0; k < 20; ++k) {
        SCOPED_TRACE(k);
        const std::string run(k, 'a');
        const std::string bad[] = {
            "\"" + run + "\xff" + run + "\\n" + run + "\"",
            "\"" + run + "\\n" + run + "\xff" + run + "\"",
            "\"" + run + "\\u00e9" + run + "\xc3\"",
            "{\"" + run + "\\t\xed\xa0\x80\":1}",
        };
        // Each bad text puts an invalid byte before, between or after escapes, or an encoded
        // surrogate in a key just after an escape.
        for (const auto& text : bad) EXPECT_EQ(parse(text).error().message, "invalid unicode code point");
        EXPECT_EQ(parse("\"" + run + "\\u00e9\\ud83d\\ude00" + run + "\"")->as_string(),
                  run + "\xc3\xa9\xf0\x9f\x98\x80" + run);
        EXPECT_EQ(parse("\"" + run + "\xc3\xa9\\n" + run + "\"")->as_string(), run + "\xc3\xa9\n" + run);
    }
}

// The tree is gathered on a stack shared by every level: a document that fails half-way leaves nothing
// behind for the next one, and a container's items never mix with those of its neighbours.
TEST(Tree, ContainersKeepTheirOwnItemsAcrossFailuresAndSizes) {
    const std::string broken[] = {R"({"a":[1,{"b":[2,3,{"c":)", R"([[1,2],[3,{"x":[4,5,)",
                                  R"({"a":1,"b":[{"c":2}],"d":x})"};
    Value big;
    // 5000 small objects make one large array, which must come back equal after its text is parsed
    // again.
    for (int n = 0; n < 5000; ++n) big.push(Value(Object{{"n", Value(n)}, {"s", Value(std::to_string(n))}}));
    const std::string big_text = to_text(big);
    const Value nested(
        Array{Value(Object{{"a", Value(Array{Value(1), Value(Object{})})}, {"b", Value(Array{})}}),
              Value(Array{Value(Array{Value("x")}), Value(2)}), Value(Object{{"k", Value()}})});
    // Three rounds interleave failing texts with good ones, so items left on the shared stack by
    // an earlier failure would show up in a later tree.
    for (int round = 0; round < 3; ++round) {
        for (const auto& text : broken) EXPECT_FALSE(parse(text));
        EXPECT_EQ(*parse(to_text(nested)), nested);
        EXPECT_EQ(*parse(big_text), big);
        // An empty array inside an object must not pick up items left by earlier documents.
        EXPECT_EQ(parse(R"({"k":[]})")->as_object().size(), 1u);
    }
}

}  // namespace
}  // namespace cw::json
