/*
 * Decodes the sample records from text and from parsed Values, then checks the values and error
 * texts that result, including the exact column of each text-path error. Helpers build a valid
 * minimal Sample with extra members and take expected columns from prefixes of the input, so each
 * case states where an error lands as the text up to that point. text_error and held_error run the
 * two decoding paths, and several tests show where their messages differ.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/sample_records.h"

namespace cw::json::sample {
namespace {

// The smallest text that decodes as Sample; most tests add members to it.
const std::string minimal = R"({"name":"a","version":1,"limit":2,"level":"low","enabled":true})";

/// The column just after the first occurrence of `marker` (all inputs here are one line).
std::uint64_t after(const std::string& text, const std::string& marker) {
    auto at = text.find(marker);
    EXPECT_NE(at, std::string::npos) << marker;
    return at + marker.size();
}

/// `minimal` with more members before its closing brace; `head` is the text up to those members.
std::string head(const std::string& members) {
    // Drops minimal's closing brace and appends a comma and the members. When x is the start of
    // the tested members, head(x).size() is the column just after x.
    return minimal.substr(0, minimal.size() - 1) + "," + members;
}
std::string with(const std::string& members) {
    return head(members) + "}";
}

template <class T>
DecodeError text_error(const std::string& text) {
    auto r = decode<T>(text);
    EXPECT_FALSE(r) << text;
    return r ? DecodeError{} : r.error();
}

template <class T>
std::string held_error(const std::string& text) {
    auto v = parse(text);
    EXPECT_TRUE(v) << text;
    auto r = decode_value<T>(*v);
    EXPECT_FALSE(r) << text;
    return r ? std::string() : r.error().display();
}

// Member order does not matter, and unknown members are skipped, even repeated ones and one
// holding a lone surrogate escape, which a skip never decodes. Text and held paths give the same
// Sample, and omitted fields take defaults: count 1, a zero Window, no note.
TEST(Record, MembersInAnyOrderAndUnknownKeysGiveTheSameValue) {
    auto a = decode<Sample>(minimal);
    ASSERT_TRUE(a) << a.error().display();
    auto b = decode<Sample>(
        R"({"x":{"deep":[1,{"y":null}]},"enabled":true,"x":1,"level":"low","limit":2,"version":1,"name":"a","z":"\ud800"})");
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_EQ(*a, *b);
    auto c = decode_value<Sample>(*parse(minimal));
    ASSERT_TRUE(c);
    EXPECT_EQ(*a, *c);
    EXPECT_EQ(a->count, 1u);
    EXPECT_EQ(a->window, (Window{0, 0}));
    EXPECT_FALSE(a->note);
}

// A missing field is known only at the end, so it is placed just after the closing brace, after
// any whitespace before it but not after it. A duplicate key is placed after the key and its
// whitespace, before the colon. A rejected value is placed where the record stands after it: past
// following whitespace and a closing brace, but before a comma. Inside a list the comma and
// whitespace after the element are consumed first.
TEST(Record, FailuresArePlacedByTheRecordAfterClosingUp) {
    struct Case {
        std::string text;
        std::string message;
        std::string placed_after;  // the text up to the point
    };
    const Case cases[] = {
        // Missing: after the record's closing brace (first missing field in declaration order).
        {R"({"name":"a"})", "missing field `version`", R"({"name":"a"})"},
        {R"({"name":"a" } )", "missing field `version`", R"({"name":"a" })"},
        {R"({"level":"low"})", "missing field `name`", R"({"level":"low"})"},
        // Duplicate: just after the repeated key (and whitespace), before its value is looked at.
        {R"({"name":"a","name" :{])", "duplicate field `name`", R"({"name":"a","name" )"},
        {R"({"note":null,"note":"x"})", "duplicate field `note`", R"({"note":null,"note")"},
        {R"({"note":null,"note")", "duplicate field `note`", R"({"note":null,"note")"},
        // A rejected parsed text: where the record stands after the value.
        {with(R"("owner":"bad","path":"p")"), "could not parse token 'bad': expected prefix 'tok'",
         head(R"("owner":"bad")")},
        {head(R"("owner":"bad" } )"), "could not parse token 'bad': expected prefix 'tok'",
         head(R"("owner":"bad" })")},
        // Inside a list, the list's close-up: the comma and the whitespace after it.
        {with(R"("tokens":["tok_1","bad", "tok_2"])"), "could not parse token 'bad': expected prefix 'tok'",
         head(R"("tokens":["tok_1","bad", )")},
        {with(R"("tokens":["bad" ] )"), "could not parse token 'bad': expected prefix 'tok'",
         head(R"("tokens":["bad" ])")},
        // A nested record places its own missing field.
        {with(R"("window":{"before":1},"x":0)"), "missing field `after`", head(R"("window":{"before":1})")},
        // A tagged body failure is placed by the record that holds the tagged value.
        {with(R"("target":{"kind":"one"} ,"x":0)"), "missing field `token`",
         head(R"("target":{"kind":"one"} )")},
        {with(R"("target":{"x":1},"y":0)"), "missing field `kind`", head(R"("target":{"x":1})")},
        {with(R"("target":["one"]})"), "invalid length 0, expected struct variant Target::One with 1 element",
         head(R"("target":["one"]})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        DecodeError e = text_error<Sample>(c.text);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.line, 1u);
        // Inputs are one line, so the expected column equals the byte length of the expected
        // prefix.
        EXPECT_EQ(e.column, c.placed_after.size());
    }
}

// A wrong kind is placed after the offending value, except a container where a scalar or sequence
// is wanted, which is placed before its opening bracket or brace. A number outside the field's
// range is an invalid value rather than an invalid type, as with 65536 for u16.
TEST(Record, WrongKindsArePlacedAtTheValue) {
    struct Case {
        std::string members;
        std::string message;
        std::string placed_after;
    };
    const Case cases[] = {
        {R"("note":5)", "invalid type: integer `5`, expected a string", R"("note":5)"},
        {R"("note": [1])", "invalid type: sequence, expected a string", R"("note": )"},
        {R"("window":"w")", "invalid type: string \"w\", expected struct Window", R"("window":"w")"},
        {R"("window":7.5e0)", "invalid type: floating point `7.5`, expected struct Window",
         R"("window":7.5e0)"},
        {R"("tags":{})", "invalid type: map, expected a sequence", R"("tags":)"},
        {R"("tags":null)", "invalid type: null, expected a sequence", R"("tags":null)"},
        {R"("tags":["a",1])", "invalid type: integer `1`, expected a string", R"("tags":["a",1)"},
        {R"("port":65536)", "invalid value: integer `65536`, expected u16", R"("port":65536)"},
        {R"("count":4294967296)", "invalid value: integer `4294967296`, expected u32",
         R"("count":4294967296)"},
        {R"("count":-1)", "invalid value: integer `-1`, expected u32", R"("count":-1)"},
        {R"("count":1.0)", "invalid type: floating point `1.0`, expected u32", R"("count":1.0)"},
        {R"("count":"7")", "invalid type: string \"7\", expected u32", R"("count":"7")"},
        {R"("count":true)", "invalid type: boolean `true`, expected u32", R"("count":true)"},
        {R"("code":-2147483649)", "invalid value: integer `-2147483649`, expected i32",
         R"("code":-2147483649)"},
        {R"("path":1)", "invalid type: integer `1`, expected path string", R"("path":1)"},
        {R"("ratio":"x")", "invalid type: string \"x\", expected f64", R"("ratio":"x")"},
        {R"("target":"everywhere")",
         "invalid type: string \"everywhere\", expected internally tagged enum Target",
         R"("target":"everywhere")"},
        {R"("target":{"kind":"none"})", "unknown variant `none`, expected one of `everywhere`, `one`, `many`",
         R"("target":{"kind":"none")"},
        {R"("target":{"kind":1})", "invalid type: integer `1`, expected variant identifier",
         R"("target":{"kind":1)"},
        {R"("target":{"kind":"one","kind":"many"})", "duplicate field `kind`",
         R"("target":{"kind":"one","kind")"},
        {R"("note":nul})", "expected ident", R"("note":nul})"},
        {"\"extra\":\"\xff\"", "invalid unicode code point", "\"extra\":\"\xff\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        DecodeError e = text_error<Sample>(with(c.members));
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.column, head(c.placed_after).size());
    }
}

// limit takes the full u64 range. 2^64 is read as floating and so is a type error, as are -0 and
// 1e3, while -1 is an integer out of range. Malformed numbers fail with the reader's own message.
TEST(Record, IntegerRangesAndClasses) {
    auto read_limit = [](const std::string& n) {
        return decode<Sample>(R"({"name":"a","version":1,"level":"low","enabled":true,"limit":)" + n + "}");
    };
    ASSERT_TRUE(read_limit("18446744073709551615"));
    EXPECT_EQ(read_limit("18446744073709551615")->limit, 18446744073709551615ull);
    EXPECT_EQ(read_limit("18446744073709551616").error().message,
              "invalid type: floating point `1.8446744073709552e+19`, expected usize");
    EXPECT_EQ(read_limit("-0").error().message, "invalid type: floating point `-0.0`, expected usize");
    EXPECT_EQ(read_limit("-1").error().message, "invalid value: integer `-1`, expected usize");
    EXPECT_EQ(read_limit("1e3").error().message, "invalid type: floating point `1000.0`, expected usize");
    EXPECT_EQ(read_limit("01").error().message, "invalid number");
    EXPECT_EQ(read_limit("1.}").error().message, "invalid number");
}

// Elements fill fields in declaration order, and the array may stop once no required field is
// left. When it stops too early, the length reported is the position of the first required field
// it lacks, placed after the closing bracket; for Pair, "[]" reports length 1.
TEST(Record, ArrayFormTakesFieldsInDeclarationOrder) {
    auto s = decode<Sample>(R"(["a",1,2,"low",true,null,8080])");
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->port, 8080);
    EXPECT_EQ(s->count, 1u);

    struct Case {
        std::string text;
        std::string message;
        std::uint64_t column;
    };
    const Case cases[] = {
        {R"(["a",1])", "invalid length 2, expected struct Sample with 18 elements", 7},
        {R"([ ])", "invalid length 0, expected struct Sample with 18 elements", 3},
        {R"(["a",null])", "invalid type: null, expected u32", 9},
        {R"(["a","x"])", "invalid type: string \"x\", expected u32", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_error<Sample>(c.text), (DecodeError{c.message, 1, c.column}));
    }
    // A defaulted first field does not make the array long enough: the position is the required field's.
    EXPECT_EQ(text_error<Pair>("[]"),
              (DecodeError{"invalid length 1, expected struct Pair with 2 elements", 1, 2}));
    EXPECT_EQ(decode<Pair>(R"([3,"x"])")->first, 3u);
    EXPECT_EQ(held_error<Pair>("[]"), "invalid length 1, expected struct Pair with 2 elements");
    EXPECT_EQ(text_error<Window>("[1]"),
              (DecodeError{"invalid length 1, expected struct Window with 2 elements", 1, 3}));
}

// Past the last field the text path wants the closing bracket, so a third element is trailing
// characters and a lone comma is a trailing comma. The held path sees the whole array and reports
// its length instead.
TEST(Record, SurplusElementsDifferBetweenThePaths) {
    EXPECT_EQ(text_error<Window>("[1,2,3]"), (DecodeError{"trailing characters", 1, 6}));
    EXPECT_EQ(text_error<Window>("[1,2 , ]"), (DecodeError{"trailing comma", 1, 8}));
    EXPECT_EQ(text_error<Window>("[1,2 x"), (DecodeError{"trailing characters", 1, 6}));
    EXPECT_EQ(text_error<Window>("[1,2"), (DecodeError{"EOF while parsing a list", 1, 4}));
    EXPECT_EQ(held_error<Window>("[1,2,3]"), "invalid length 3, expected 2 elements in sequence");
    EXPECT_EQ(held_error<Limit>("[1,2]"), "invalid length 2, expected 1 element in sequence");
    EXPECT_TRUE(decode<Limit>("[]"));
    EXPECT_TRUE(decode<Limit>("[null]"));
}

// null counts as absent only for optional fields; a defaulted or required field refuses it with a
// type error on both paths. The held path reports missing and duplicate fields in the same words
// as the text path.
TEST(Record, AbsenceWords) {
    auto s = decode<Sample>(with(R"("note":null,"port":null,"channel":null,"target":null,"owner":null)"));
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_FALSE(s->note);
    EXPECT_FALSE(s->target);
    // A defaulted, not optional field refuses null.
    EXPECT_EQ(text_error<Sample>(with(R"("window":null)")).message,
              "invalid type: null, expected struct Window");
    // A required field refuses null.
    EXPECT_EQ(text_error<Sample>(R"({"name":null})").message, "invalid type: null, expected a string");
    EXPECT_EQ(held_error<Sample>(R"({"name":null})"), "invalid type: null, expected a string");
    EXPECT_EQ(held_error<Sample>(R"({"name":"a"})"), "missing field `version`");
    EXPECT_EQ(held_error<Sample>(R"({"name":"a","name":"b"})"), "duplicate field `name`");
    EXPECT_EQ(held_error<Sample>("true"), "invalid type: boolean `true`, expected struct Sample");
}

// An enumeration is a word string or an object whose one key is the word with a null body. On the
// text path a value of neither shape fails with the reader's "expected value", while a held value
// gets a typed message. The held path also accepts an empty object as the body, where the text
// path wants unit.
TEST(Enumeration, WordOrOneKeyObject) {
    auto level = [](const std::string& v) {
        return decode<Sample>(R"({"name":"a","version":1,"limit":2,"enabled":true,"level":)" + v + "}");
    };
    EXPECT_EQ(level(R"({"high":null})")->level, Level::high);
    EXPECT_EQ(level(R"({ "high" : null })")->level, Level::high);
    EXPECT_EQ(level(R"("critical")")->level, Level::critical);
    const std::string seven = "expected one of `trace`, `debug`, `info`, `low`, `medium`, `high`, `critical`";
    EXPECT_EQ(level(R"("HIGH")").error().message, "unknown variant `HIGH`, " + seven);
    EXPECT_EQ(level(R"({"HIGH":null})").error().message, "unknown variant `HIGH`, " + seven);

    struct Case {
        std::string value;
        std::string text_path;
        std::string held_path;  // empty: accepted
    };
    const Case cases[] = {
        {"3", "expected value", "invalid type: integer `3`, expected string or map"},
        {"true", "expected value", "invalid type: boolean `true`, expected string or map"},
        {"[\"high\"]", "expected value", "invalid type: sequence, expected string or map"},
        {"null", "expected value", "invalid type: null, expected string or map"},
        {"{}", "expected value", "invalid value: map, expected map with a single key"},
        {R"({"high":null,"low":null})", "expected value",
         "invalid value: map, expected map with a single key"},
        {R"({"high":{}})", "invalid type: map, expected unit", ""},
        {R"({"high":1})", "invalid type: integer `1`, expected unit",
         "invalid type: integer `1`, expected unit"},
        {R"({"high":"x"})", "invalid type: string \"x\", expected unit",
         "invalid type: string \"x\", expected unit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(level(c.value).error().message, c.text_path);
        auto held = decode_value<Level>(*parse(c.value));
        if (c.held_path.empty())
            EXPECT_TRUE(held);
        else
            EXPECT_EQ(held.error().message, c.held_path);
    }
    // A numeric key here gets the enumeration's own message rather than the grammar's "key must be
    // a string".
    EXPECT_EQ(level("{5:null}").error().message, "invalid type: integer `5`, expected variant identifier");
    // The unknown word is placed just after it.
    const std::string text = R"({"level":"HIGH","name":"a"})";
    EXPECT_EQ(text_error<Sample>(text).column, after(text, R"("HIGH")"));
}

// Channel turns an unknown word, as a string or as a one-key object and on both paths, into
// Channel::other instead of failing.
TEST(Enumeration, FallbackWordNeverFails) {
    auto channel = [](const std::string& v) { return decode<Sample>(with(R"("channel":)" + v))->channel; };
    EXPECT_EQ(channel(R"("err")"), Channel::err);
    EXPECT_EQ(channel(R"("stdin")"), Channel::other);
    EXPECT_EQ(channel(R"({"stdin":null})"), Channel::other);
    EXPECT_EQ(decode_value<Channel>(Value("Out")), Channel::other);
}

// Target reads as an object with a kind tag or as an array of the tag followed by the body's
// fields. Members the chosen variant does not know, such as token beside everywhere, are ignored.
TEST(Tagged, ObjectAndArrayFormsOnBothPaths) {
    struct Case {
        std::string text;
        Target value;
    };
    const Case cases[] = {
        {R"({"kind":"everywhere","token":5})", Everywhere{}},
        {R"({"token":"tok_3","kind":"one"})", OneToken{Token{3}}},
        {R"({"kind":"many","tokens":["tok_1","tok_1"]})", Tokens{{Token{1}, Token{1}}}},
        {R"(["one","tok_4"])", OneToken{Token{4}}},
        {R"(["everywhere"])", Everywhere{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto text = decode<Target>(c.text);
        ASSERT_TRUE(text) << text.error().display();
        EXPECT_EQ(*text, c.value);
        auto held = decode_value<Target>(*parse(c.text));
        ASSERT_TRUE(held) << held.error().display();
        EXPECT_EQ(*held, c.value);
    }
    struct Fault {
        std::string text;
        std::string message;
    };
    // A surplus in the array form is counted without the tag, so ["everywhere",1,2] has length 2.
    // A duplicate body field is reported even when its later value is valid, but a bad first token
    // fails before the duplicate is reached.
    const Fault faults[] = {
        {R"({"token":"tok_1"})", "missing field `kind`"},
        {"[]", "missing field `kind`"},
        {R"({"kind":"one"})", "missing field `token`"},
        {R"({"kind":"one","token":"tok_1","token":"x"})", "duplicate field `token`"},
        {R"({"kind":"one","token":"x","token":"tok_1"})", "could not parse token 'x': expected prefix 'tok'"},
        {R"({"kind":"many","tokens":"tok_1"})", "invalid type: string \"tok_1\", expected a sequence"},
        {R"(["everywhere",1,2])", "invalid length 2, expected 0 elements in sequence"},
        {R"(["one","tok_1",2])", "invalid length 2, expected 1 element in sequence"},
        {R"(["many"])", "invalid length 0, expected struct variant Target::Many with 1 element"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.text);
        EXPECT_EQ(decode<Target>(f.text).error().message, f.message);
        EXPECT_EQ(held_error<Target>(f.text), f.message);
    }
    // Only a held value may name the variant by its index.
    EXPECT_EQ(decode_value<Target>(*parse(R"({"kind":1,"token":"tok_2"})")), Target(OneToken{Token{2}}));
    EXPECT_EQ(held_error<Target>(R"({"kind":3})"),
              "invalid value: integer `3`, expected variant index 0 <= i < 3");
    EXPECT_EQ(held_error<Target>(R"({"kind":-1})"),
              "invalid type: integer `-1`, expected variant identifier");
    EXPECT_EQ(decode<Target>(R"({"kind":1})").error().message,
              "invalid type: integer `1`, expected variant identifier");
    // Members beside the tag are held, so their content is checked even though no variant reads them.
    EXPECT_EQ(decode<Target>("{\"kind\":\"everywhere\",\"x\":\"\xff\"}").error().message,
              "invalid unicode code point");
}

// encode writes members in declaration order and escapes strings. The empty note is left out while
// the empty port is written as null, a held object keeps its member order, and the result decodes
// back to the same Sample. sort_keys orders a record's keys, and a Limit with nothing set writes
// as an empty object.
TEST(Writer, RecordsFollowTheirTable) {
    Sample s;
    s.name = "n\"\n";
    s.version = 4294967295u;
    s.limit = 18446744073709551615ull;
    s.level = Level::critical;
    s.channel = Channel::err;
    s.tags = {"a", "b"};
    s.count = 3;
    s.target = Target(Tokens{{Token{1}, Token{2}}});
    s.owner = Token{9};
    s.ratio = 0.5;
    s.code = -3;
    s.extra = Value(Object{Member{"z", Value(1)}, Member{"a", Value()}});
    EXPECT_EQ(
        encode(s),
        R"({"name":"n\"\n","version":4294967295,"limit":18446744073709551615,"level":"critical",)"
        R"("enabled":false,"port":null,"channel":"err","tags":["a","b"],"window":{"before":0,"after":0},)"
        R"("count":3,"target":{"kind":"many","tokens":["tok_1","tok_2"]},"tokens":[],"owner":"tok_9",)"
        R"("path":"","ratio":0.5,"code":-3,"extra":{"z":1,"a":null}})");
    auto back = decode<Sample>(encode(s));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, s);
    EXPECT_EQ(encode(Target(Everywhere{})), R"({"kind":"everywhere"})");
    EXPECT_EQ(encode(Window{1, 2}, {.sort_keys = true}), R"({"after":2,"before":1})");
    EXPECT_EQ(encode(Target(OneToken{Token{1}}), {.sort_keys = true}), R"({"kind":"one","token":"tok_1"})");
    EXPECT_EQ(encode(Limit{}), "{}");
}

}  // namespace
}  // namespace cw::json::sample
