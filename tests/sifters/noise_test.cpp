/*
 * Exercises the noise sifter. `render_key` builds the text key that identifies a repeatable event.
 * `noise::filter` takes a NoiseState, settings and a clock passed by reference, and either keeps
 * each pending event or folds its repeats into one entry per key. Once the caller records a kept
 * key's stored sequence with `remember_seq`, later repeats come back as NoisePatch values carrying
 * that seq, the running count and the first and last times. Without a remembered seq, a repeat is
 * kept again with the count so far. The clock argument is overwritten with the highest event time
 * seen, and window expiry is judged against it.
 */
#include "sifters/noise.h"

#include <gtest/gtest.h>

namespace cw::sifters {
namespace {

// A fixed base makes every timestamp in these tests a plain offset in seconds, so `at(1)` and
// `at(2)` compare by those offsets.
core::Timestamp at(std::int64_t seconds) {
    return core::Timestamp::from_unix(1'700'000'000 + seconds);
}

// All three captures carry the same text, so two events built with the same line share one key,
// while another line gives a separate key.
core::PendingEvent event(std::int64_t second, core::Severity severity = core::Severity::Medium,
                         std::string line = "disk full") {
    core::PendingEvent e;
    e.timestamp = at(second);
    e.severity = severity;
    e.kind = "disk";
    e.rule = core::RuleRef{core::RuleId::derive("r"), 1};
    e.captures = core::CaptureMap{{"line", line}, {"match", line}, {"0", line}};
    return e;
}

struct Step {
    std::size_t kept;
    std::vector<NoisePatch> patches;
};

TEST(RenderKey, Layout) {
    const auto id = core::RuleId::derive("r");
    // After the rule id, version and kind, captures render sorted by name as name=value; with no
    // escaping, so "b", given first, still renders after "a", and separators inside values pass
    // through unchanged.
    EXPECT_EQ(render_key(core::RuleRef{id, 3}, core::CaptureMap{{"b", "2"}, {"a", "x|y=z;"}}, "k|d"),
              id.to_string() + "|3|k|d|a=x|y=z;;b=2;");
    // An absent rule renders as `<no-rule>`, and absent and empty captures give the same key.
    EXPECT_EQ(render_key(std::nullopt, std::nullopt, "exit"), "<no-rule>|exit|");
    EXPECT_EQ(render_key(std::nullopt, core::CaptureMap{}, "exit"), "<no-rule>|exit|");
}

TEST(NoiseFilter, RepeatsAcrossLinesBecomePatchesOnceStored) {
    NoiseState state;
    const NoiseSettings settings;
    auto now = at(1);
    auto first = noise::filter(state, {event(1)}, settings, now);
    ASSERT_EQ(first.kept.size(), 1u);
    EXPECT_EQ(first.kept[0].count, 1u);
    EXPECT_EQ(first.kept[0].first_seen, at(1));
    // Recording seq 41 for the kept key is what turns later repeats into patches instead of new
    // kept events.
    state.remember_seq(first.kept_keys[0], 41);

    auto second = noise::filter(state, {event(2)}, settings, now);
    EXPECT_TRUE(second.kept.empty());
    // The patch reads seq, count, first_seen, last_seen: count 2 after the second event, with
    // first_seen still `at(1)`.
    EXPECT_EQ(second.patches, (std::vector<NoisePatch>{{41, 2, at(1), at(2)}}));
    auto third = noise::filter(state, {event(3)}, settings, now);
    EXPECT_EQ(third.patches, (std::vector<NoisePatch>{{41, 3, at(1), at(3)}}));
}

TEST(NoiseFilter, RepeatsInsideOneCallFoldIntoTheKeptEvent) {
    NoiseState state;
    auto now = at(0);
    auto result =
        noise::filter(state, {event(1), event(2), event(2, core::Severity::Medium, "other")}, {}, now);
    // The event at second 2 folds into the first one, while the event with another line is kept
    // under its own key.
    ASSERT_EQ(result.kept.size(), 2u);
    EXPECT_EQ(result.kept[0].count, 2u);
    EXPECT_EQ(result.kept[0].first_seen, at(1));
    EXPECT_EQ(result.kept[0].last_seen, at(2));
    EXPECT_EQ(result.kept[1].count, 1u);
}

TEST(NoiseFilter, HighAndCriticalAreNeverFolded) {
    NoiseState state;
    auto now = at(0);
    for (const auto severity : {core::Severity::High, core::Severity::Critical}) {
        auto result = noise::filter(state, {event(1, severity), event(1, severity)}, {}, now);
        ASSERT_EQ(result.kept.size(), 2u);
        // The folding fields stay unset and nothing enters the state, for both severities.
        EXPECT_FALSE(result.kept[0].first_seen.has_value());
        EXPECT_EQ(result.kept[1].count, 1u);
    }
    EXPECT_EQ(state.size(), 0u);
}

TEST(NoiseFilter, WindowExpiresAtItsEdgeAndSlidesWithRepeats) {
    NoiseState state;
    auto now = at(0);
    auto first = noise::filter(state, {event(10)}, {}, now);
    state.remember_seq(first.kept_keys[0], 1);
    // Only event times move the filter's clock: a line without events leaves it where it was.
    now = at(99);
    noise::filter(state, {}, {}, now);
    // The 99 the caller set is discarded in favour of the high water `at(10)`.
    EXPECT_EQ(now, at(10));
    // Another key five seconds later: the first entry stands exactly at the cutoff and stays.
    noise::filter(state, {event(15, core::Severity::Medium, "other line")}, {}, now);
    EXPECT_EQ(now, at(15));
    EXPECT_EQ(state.size(), 2u);
    // Repeats four seconds apart keep folding.
    for (std::int64_t second : {14, 18, 22, 26}) {
        auto repeat = noise::filter(state, {event(second)}, {}, now);
        EXPECT_EQ(repeat.patches.size(), 1u) << second;
    }
    // Six seconds of silence: the next one is new.
    auto later = noise::filter(state, {event(32)}, {}, now);
    ASSERT_EQ(later.kept.size(), 1u);
    EXPECT_EQ(later.kept[0].count, 1u);
    EXPECT_TRUE(later.patches.empty());
}

TEST(NoiseFilter, HighWaterNeverMovesBack) {
    NoiseState state;
    auto now = at(0);
    noise::filter(state, {event(50)}, {}, now);
    EXPECT_EQ(now, at(50));
    now = at(0);
    // An older event at 20, with the caller's clock reset to 0, still leaves both `now` and
    // `high_water` at 50.
    noise::filter(state, {event(20)}, {}, now);
    EXPECT_EQ(now, at(50));
    EXPECT_EQ(state.high_water, at(50));
}

TEST(NoiseFilter, WithoutHighWaterOrEventsTheCallersClockStands) {
    NoiseState state;
    auto now = at(7);
    auto result = noise::filter(state, {}, {}, now);
    EXPECT_EQ(now, at(7));
    EXPECT_FALSE(state.high_water.has_value());
    EXPECT_TRUE(result.kept.empty());
}

TEST(NoiseFilter, UnstoredFirstEventHandsItsCountToTheNextRepeat) {
    NoiseState state;
    auto now = at(0);
    noise::filter(state, {event(1)}, {}, now);  // its append gave no seq, so nothing is remembered
    // Since no seq was recorded, the repeat is kept again instead of patched, taking over count
    // and first time.
    auto repeat = noise::filter(state, {event(2)}, {}, now);
    ASSERT_EQ(repeat.kept.size(), 1u);
    EXPECT_EQ(repeat.kept[0].count, 2u);
    EXPECT_EQ(repeat.kept[0].first_seen, at(1));
    EXPECT_EQ(repeat.kept[0].last_seen, at(2));
}

TEST(NoiseFilter, CountSaturates) {
    NoiseState state;
    auto now = at(0);
    auto first = noise::filter(state, {event(1)}, {}, now);
    state.remember_seq(first.kept_keys[0], 9);
    // With the stored count forced to its maximum, a further repeat leaves it at UINT32_MAX
    // instead of wrapping to zero.
    state.find(render_key(first.kept[0].rule, first.kept[0].captures, "disk"))->count = UINT32_MAX;
    auto repeat = noise::filter(state, {event(2)}, {}, now);
    EXPECT_EQ(repeat.patches.at(0).count, UINT32_MAX);
}

// Keys are told apart by their whole text, however many share a hash bucket or a prefix: events that
// differ in one capture alone (its value, its name, where a separator falls) never fold, and each folds
// with its own repeats, within a call and across calls.
TEST(NoiseFilter, EventsThatDifferInOneCaptureNeverFold) {
    const auto with = [](std::int64_t second, core::CaptureMap captures) {
        core::PendingEvent e = event(second);
        e.captures = std::move(captures);
        return e;
    };
    // Entries differ in one capture: a separator moved between values, a renamed capture, a
    // trailing "=", a dropped capture, an empty value, and two 300-byte lines apart only in their
    // last byte.
    const std::vector<core::CaptureMap> distinct = {
        {{"a", "x;"}, {"b", "y"}}, {{"a", "x"}, {"b", ";y"}},         {{"a", "x"}, {"b", "y"}},
        {{"a", "x"}, {"c", "y"}},  {{"a", "x="}, {"b", "y"}},         {{"a", "x"}},
        {{"a", ""}, {"b", "y"}},   {{"line", std::string(300, 'k')}}, {{"line", std::string(300, 'k') + "!"}},
    };
    NoiseState state;
    auto now = at(0);
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        std::vector<core::PendingEvent> events;
        for (std::size_t j = 0; j <= i; ++j) events.push_back(with(1, distinct[j]));
        auto result = noise::filter(state, std::move(events), {}, now);
        // The newest key is new; every earlier one repeats, in this call, its own entry only.
        ASSERT_EQ(result.kept.size(), i + 1) << i;
        EXPECT_EQ(result.kept.back().count, 1u) << i;
        // With no seq remembered, distinct[j] has been seen once in each of rounds j through i:
        // for i=2, j=0 that is count 3.
        for (std::size_t j = 0; j < i; ++j) EXPECT_EQ(result.kept[j].count, i - j + 1) << i << " " << j;
        for (std::size_t j = 0; j <= i; ++j) EXPECT_EQ(result.kept[j].captures, distinct[j]);
    }
    EXPECT_EQ(state.size(), distinct.size());
    // Stored, each repeat patches its own event.
    for (std::size_t j = 0; j < distinct.size(); ++j)
        state.remember_seq(render_key(event(0).rule, distinct[j], "disk"), 100 + j);
    for (std::size_t j = 0; j < distinct.size(); ++j) {
        auto repeat = noise::filter(state, {with(2, distinct[j])}, {}, now);
        ASSERT_EQ(repeat.patches.size(), 1u) << j;
        EXPECT_EQ(repeat.patches[0].seq, 100 + j);
        EXPECT_EQ(repeat.patched_keys[0], render_key(event(0).rule, distinct[j], "disk"));
    }
}

}  // namespace
}  // namespace cw::sifters
