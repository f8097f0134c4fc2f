#include "probes/pipeline.h"

#include <gtest/gtest.h>

#include "core/bucket.h"
#include "probe_fixtures.h"
#include "probes/line_reader.h"

namespace cw::probes {
namespace {

using testing::RecordingSink;

core::RuleDefinition keyword(std::string id, std::string word, core::Severity severity, std::string kind) {
    core::RuleDefinition rule;
    rule.id = std::move(id);
    rule.version = 1;
    rule.kind = core::RuleKind::Keyword;
    rule.status = core::RuleStatus::Active;
    rule.severity = severity;
    rule.event_kind = std::move(kind);
    rule.keywords = std::vector<std::string>{std::move(word)};
    rule.summary_template = "s";
    return rule;
}

struct Pipeline {
    explicit Pipeline(std::vector<core::RuleDefinition> rules) : slot(testing::slot_of(rules)) {}

    void line(const std::string& text) {
        const auto frame = make_frame(text, ++number, std::nullopt, core::Stream::Stdout, probe, 0);
        process_line(noise, frame, bucket, *slot, sink,
                     {counters.frames_suppressed, counters.frames_suppressed_progress,
                      counters.frames_suppressed_dedupe},
                     counters.events_emitted);
    }

    std::shared_ptr<sifters::SifterSlot> slot;
    core::ProbeId probe = core::ProbeId::generate();
    core::BucketId bucket = core::BucketId::generate();
    ProbeNoise noise;
    RecordingSink sink;
    ProbeCounters counters;
    std::uint64_t number = 0;
};

TEST(ProcessLine, ProgressLinesWithoutEventsAreSuppressed) {
    Pipeline pipeline({keyword("k", "45%", core::Severity::High, "pct")});
    pipeline.line("12/40");
    pipeline.line("");
    EXPECT_EQ(pipeline.counters.frames_suppressed_progress, 2u);
    EXPECT_EQ(pipeline.counters.frames_suppressed, 2u);
    pipeline.line("45%");  // the same kind of line with an event is matched as usual
    EXPECT_EQ(pipeline.counters.frames_suppressed_progress, 2u);
    EXPECT_EQ(pipeline.counters.events_emitted, 1u);
    EXPECT_EQ(pipeline.sink.events().size(), 1u);
}

TEST(ProcessLine, PromptEventsGoFirst) {
    Pipeline pipeline({keyword("b", "bee", core::Severity::High, "b_kind"),
                       keyword("c", "sea", core::Severity::High, "c_kind"),
                       keyword("a", "Password:", core::Severity::High, "password_prompt")});
    pipeline.line("bee sea Password:");
    std::vector<std::string> kinds;
    for (const auto& event : pipeline.sink.events()) kinds.push_back(event.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"password_prompt", "b_kind", "c_kind"}));
    EXPECT_EQ(pipeline.counters.events_emitted, 3u);
}

TEST(ProcessLine, RepeatsBecomePatchesUnlessSevere) {
    Pipeline pipeline({keyword("m", "warn", core::Severity::Medium, "w"),
                       keyword("c", "fatal", core::Severity::Critical, "f")});
    for (int i = 0; i < 3; ++i) pipeline.line("warn disk");
    for (int i = 0; i < 3; ++i) pipeline.line("fatal disk");
    EXPECT_EQ(pipeline.sink.events().size(), 4u);  // one medium, three critical
    const auto patches = pipeline.sink.patches();
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_EQ(patches[0].seq, 1u);
    EXPECT_EQ(patches[0].count, 2u);
    EXPECT_EQ(patches[1].count, 3u);
    EXPECT_EQ(pipeline.counters.frames_suppressed_dedupe, 2u);
    EXPECT_EQ(pipeline.counters.frames_suppressed, 2u);
    EXPECT_EQ(pipeline.counters.events_emitted, 4u);
}

TEST(ProcessLine, UnstoredEventIsFollowedByAnAppendWithAHigherCount) {
    Pipeline pipeline({keyword("m", "warn", core::Severity::Medium, "w")});
    pipeline.sink.store = false;
    pipeline.line("warn x");
    pipeline.line("warn x");
    const auto events = pipeline.sink.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].count, 2u);
    EXPECT_TRUE(pipeline.sink.patches().empty());
}

}  // namespace
}  // namespace cw::probes

namespace cw::probes {
namespace {

// A sink over a real bucket: a patch of a seq the bucket no longer holds reports the event gone.
class BucketSink : public ProbeSink {
  public:
    BucketSink(core::BucketManager& buckets) : buckets_(buckets) {}
    std::optional<std::uint64_t> append(core::PendingEvent event) override {
        auto seq = buckets_.append(event.bucket_id, core::SignalEvent::from_pending(std::move(event)));
        return seq ? std::optional<std::uint64_t>(*seq) : std::nullopt;
    }
    PatchOutcome patch(const core::BucketId& bucket_id, const sifters::NoisePatch& patch) override {
        auto applied =
            buckets_.patch_aggregation(bucket_id, patch.seq, patch.count, patch.first_seen, patch.last_seen);
        if (applied) return PatchOutcome::Applied;
        return std::holds_alternative<core::CoreError::SeqNotFound>(applied.error().detail())
                   ? PatchOutcome::EventGone
                   : PatchOutcome::Failed;
    }

  private:
    core::BucketManager& buckets_;
};

// (line capture, count) of every event the bucket holds, oldest first.
std::vector<std::pair<std::string, std::uint32_t>> held(core::BucketManager& buckets,
                                                        const core::BucketId& bucket) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    auto page = buckets.events_since(bucket, core::EventsQuery{});
    for (const auto& event : page->events) out.emplace_back(*event.captures->find("line"), event.count);
    return out;
}

TEST(ProcessLine, ARepeatOfAnEvictedEventIsStoredAgain) {
    core::BucketManager buckets;
    const auto bucket = core::BucketId::generate();
    ASSERT_TRUE(buckets.create(bucket, core::BucketConfig{2, 3600}).has_value());
    BucketSink sink(buckets);
    auto slot = testing::slot_of({keyword("e", "err", core::Severity::Medium, "error")});
    ProbeNoise noise;
    ProbeCounters counters;
    const auto probe = core::ProbeId::generate();
    std::uint64_t number = 0;
    for (const char* text : {"errA", "errB", "errC", "errA", "errA"}) {
        process_line(noise, make_frame(text, ++number, std::nullopt, core::Stream::Stdout, probe, 0), bucket,
                     *slot, sink,
                     {counters.frames_suppressed, counters.frames_suppressed_progress,
                      counters.frames_suppressed_dedupe},
                     counters.events_emitted);
    }
    // errA's first event went with count eviction; its repeat is stored anew and the last one folds into it.
    EXPECT_EQ(held(buckets, bucket),
              (std::vector<std::pair<std::string, std::uint32_t>>{{"errC", 1}, {"errA", 2}}));
    EXPECT_EQ(counters.events_emitted, 4u);
    EXPECT_EQ(counters.frames_suppressed_dedupe, 2u);
}

}  // namespace
}  // namespace cw::probes
