// The kit's positional pair, text map, variant held in a member, counted skipping, repaired text and
// values without text.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "json/record.h"
#include "json/sample_records.h"

namespace cw::json {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A vector of pairs reads as an array of two-element arrays. Text decoding and decoding a parsed
// Value agree except on a third element: the text path reports it as trailing characters, while
// the held path measures the whole inner array and reports its length. A map where a pair is
// wanted is placed at column 1, before its brace is consumed.
TEST(PairForm, TwoElementArrayOnBothPaths) {
    struct Case {
        std::string text;
        std::string text_error;      // empty: accepted
        std::string buffered_error;  // empty: as on the text path
    };
    const Case cases[] = {
        {R"([["a","1"],["b","2"]])", "", ""},
        {R"([[]])", "invalid length 0, expected a tuple of size 2 at line 1 column 3",
         "invalid length 0, expected a tuple of size 2"},
        {R"([["a"]])", "invalid length 1, expected a tuple of size 2 at line 1 column 6",
         "invalid length 1, expected a tuple of size 2"},
        {R"([["a","1","x"]])", "trailing characters at line 1 column 11",
         "invalid length 3, expected 2 elements in sequence"},
        {R"([["a",1]])", "invalid type: integer `1`, expected a string at line 1 column 7",
         "invalid type: integer `1`, expected a string"},
        {R"([{"a":"1"}])", "invalid type: map, expected a tuple of size 2 at line 1 column 1",
         "invalid type: map, expected a tuple of size 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto text = decode<Pairs>(c.text);
        auto held = decode_value<Pairs>(*parse(c.text));
        EXPECT_EQ(text ? "" : text.error().display(), c.text_error);
        EXPECT_EQ(held ? "" : held.error().display(),
                  c.buffered_error.empty() ? c.text_error : c.buffered_error);
    }
    EXPECT_EQ(encode(Pairs{{"a", "1"}, {"b", "2"}}), R"([["a","1"],["b","2"]])");
}

// A repeated key lets the later value overwrite the earlier one on both paths, and writing follows
// the map's sorted order. A non-object is rejected at column 0, before any byte is consumed.
TEST(MapForm, SortedOnWritingLaterValueWinsOnReading) {
    using Map = std::map<std::string, std::string>;
    const std::string text = R"({"b":"1","a":"2","b":"3"})";
    EXPECT_EQ(decode<Map>(text).value(), (Map{{"a", "2"}, {"b", "3"}}));
    EXPECT_EQ(decode_value<Map>(*parse(text)).value(), (Map{{"a", "2"}, {"b", "3"}}));
    EXPECT_EQ(encode(Map{{"b", "1"}, {"a", "2"}}), R"({"a":"2","b":"1"})");
    EXPECT_EQ(decode<Map>(R"({"a":1})").error().display(),
              "invalid type: integer `1`, expected a string at line 1 column 6");
    EXPECT_EQ(decode<Map>("[]").error().display(),
              "invalid type: sequence, expected a map at line 1 column 0");
}

// A record that keeps its variant in a member reads and writes like one derived from the variant.
struct Holder {
    std::variant<sample::Everywhere, sample::OneToken, sample::Tokens> target;
    friend bool operator==(const Holder&, const Holder&) = default;
};
// Tags Holder's variant member with the type name Target and the tag key kind, pairing each wire
// word with a variant name in the variant's index order.
constexpr auto json_tagged(std::type_identity<Holder>) {
    return tagged<&Holder::target>("Target", "kind", VariantName{"everywhere", "Everywhere"},
                                   VariantName{"one", "One"}, VariantName{"many", "Many"});
}

// Each text, good or bad, must give the same outcome, error and written text through Holder as
// through sample::Target; the last two texts lack a body field or carry a non-string tag.
TEST(TaggedMember, SameFormAsTheDerivedVariant) {
    for (const std::string text : {R"({"kind":"everywhere"})", R"({"token":"tok_5","kind":"one"})",
                                   R"(["many",["tok_1","tok_2"]])", R"({"kind":"one"})", R"({"kind":2})"}) {
        SCOPED_TRACE(text);
        auto held = decode<Holder>(text);
        auto derived = decode<sample::Target>(text);
        ASSERT_EQ(held.has_value(), derived.has_value());
        if (!held) {
            EXPECT_EQ(held.error(), derived.error());
            continue;
        }
        EXPECT_EQ(held->target.index(), derived->index());
        EXPECT_EQ(encode(*held), encode(*derived));
    }
}

// With skipped_values_spend_budget set, an unknown member's nested arrays count against the depth
// limit. The record takes one level, so 126 inner brackets pass, and the 127th fails at its own
// column: the prefix before the first bracket, nested(0).size() - 1, plus 127.
TEST(CountedSkip, UnknownValuesSpendTheBudgetWhenAsked) {
    const auto nested = [](std::size_t depth) {
        return R"({"name":"n","version":1,"limit":1,"level":"low","enabled":true,"x":)" +
               std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    const ReadOptions counted{.skipped_values_spend_budget = true};
    EXPECT_TRUE(decode<sample::Sample>(nested(126), counted));
    auto deep = decode<sample::Sample>(nested(127), counted);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
    EXPECT_EQ(deep.error().column, nested(0).size() - 1 + 127);
    EXPECT_TRUE(decode<sample::Sample>(nested(5000)));  // by default skipping has no depth limit
}

// Repair callback used below: keeps ASCII bytes and turns every other byte into '?'.
void replace_by_question_marks(std::string& out, std::string_view bytes) {
    for (char c : bytes) out.push_back(static_cast<unsigned char>(c) < 0x80 ? c : '?');
}

// Only keys and strings that are not valid UTF-8 reach the repair: "café" passes untouched, while
// the truncated "a\xc3" becomes "a?". In the last string the quote, line feed and tab are still
// escaped around the replaced byte. The text given to the Writer's constructor starts the output.
TEST(WriterRepair, OnlyTextThatIsNotUtf8GoesThroughTheRepair) {
    WriteOptions options;
    options.repair_text = &replace_by_question_marks;
    Writer w(options, "head");
    w.begin_object();
    w.key("k\xff");
    w.string("caf\xc3\xa9");
    w.key("v");
    w.string("a\xc3");
    w.key("e");
    w.string("\"\n\xff\t");
    w.end_object();
    EXPECT_EQ(w.take(), "head{\"k?\":\"caf\xc3\xa9\",\"v\":\"a?\",\"e\":\"\\\"\\n?\\t\"}");
}

// A parsed text whose formatter can fail marks the writer failed instead of writing a wrong text.
struct Stamp {
    int value = 0;
};
// Text codec whose format refuses negative stamps, so a failure can be produced on demand; parse
// always succeeds.
struct StampText {
    static std::expected<Stamp, std::string> parse(std::string_view) { return Stamp{}; }
    static std::expected<std::string, std::string> format(const Stamp& stamp) {
        if (stamp.value < 0) return std::unexpected(std::string("no text for a negative stamp"));
        return std::to_string(stamp.value);
    }
};

// A formatter error is kept as the writer's error() message. A successful write produces the
// quoted text and leaves error() empty.
TEST(ParsedText, FormatterFailureMarksTheWriter) {
    using Codec = ParsedTextCodec<Stamp, StampText>;
    Writer ok;
    Codec::write(ok, Stamp{4});
    EXPECT_EQ(ok.text(), "\"4\"");
    EXPECT_FALSE(ok.error());
    Writer bad;
    Codec::write(bad, Stamp{-1});
    EXPECT_EQ(bad.error(), "no text for a negative stamp");
}

}  // namespace
}  // namespace cw::json
