/*
 * Tests the JSON writer: string quoting, compact output in insertion or key-byte order, number
 * spelling, and the object builder's set and push. Most cases also parse the text back to show
 * that writer and reader agree.
 */
#include <gtest/gtest.h>

#include <limits>

#include "json/reader.h"
#include "json/writer.h"

namespace cw::json {
namespace {

TEST(Writer, EscapesOnlyQuotesBackslashesAndControlBytes) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"\"\\", R"("\"\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f/\xc3\xa9\xe2\x80\xa8", "\"\x7f/\xc3\xa9\xe2\x80\xa8\""},
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_quoted(out, c.text);
        EXPECT_EQ(out, c.written);
        EXPECT_EQ(parse(out)->as_string(), c.text);
    }
}

// Runs of 0 to 19 plain bytes put the quote, NUL and backslash at every offset, so a writer that
// scans in blocks must still find each one.
TEST(Writer, EscapesAreFoundAtEveryOffsetOfALongRun) {
    for (std::size_t k = 0; k < 20; ++k) {
        SCOPED_TRACE(k);
        const std::string run(k, 'a');
        std::string out;
        append_quoted(out, run + "\"" + run + std::string(1, '\0') + run + "\xc3\xa9\\");
        EXPECT_EQ(out, "\"" + run + "\\\"" + run + "\\u0000" + run + "\xc3\xa9\\\\\"");
    }
}

TEST(Writer, CompactInInsertionOrderOrSortedByKeyBytes) {
    Value inner(Object{{"d", Value(1)}, {"c", Value(2)}});
    Value v(Object{{"b", Value(1)},
                   {"a", inner},
                   {"ab", Value(Array{Value(), Value(true), Value(-5), Value(2.5)})},
                   {"B", Value(4)},
                   {"\xc3\xa9", Value(5)},
                   {"a", Value(6)}});
    EXPECT_EQ(to_text(v), R"({"b":1,"a":{"d":1,"c":2},"ab":[null,true,-5,2.5],"B":4,"é":5,"a":6})");
    // Sorting compares key bytes, so "B" precedes "a" and the multibyte key comes last; both "a"
    // keys stay in their relative order, and nested objects are sorted too.
    EXPECT_EQ(to_text(v, {.sort_keys = true}),
              R"({"B":4,"a":{"c":2,"d":1},"a":6,"ab":[null,true,-5,2.5],"b":1,"é":5})");
}

TEST(Writer, NumbersAndHeldValuesReadBackEqual) {
    Value v(Array{Value(std::numeric_limits<std::uint64_t>::max()),
                  Value(std::numeric_limits<std::int64_t>::min()), Value(1e16), Value(-0.0), Value(1e-7),
                  Value(0.1), Value(std::numeric_limits<double>::infinity())});
    // Integers at the u64 and i64 limits stay exact, -0.0 keeps its sign, and infinity, which JSON
    // cannot spell, is written as null.
    EXPECT_EQ(to_text(v), "[18446744073709551615,-9223372036854775808,1e+16,-0.0,1e-7,0.1,null]");
    Value round(Array{Value(1e16), Value(-0.0), Value(1e300), Value(123.456)});
    EXPECT_EQ(*parse(to_text(round)), round);
}

TEST(Writer, ObjectBuilderReplacesAKeyInPlace) {
    Value v;
    // set replaces an existing key where it stands, while push adds a second "x"; find returns the
    // first one.
    v.set("x", Value(1)).set("y", Value(2)).set("x", Value(3));
    EXPECT_EQ(to_text(v), R"({"x":3,"y":2})");
    v.push("x", Value(4));
    EXPECT_EQ(to_text(v), R"({"x":3,"y":2,"x":4})");
    EXPECT_EQ(*v.find("x"), Value(3));
    EXPECT_EQ(Value(-0), Value(0u));  // integers keep their number class
}

}  // namespace
}  // namespace cw::json
