/*
 * Tests the JSON form of signal events and nearby values. event_to_json writes keys in a fixed
 * order and leaves out absent or default fields. event_from_json reads that text back, skips
 * unknown keys and turns unknown stream and source-type words into Other. It rejects severities in
 * the wrong case and ids with the wrong prefix. Timestamp text is checked in both directions,
 * BucketConfig in its object and array forms, and capture maps for order, duplicate keys and
 * linear reading time on large inputs.
 */
#include "core/event_json.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "core/rule_json.h"
#include "json/linear_growth.h"

namespace cw::core {
namespace {

// Every id in the fixtures is built from these same bytes, so each prefixed id in the expected
// text carries the same body, kId.
const UuidBytes kBytes = {0x01, 0x93, 0x6b, 0x2a, 0x10, 0x00, 0x70, 0x00, 0x80, 0x00, 0, 0, 0, 0, 0, 0x01};

// Builds an event holding only the fields that are written every time. count and suppressed keep
// their defaults, which the writer leaves out and the reader restores.
SignalEvent minimal_event() {
    SignalEvent event;
    event.event_id = EventId(kBytes);
    event.bucket_id = BucketId(kBytes);
    event.seq = 7;
    event.timestamp = Timestamp::from_civil(2026, 3, 1, 12, 30, 5);
    event.severity = Severity::Low;
    event.kind = "build_error";
    event.summary = "main.c:3: error";
    event.source = EventSource{ProbeId(kBytes), SourceType::Process, Stream::Stderr, std::nullopt};
    return event;
}

// Expected body after each id's prefix and underscore: 32 lowercase hex digits.
const std::string kId = "01936b2a100070008000000000000001";
// Expected writer output for minimal_event, with no whitespace. Later tests splice into this text,
// so their replace offsets and lengths depend on the exact quoted words here.
const std::string kMinimalEvent =
    R"({"event_id":"evt_)" + kId + R"(","bucket_id":"bkt_)" + kId +
    R"(","seq":7,"timestamp":"2026-03-01T12:30:05Z","severity":"low","kind":"build_error",)"
    R"("summary":"main.c:3: error","source":{"probe_id":"prb_)" +
    kId + R"(","source_type":"process","stream":"stderr"}})";

// The eight keys are event_id, bucket_id, seq, timestamp, severity, kind, summary and source,
// written in that order.
TEST(EventJson, MinimalEventHasEightKeysInOrder) {
    EXPECT_EQ(event_to_json(minimal_event()).value(), kMinimalEvent);
}

// Optional keys take fixed slots rather than going to the end: tags and count follow source, while
// rule sits between summary and source.
TEST(EventJson, OptionalKeysTakeTheirPlaces) {
    SignalEvent event = minimal_event();
    event.count = 2;
    event.tags = std::vector<std::string>{"gcc"};
    std::string text = event_to_json(event).value();
    EXPECT_NE(text.find(R"("stream":"stderr"},"tags":["gcc"],"count":2})"), std::string::npos) << text;

    event = minimal_event();
    event.rule = RuleRef{RuleId::derive("a"), 3};
    event.source.job_id = JobId(kBytes);
    // Captures keep insertion order rather than being sorted, so zeta is written before alpha.
    event.captures = CaptureMap{{"zeta", "1"}, {"alpha", "2"}};
    event.pointer =
        SourcePointer{FrameId(kBytes), std::nullopt, std::nullopt, std::nullopt, std::nullopt, true};
    event.pointer_unavailable_reason = "why";
    // Fractions are written with trailing zeros dropped: 120'000'000 ns becomes .12, while 1 ns
    // needs all nine digits, .000000001.
    event.first_seen = Timestamp::from_civil(2026, 3, 1, 12, 30, 5, 120'000'000);
    event.last_seen = Timestamp::from_civil(2026, 3, 1, 12, 30, 6, 1);
    event.suppressed = true;
    text = event_to_json(event).value();
    const std::string tail =
        R"("summary":"main.c:3: error","rule":{"id":"rul_abe2ac52a92b5d1897596d0ddb650bfe","version":3},)"
        R"("source":{"probe_id":"prb_)" +
        kId + R"(","source_type":"process","stream":"stderr","job_id":"job_)" + kId +
        R"("},"captures":{"zeta":"1","alpha":"2"},"pointer":{"frame_id":"frm_)" + kId +
        R"(","context_available":true},"pointer_unavailable_reason":"why",)"
        R"("first_seen":"2026-03-01T12:30:05.12Z","last_seen":"2026-03-01T12:30:06.000000001Z","suppressed":true})";
    EXPECT_TRUE(text.ends_with(tail)) << text;

    // Only the pointer fields that hold a value are written; the empty fourth field does not
    // appear in the text.
    event.pointer = SourcePointer{FrameId(kBytes), 12, 4096, std::nullopt, Stream::File, false};
    text = event_to_json(event).value();
    EXPECT_NE(text.find(R"("pointer":{"frame_id":"frm_)" + kId +
                        R"(","line":12,"byte_start":4096,"stream":"file","context_available":false})"),
              std::string::npos)
        << text;
    // Everything written reads back equal.
    EXPECT_EQ(event_from_json(text).value(), event);
}

TEST(EventJson, ReaderDefaultsAndIgnoresUnknownKeys) {
    std::string text = kMinimalEvent;
    // Inserted right after the opening brace: an unknown key with nested content is skipped whole,
    // and an explicit null pointer reads as absent.
    text.insert(1, R"("future":{"deep":[1,2,{"x":null}]},"pointer":null,)");
    auto event = event_from_json(text).value();
    EXPECT_EQ(event.count, 1u);
    EXPECT_FALSE(event.suppressed);
    EXPECT_FALSE(event.pointer.has_value());
    EXPECT_EQ(event, minimal_event());

    // Lenient words for stream and source type, strict ones for severity.
    std::string odd = kMinimalEvent;
    // The replace lengths match the quoted words: "stderr" with its quotes is 8 characters,
    // "process" is 9, and "low" and "bkt_ below are 5 each.
    odd.replace(odd.find("\"stderr\""), 8, "\"pty\"");
    odd.replace(odd.find("\"process\""), 9, "\"robot\"");
    event = event_from_json(odd).value();
    EXPECT_EQ(event.source.stream, Stream::Other);
    EXPECT_EQ(event.source.source_type, SourceType::Other);

    std::string loud = kMinimalEvent;
    loud.replace(loud.find("\"low\""), 5, "\"Low\"");
    EXPECT_EQ(event_from_json(loud).error().message,
              "unknown variant `Low`, expected one of `trace`, `debug`, `info`, `low`, `medium`, `high`, "
              "`critical`");

    std::string bad_id = kMinimalEvent;
    // Swapping the bucket id's prefix to evt_ gives a well-formed id of the wrong kind; the reader
    // names the prefix it expected and the one it found.
    bad_id.replace(bad_id.find("\"bkt_"), 5, "\"evt_");
    EXPECT_EQ(event_from_json(bad_id).error().message,
              "could not parse identifier 'evt_" + kId + "': expected prefix 'bkt' got 'evt'");
}

// Only years 0 through 9999 fit RFC 3339's four-digit year. Writing the event fails when any of
// its timestamps falls outside that range, whether the timestamp is required or optional.
TEST(EventJson, TimestampsOutsideRfc3339CannotBeWritten) {
    SignalEvent event = minimal_event();
    event.last_seen = Timestamp::from_civil(10000, 1, 1);
    EXPECT_FALSE(event_to_json(event).has_value());
    event.last_seen.reset();
    event.timestamp = Timestamp::from_civil(-1, 12, 31);
    EXPECT_FALSE(event_to_json(event).has_value());
    event.timestamp = Timestamp::from_civil(0, 1, 1);
    EXPECT_EQ(event.timestamp.to_rfc3339().value(), "0000-01-01T00:00:00Z");
    EXPECT_EQ(Timestamp::from_civil(9999, 12, 31, 23, 59, 59, 999'999'999).to_rfc3339().value(),
              "9999-12-31T23:59:59.999999999Z");
}

// Lowercase t and z are accepted. Offsets are subtracted to reach UTC, so 14:30 at +02:00 is
// 12:30Z and 00:00 at -01:30 is 01:30Z. Fraction digits past the ninth are dropped.
TEST(TimestampText, ParsesOffsetsAndFractions) {
    const std::pair<std::string_view, Timestamp> cases[] = {
        {"2026-03-01T12:30:05Z", Timestamp::from_civil(2026, 3, 1, 12, 30, 5)},
        {"2026-03-01t12:30:05.5z", Timestamp::from_civil(2026, 3, 1, 12, 30, 5, 500'000'000)},
        {"2026-03-01T14:30:05+02:00", Timestamp::from_civil(2026, 3, 1, 12, 30, 5)},
        {"2026-03-01T00:00:00.123456789123-01:30", Timestamp::from_civil(2026, 3, 1, 1, 30, 0, 123'456'789)},
        {"1969-12-31T23:59:59.5Z", Timestamp::from_unix(-1, 500'000'000)},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Timestamp::parse_rfc3339(text).value(), expected) << text;
    // Rejected inputs: an impossible date, a missing offset, a space in place of T with no
    // seconds, an empty fraction, and text after the offset.
    for (std::string_view bad : {"2026-02-30T00:00:00Z", "2026-03-01T12:30:05", "2026-03-01 12:30", "x",
                                 "2026-03-01T12:30:05.Z", "2026-03-01T12:30:05Zjunk"}) {
        EXPECT_FALSE(Timestamp::parse_rfc3339(bad).has_value()) << bad;
    }
}

// The array form lists max_events and then ttl; the object form accepts keys in either order. The
// missing-field error points at column 17, the closing brace of the 17-character input.
TEST(BucketConfigJson, ObjectAndArrayForms) {
    EXPECT_EQ(json::decode<BucketConfig>(R"({"ttl":60,"max_events":10})").value(), (BucketConfig{10, 60}));
    EXPECT_EQ(json::decode<BucketConfig>("[10, 60]").value(), (BucketConfig{10, 60}));
    EXPECT_EQ(json::decode<BucketConfig>(R"({"max_events":10})").error().display(),
              "missing field `ttl` at line 1 column 17");
    EXPECT_EQ(json::encode(BucketConfig{5, 7}), R"({"max_events":5,"ttl":7})");
}

// A peer can send one object with tens of thousands of captures; reading it must stay linear. Every
// key comes twice: the later value wins at the first position.
TEST(CaptureMapJson, LongObjectsKeepOrderAndReadInLinearTime) {
    // Builds the object with keys counting down from k<keys> to k1, first all with value 0 and
    // then all again with 1. The same object goes both into an event's captures and into a rule
    // example's expected captures.
    const auto texts = [](int keys) {
        std::string object = "{";
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < keys; ++i) {
                if (object.size() > 1) object += ',';
                object += fmt::format(R"("k{}":"{}")", keys - i, round);
            }
        }
        object += '}';
        return std::pair{
            kMinimalEvent.substr(0, kMinimalEvent.size() - 1) + R"(,"captures":)" + object + "}",
            R"({"id":"a","version":1,"kind":"keyword","severity":"low","event_kind":"x","summary_template":"s",)"
            R"("examples":[{"input":"x","expect":{"captures":)" +
                object + "}}]}"};
    };
    // All texts are built before timing so the measured callback only parses; text_of.at throws
    // for any size not built here.
    std::map<std::size_t, std::pair<std::string, std::string>> text_of;
    for (std::size_t keys : {12'500, 50'000}) text_of[keys] = texts(static_cast<int>(keys));

    // The two sizes differ fourfold, so linear reading gives a ratio near 4 and quadratic reading
    // near 16; the limit of 9 separates the two.
    const double ratio = testing::growth_ratio(12'500, [&](std::size_t keys) {
        const auto& [event_text, rule_text] = text_of.at(keys);
        const auto event = event_from_json(event_text);
        const auto rule = rule_from_json(rule_text);
        ASSERT_TRUE(event.has_value()) << event.error().display();
        ASSERT_TRUE(rule.has_value()) << rule.error().display();
        const auto& expect = std::get<RuleExampleExpect::Match>(rule->examples.at(0).expect.shape);
        // Both maps must hold each key once, in first-seen order, with the second round's value:
        // k<keys> comes first and k1 last, both with value 1.
        for (const CaptureMap* map : {&*event->captures, &expect.captures}) {
            ASSERT_EQ(map->size(), keys);
            EXPECT_EQ(map->entries().front(), (CaptureMap::Entry{fmt::format("k{}", keys), "1"}));
            EXPECT_EQ(map->entries().back(), (CaptureMap::Entry{"k1", "1"}));
        }
    });
    EXPECT_LT(ratio, 9.0);  // quadratic: about 16

    // Small maps follow the same rule.
    EXPECT_EQ(CaptureMap::from_entries({{"b", "1"}, {"a", "2"}, {"b", "3"}}),
              (CaptureMap{{"b", "3"}, {"a", "2"}}));
}

}  // namespace
}  // namespace cw::core
