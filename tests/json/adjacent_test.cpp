/*
 * Tests for decoding and encoding `Call`, a variant read from JSON as an adjacently tagged object:
 * a `method` tag names the alternative, and a `params` value holds its content. Each test feeds
 * JSON text to `decode`, either for a bare `Call` or for an `Envelope` that wraps one. It then
 * checks the alternative chosen, or the exact `DecodeError` message and column. The tests cover
 * both key orders, and they show that the method-first order skips unread values without checking
 * them. They also cover recursion limits, round trips through `encode` and `to_value`, and a
 * second request type whose columns are worked out by hand.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/sample_records.h"

namespace cw::json::sample {
namespace {

// Decodes the text as a bare `Call` with no envelope, so every failure message comes from the tag
// and content rules alone.
std::expected<Call, DecodeError> call(const std::string& text) {
    return decode<Call>(text);
}

// Every accepted form is listed here. Keys may come in either order, and unknown keys are skipped.
// A unit method may take a missing or null `params`. The tag may be an object such as
// `{"stop":null}`. The whole value may also be a two-element array of tag and content.
TEST(Adjacent, ReadsEveryShapeOfTheTaggedObject) {
    struct Case {
        std::string text;
        // Index of the expected alternative, in declaration order: 0 ping, 1 pair, 2 list_a, 3
        // list_b, 4 stop.
        std::size_t method;
        // Expected `limit` for the two Limit alternatives; empty for `[]`, `[null]`, `{}` and a
        // null limit.
        std::optional<std::uint64_t> limit;
    };
    const Case cases[] = {
        {R"({"method":"ping"})", 0, {}},
        {R"({"method":"ping","params":null})", 0, {}},
        {R"({"params":null,"method":"ping"})", 0, {}},
        {R"({"x":1,"method":"stop","y":[{}],"z":{"a":[]}})", 4, {}},
        {R"({"method":{"stop":null}})", 4, {}},
        {R"({"method":"list_a","params":{}})", 2, {}},
        {R"({"method":"list_b","params":[]})", 3, {}},
        {R"({"method":"list_b","params":[null]})", 3, {}},
        {R"({"method":"list_b","params":{"limit":null}})", 3, {}},
        {R"({"method":"list_b","x":0,"params":{"limit":5},"y":0})", 3, 5},
        {R"({"params":{"limit":5},"method":"list_b"})", 3, 5},
        {R"({"params":[6],"x":{},"method":"list_a"})", 2, 6},
        {R"(["list_a",[7]])", 2, 7},
        {R"( [ "ping" , null ] )", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = call(c.text);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->index(), c.method);
        // Indices 2 and 3 both hold a Limit, so both are checked against the same expected field.
        // The unit alternatives at 0 and 4 carry nothing to compare.
        if (auto* limit = std::get_if<2>(&*r)) {
            EXPECT_EQ(limit->limit, c.limit);
        }
        if (auto* limit = std::get_if<3>(&*r)) {
            EXPECT_EQ(limit->limit, c.limit);
        }
    }
}

// The exact message for each malformed input. Some faults differ by key order. Content that comes
// before the tag is checked before the tag is looked up, so bad text in it is reported ahead of an
// unknown variant. An array of two for a one-element `params` gives "trailing characters" when the
// method comes first, but "invalid length 2" when the params come first.
TEST(Adjacent, FaultsOfTheTagAndTheContent) {
    // The expected-variants list follows declaration order, not alphabetical order.
    const std::string methods = "expected one of `ping`, `pair`, `list_a`, `list_b`, `stop`";
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"{}", "missing field `method`"},
        {R"({"params":{}})", "missing field `method`"},
        {R"({"method":"pair"})", "missing field `params`"},
        {R"({"method":"ping","method":"ping"})", "duplicate field `method`"},
        {R"({"params":1,"params":2})", "duplicate field `params`"},
        {R"({"method":"ping","params":null,"params":{])", "duplicate field `params`"},
        {R"({"method":"Ping"})", "unknown variant `Ping`, " + methods},
        {"{\"params\":{\"x\":\"\xff\"},\"method\":\"Ping\"}", "invalid unicode code point"},
        {R"({"params":{},"method":"Ping"})", "unknown variant `Ping`, " + methods},
        {R"({"method":{"stop":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"method":5})", "expected value"},
        {R"({"method":{}})", "expected value"},
        {R"({"method":{"stop":null,"x":1}})", "expected value"},
        {"[]", "invalid length 0, expected adjacently tagged enum Call"},
        {R"(["ping"])", "invalid length 1, expected adjacently tagged enum Call"},
        {R"([5,null])", "invalid type: integer `5`, expected variant identifier"},
        {R"([{"ping":null},null])", "invalid type: map, expected variant identifier"},
        {R"(["ping",null,1])", "trailing characters"},
        {R"({"method":"list_a","params":[1,2]})", "trailing characters"},
        {R"({"method":"list_a","params":[1,]})", "trailing comma"},
        {R"({"params":[1,2],"method":"list_a"})", "invalid length 2, expected 1 element in sequence"},
        {R"({"method":"ping","params":{}})", "invalid type: map, expected unit variant Call::Ping"},
        {R"({"params":{},"method":"ping"})", "invalid type: map, expected unit variant Call::Ping"},
        {R"({"method":"stop","params":0})", "invalid type: integer `0`, expected unit variant Call::Stop"},
        {R"({"method":"pair","params":null})", "invalid type: null, expected struct Pair"},
        {R"({"params":null,"method":"pair"})", "invalid type: null, expected struct Pair"},
        {R"({"method":"list_a","params":{"limit":-1}})", "invalid value: integer `-1`, expected usize"},
        {R"("ping")", "invalid type: string \"ping\", expected adjacently tagged enum Call"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = call(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
    }
}

struct Placed {
    std::string text;
    std::string message;
    std::string placed_after;
};

void expect_placed(const Placed& c) {
    SCOPED_TRACE(c.text);
    auto r = decode<Envelope>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (DecodeError{c.message, 1, c.placed_after.size()}));
}

// Checks where failures are placed within an `Envelope`, by the order of `method` and `params` and
// by the shape given to a unit method.
TEST(Adjacent, PlacesFailuresOfEachOrder) {
    const Placed cases[] = {
        // Method first: the record places its own failures inside the content.
        {R"({"id":1,"call":{"method":"pair","params":{}}})", "missing field `second`",
         R"({"id":1,"call":{"method":"pair","params":{})"},
        {R"({"id":1,"call":{"method":"pair","params":{"second":5}}})",
         "invalid type: integer `5`, expected a string",
         R"({"id":1,"call":{"method":"pair","params":{"second":5)"},
        // Content first: placed after the method value, or after the closing brace that follows it.
        {R"({"id":1,"call":{"params":{},"method":"pair"}})", "missing field `second`",
         R"({"id":1,"call":{"params":{},"method":"pair"})"},
        {R"({"id":1,"call":{"params":{"second":5},"method":"pair"}})",
         "invalid type: integer `5`, expected a string",
         R"({"id":1,"call":{"params":{"second":5},"method":"pair"})"},
        {R"({"id":1,"call":{"params":{},"method":"pair" , "x":1}})", "missing field `second`",
         R"({"id":1,"call":{"params":{},"method":"pair" )"},
        // A unit method given an object or array: after the bracket, whitespace and a closing bracket.
        {R"({"id":0,"call":{"method":"ping","params":{ }}})",
         "invalid type: map, expected unit variant Call::Ping",
         R"({"id":0,"call":{"method":"ping","params":{ })"},
        {R"({"id":0,"call":{"method":"ping","params":[ 1]}})",
         "invalid type: sequence, expected unit variant Call::Ping",
         R"({"id":0,"call":{"method":"ping","params":[ )"},
        {R"({"id":0,"call":{"method":"ping","params":"x"}})",
         "invalid type: string \"x\", expected unit variant Call::Ping",
         R"({"id":0,"call":{"method":"ping","params":"x")"},
        {R"({"id":0,"call":{"method":"Ping"}})",
         "unknown variant `Ping`, expected one of `ping`, `pair`, "
         "`list_a`, `list_b`, `stop`",
         R"({"id":0,"call":{"method":"Ping")"},
        {R"({"id":0,"call":{"method":"pair"}})", "missing field `params`",
         R"({"id":0,"call":{"method":"pair"})"},
    };
    for (const auto& c : cases) expect_placed(c);
}

TEST(Adjacent, EnvelopeShapes) {
    // An `Envelope` also decodes from a two-element array of id then call.
    auto e = decode<Envelope>(R"([7,{"method":"ping"}])");
    ASSERT_TRUE(e) << e.error().display();
    EXPECT_EQ(e->id, 7u);
    struct Case {
        std::string text;
        std::string message;
    };
    // Failures at the envelope level. These include empty and whitespace-only input, arrays of the
    // wrong length, missing, duplicate or negative fields, and text after the closing brace.
    const Case cases[] = {
        {"", "EOF while parsing a value"},
        {" \n", "EOF while parsing a value"},
        {"null", "invalid type: null, expected struct Envelope"},
        {"[]", "invalid length 0, expected struct Envelope with 2 elements"},
        {"[7]", "invalid length 1, expected struct Envelope with 2 elements"},
        {R"([7,{"method":"ping"},1])", "trailing characters"},
        {"{}", "missing field `id`"},
        {R"({"call":{"method":"ping"}})", "missing field `id`"},
        {R"({"id":1})", "missing field `call`"},
        {R"({"call":{"method":"Nope"}})",
         "unknown variant `Nope`, expected one of `ping`, `pair`, `list_a`, "
         "`list_b`, `stop`"},
        {R"({"id":1,"call":{"method":"ping"},"call":{])", "duplicate field `call`"},
        {R"({"id":-1,"call":{"method":"ping"}})", "invalid value: integer `-1`, expected u64"},
        {R"({"id":1,"call":{"method":"ping"}} x)", "trailing characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = decode<Envelope>(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
    }
}

// Builds `depth` opening brackets followed by as many closing ones; depth 2 gives "[[]]".
std::string nested_arrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Three enclosing objects plus 124 arrays always decode. With 125 arrays, only the params-first
// order fails. There the content is read in before the tag is known, so depth counts. The error is
// placed just after the 125th opening bracket.
TEST(Adjacent, UnreadValuesNestFreelyOnlyOnTheTextPath) {
    // Envelope, call object and params object hold three levels; 124 more fit.
    auto method_first = [](const std::string& inner) {
        return R"({"id":1,"call":{"method":"list_a","params":{"x":)" + inner + "}}}";
    };
    auto params_first = [](const std::string& inner) {
        return R"({"id":1,"call":{"params":{"x":)" + inner + R"(},"method":"list_a"}})";
    };
    EXPECT_TRUE(decode<Envelope>(method_first(nested_arrays(124))));
    EXPECT_TRUE(decode<Envelope>(params_first(nested_arrays(124))));
    EXPECT_TRUE(decode<Envelope>(method_first(nested_arrays(125))));
    auto deep = decode<Envelope>(params_first(nested_arrays(125)));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
    EXPECT_EQ(deep.error().column, std::string(R"({"id":1,"call":{"params":{"x":)").size() + 125);
    // A whole frame of brackets under an unknown key: skipped without recursion, refused at the end.
    std::string frame = R"({"id":1,"x":)" + std::string(262144 - 12, '[');
    auto huge = decode<Envelope>(frame);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), (DecodeError{"EOF while parsing a list", 1, frame.size()}));
}

// Each of these four malformed values passes when the method comes first, because the unread key
// `x` is skipped. The same value fails when params come first, because there it is read before the
// tag.
TEST(Adjacent, SkippedContentIsNotCheckedOnTheTextPath) {
    // The loop variable is a `std::string` copy, so each case can be concatenated into the JSON
    // text.
    for (const std::string skipped : {"\"\xff\xfe\"", "\"\\udc00\"", "1e999", "[\"\xc3\"]"}) {
        SCOPED_TRACE(skipped);
        auto first =
            decode<Envelope>(R"({"id":1,"call":{"method":"list_a","params":{"x":)" + skipped + "}}}");
        EXPECT_TRUE(first) << first.error().display();
        auto second =
            decode<Envelope>(R"({"id":1,"call":{"params":{"x":)" + skipped + R"(},"method":"list_a"}})");
        EXPECT_FALSE(second);
    }
    // Kept text is checked on both paths.
    auto kept =
        decode<Envelope>("{\"id\":1,\"call\":{\"method\":\"pair\",\"params\":{\"second\":\"\xff\"}}}");
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message, "invalid unicode code point");
}

// Encoding always writes `method` before `params`. A unit alternative omits `params` altogether.
// An empty Limit becomes `{}`, because its empty `limit` is left out.
TEST(Adjacent, WritesMethodThenParams) {
    EXPECT_EQ(encode(Envelope{0, Call(std::in_place_index<0>)}), R"({"id":0,"call":{"method":"ping"}})");
    EXPECT_EQ(encode(Call(std::in_place_index<4>)), R"({"method":"stop"})");
    EXPECT_EQ(encode(Call(std::in_place_index<2>, Limit{})), R"({"method":"list_a","params":{}})");
    EXPECT_EQ(encode(Call(std::in_place_index<3>, Limit{9})), R"({"method":"list_b","params":{"limit":9}})");
    EXPECT_EQ(encode(Call(Pair{1, "s"})), R"({"method":"pair","params":{"first":1,"second":"s"}})");
    // Round-trips one value of each alternative through text and through the value tree. The text
    // path must give an equal variant; the value path is checked only by index.
    for (std::size_t i = 0; i < 5; ++i) {
        Call c = i == 0   ? Call(std::in_place_index<0>)
                 : i == 1 ? Call(Pair{2, "x"})
                 : i == 2 ? Call(std::in_place_index<2>, Limit{3})
                 : i == 3 ? Call(std::in_place_index<3>, Limit{})
                          : Call(std::in_place_index<4>);
        auto back = decode<Call>(encode(c));
        ASSERT_TRUE(back);
        // Both sides are cast to the base `std::variant`, so the comparison uses the standard
        // variant equality.
        EXPECT_EQ(static_cast<const Call::variant&>(*back), static_cast<const Call::variant&>(c));
        auto held = decode_value<Call>(to_value(c));
        ASSERT_TRUE(held);
        EXPECT_EQ(held->index(), i);
    }
}

}  // namespace
}  // namespace cw::json::sample

namespace cw::json::sample {
namespace {

// The shape of a request envelope, to check placements against fixed columns.
struct BucketText {
    // Accepts only text that starts with "bkt_", keeping the whole string with its prefix. Any
    // other text fails with the message the placement test expects.
    static std::expected<std::string, std::string> parse(std::string_view text) {
        if (!text.starts_with("bkt_")) return std::unexpected(std::string("expected prefix 'bkt'"));
        return std::string(text);
    }
    // Writes the stored text unchanged; `parse` keeps the prefix, so no prefix needs to be added
    // back.
    static std::string format(const std::string& text) { return text; }
};
struct SummaryParams {
    std::string bucket_id;
};
// A single-field record whose `bucket_id` goes through BucketText. A wrong prefix is then reported
// as a decode error at that field.
constexpr auto json_record(std::type_identity<SummaryParams>) {
    return json::record<SummaryParams>("SummaryParams",
                                       json::field<&SummaryParams::bucket_id>(
                                           "bucket_id", json::ParsedTextCodec<std::string, BucketText>{}));
}
// Alternative 0, `Ping`, is the unit method "health", named Health in messages such as "expected
// unit variant Request::Health". Alternative 1 is the record method "bucket_summary".
struct Request : std::variant<Ping, SummaryParams> {
    using variant::variant;
};
constexpr auto json_adjacent(std::type_identity<Request>) {
    return json::adjacent<Request>("Request", "method", "params", json::unit_method("health", "Health"),
                                   json::record_method("bucket_summary"));
}
struct RequestEnvelope {
    std::uint64_t correlation_id = 0;
    Request request;
};
constexpr auto json_record(std::type_identity<RequestEnvelope>) {
    return json::record<RequestEnvelope>("RequestEnvelope",
                                         json::field<&RequestEnvelope::correlation_id>("correlation_id"),
                                         json::field<&RequestEnvelope::request>("request"));
}

// Worked columns. Method first: the prefix up to the end of `"params":{}` is 31+9+16+1+9+2 = 68
// characters. Params first: `"params":{}`, a comma and `"method":"bucket_summary"` reach 68, and
// the closing brace of the request makes 69. The same counting gives 80 for the integer after
// `"bucket_id":` and 60 for health given `{}`.
TEST(Adjacent, WorkedPlacementExamples) {
    struct Case {
        std::string text;
        std::string message;
        std::uint64_t column;
    };
    const Case cases[] = {
        {R"({"correlation_id":1,"request":{"method":"bucket_summary","params":{}}})",
         "missing field `bucket_id`", 68},
        {R"({"correlation_id":1,"request":{"params":{},"method":"bucket_summary"}})",
         "missing field `bucket_id`", 69},
        {R"({"correlation_id":1,"request":{"method":"bucket_summary","params":{"bucket_id":5}}})",
         "invalid type: integer `5`, expected a string", 80},
        {R"({"correlation_id":1,"request":{"params":{"bucket_id":5},"method":"bucket_summary"}})",
         "invalid type: integer `5`, expected a string", 82},
        {R"({"correlation_id":1,"request":{"method":"bucket_summary","params":{"bucket_id":"job_1"}}})",
         "expected prefix 'bkt'", 87},
        {R"({"correlation_id":0,"request":{"method":"health","params":{}}})",
         "invalid type: map, expected unit variant Request::Health", 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = decode<RequestEnvelope>(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (DecodeError{c.message, 1, c.column}));
    }
    // A unit method with no `params` decodes, and it encodes back to the same text with no
    // `params` key.
    auto health = decode<RequestEnvelope>(R"({"correlation_id":0,"request":{"method":"health"}})");
    ASSERT_TRUE(health);
    EXPECT_EQ(encode(*health), R"({"correlation_id":0,"request":{"method":"health"}})");
}

}  // namespace
}  // namespace cw::json::sample
