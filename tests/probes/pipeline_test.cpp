/*
 * Tests the probe line pipeline. `process_line` matches one frame against a compiled rule set. It
 * suppresses progress-like lines that raise no events, sends password-prompt events first, and
 * turns repeats into patches of stored events. `LinePipeline` cuts arbitrary reads into lines.
 * Fixtures carry the noise state, counters and sinks across calls. Bucket-backed sinks make
 * patches find evicted events gone. Two tests compare roads: `LinePipeline` fed in reads of many
 * sizes against per-line `process_line`, and `process_line` against `PlainRoad`, which builds
 * every event before filtering it. A last test ties remembered regex searches to their rule and
 * text.
 */
#include "probes/pipeline.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/bucket.h"
#include "probe_fixtures.h"
#include "probes/line_reader.h"
#include "sifters/matching.h"
#include "sifters/noise.h"
#include "sifters/progress.h"

namespace cw::probes {
namespace {

using testing::RecordingSink;

// Builds an active version-1 keyword rule for a single word with a fixed summary, so tests vary
// only id, word, severity and event kind.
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

// Holds everything one `process_line` call needs; noise state, sink and counters persist between
// `line()` calls, which is what lets repeats across lines fold.
struct Pipeline {
    // A test may replace `slot` after construction, as the read-size test does to share one
    // compiled set between roads.
    explicit Pipeline(std::vector<core::RuleDefinition> rules) : slot(testing::slot_of(rules)) {}

    // Pre-increments `number`, so the first line is numbered 1; every frame is stdout with no
    // discarded bytes.
    void line(const std::string& text) {
        const auto frame = make_frame(text, ++number, std::nullopt, core::Stream::Stdout, probe, 0);
        // The three suppression counters go in as one group and `events_emitted` alone;
        // `process_line` bumps them in place.
        process_line(noise, frame, bucket, *slot, sink,
                     {counters.frames_suppressed, counters.frames_suppressed_progress,
                      counters.frames_suppressed_dedupe},
                     counters.events_emitted);
    }

    std::shared_ptr<sifters::SifterSlot> slot;
    // Generated once per fixture, so every frame and event of one fixture shares the same probe
    // and bucket ids.
    core::ProbeId probe = core::ProbeId::generate();
    core::BucketId bucket = core::BucketId::generate();
    ProbeNoise noise;
    RecordingSink sink;
    ProbeCounters counters;
    // Line number of the last frame built; also the count of lines fed so far.
    std::uint64_t number = 0;
};

TEST(ProcessLine, ProgressLinesWithoutEventsAreSuppressed) {
    Pipeline pipeline({keyword("k", "45%", core::Severity::High, "pct")});
    // Neither line matches the "45%" keyword, so both are expected to count as progress-suppressed
    // and also in the overall suppressed total.
    pipeline.line("12/40");
    pipeline.line("");
    EXPECT_EQ(pipeline.counters.frames_suppressed_progress, 2u);
    EXPECT_EQ(pipeline.counters.frames_suppressed, 2u);
    pipeline.line("45%");  // the same kind of line with an event is matched as usual
    EXPECT_EQ(pipeline.counters.frames_suppressed_progress, 2u);
    // The match is emitted rather than suppressed, and the progress counter stays at 2.
    EXPECT_EQ(pipeline.counters.events_emitted, 1u);
    EXPECT_EQ(pipeline.sink.events().size(), 1u);
}

TEST(ProcessLine, PromptEventsGoFirst) {
    // The prompt rule is listed last and its word comes last in the line, yet its event must reach
    // the sink first while the other two keep their order.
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
    // The first medium line is stored; its two repeats become patches of seq 1 with counts 2 then
    // 3, each counted as deduped and suppressed.
    for (int i = 0; i < 3; ++i) pipeline.line("warn disk");
    // Critical lines are never folded, so all three are appended: with the single medium event
    // that makes four events in all.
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
    // With storing off, the sink leaves the event without a seq, so nothing can be patched later.
    pipeline.sink.store = false;
    pipeline.line("warn x");
    // The repeat therefore arrives as a second append carrying count 2 instead of a patch.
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
    // Converts the pending event and appends it to the bucket; a failed append yields nullopt,
    // leaving the caller no seq to patch later.
    std::optional<std::uint64_t> append(core::PendingEvent event) override {
        auto seq = buckets_.append(event.bucket_id, core::SignalEvent::from_pending(std::move(event)));
        return seq ? std::optional<std::uint64_t>(*seq) : std::nullopt;
    }
    // A SeqNotFound error maps to EventGone, which makes `process_line` store the repeat again;
    // any other error maps to Failed.
    PatchOutcome patch(const core::BucketId& bucket_id, const sifters::NoisePatch& patch) override {
        auto applied =
            buckets_.patch_aggregation(bucket_id, patch.seq, patch.count, patch.first_seen, patch.last_seen);
        if (applied) return PatchOutcome::Applied;
        return std::holds_alternative<core::CoreError::SeqNotFound>(applied.error().detail())
                   ? PatchOutcome::EventGone
                   : PatchOutcome::Failed;
    }

  private:
    // The manager is held by reference and must outlive the sink.
    core::BucketManager& buckets_;
};

// (line capture, count) of every event the bucket holds, oldest first.
std::vector<std::pair<std::string, std::uint32_t>> held(core::BucketManager& buckets,
                                                        const core::BucketId& bucket) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    auto page = buckets.events_since(bucket, core::EventsQuery{});
    // Each event's line capture is its frame's text, which is what tells errA, errB and errC apart
    // here.
    for (const auto& event : page->events) out.emplace_back(*event.captures->find("line"), event.count);
    return out;
}

TEST(ProcessLine, ARepeatOfAnEvictedEventIsStoredAgain) {
    core::BucketManager buckets;
    const auto bucket = core::BucketId::generate();
    // The bucket keeps at most two events, so a third append evicts the oldest one.
    ASSERT_TRUE(buckets.create(bucket, core::BucketConfig{2, 3600}).has_value());
    BucketSink sink(buckets);
    auto slot = testing::slot_of({keyword("e", "err", core::Severity::Medium, "error")});
    ProbeNoise noise;
    ProbeCounters counters;
    const auto probe = core::ProbeId::generate();
    std::uint64_t number = 0;
    // Trace: errA, errB and errC are stored, and errC evicts errA. The second errA patches errA's
    // seq, finds it gone and is appended anew, evicting errB. The third errA patches that new
    // event to count 2. That gives four appends and two deduped repeats.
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

namespace cw::probes {
namespace {

// Builds an active medium regex rule whose summary is the whole line, optionally limited to one
// stream.
core::RuleDefinition regex(std::string id, std::string pattern,
                           std::optional<core::Stream> stream = std::nullopt) {
    core::RuleDefinition rule;
    rule.id = std::move(id);
    rule.version = 1;
    rule.kind = core::RuleKind::Regex;
    rule.status = core::RuleStatus::Active;
    rule.severity = core::Severity::Medium;
    // The event kind is derived from the id, so id "i" gives kind "re_i" and the outcome strings
    // name their rule.
    rule.event_kind = "re_" + rule.id;
    rule.stream = stream;
    rule.pattern = std::move(pattern);
    rule.summary_template = "${line}";
    return rule;
}

// (kind, line number, line capture, count) of every event, then (seq, count) of every patch.
std::vector<std::string> outcome(const RecordingSink& sink) {
    std::vector<std::string> out;
    for (const auto& event : sink.events()) {
        // Every event from these rules carries a line pointer and a line capture, so both are read
        // without checks.
        out.push_back(event.kind + "@" + std::to_string(*event.pointer->line) + ":" +
                      *event.captures->find("line") + "x" + std::to_string(event.count));
    }
    // Patches are listed after all events, so the comparison checks the order within each list,
    // not how events and patches interleave.
    for (const auto& patch : sink.patches())
        out.push_back(std::to_string(patch.seq) + "/" + std::to_string(patch.count));
    return out;
}

// The read scan only spares the matcher lines that cannot match: fed in reads of any size, the pipeline
// reports what matching every line on its own reports.
TEST(LinePipeline, ReportsWhatMatchingEveryLineReports) {
    // The rules exercise case-insensitive, anchored, end-anchored and empty-line regexes, a
    // pattern with non-ASCII bytes, and a keyword later limited to stderr.
    const std::vector<core::RuleDefinition> rules = {
        keyword("k", "ERROR", core::Severity::Medium, "kw"),
        keyword("s", "warn", core::Severity::Medium, "stderr_only"),
        regex("i", "(?i)fatal: (?P<x>\\w+)"),
        regex("a", "^\\d+ failed"),
        regex("u", "caf\xc3\xa9 (?P<n>\\d+)"),
        regex("r", "x{2,}y$"),
        regex("e", "^$"),
    };
    std::vector<core::RuleDefinition> with_streams = rules;
    // Every frame here is stdout, so the stderr-only "warn" rule must raise nothing on either
    // road.
    with_streams[1].stream = core::Stream::Stderr;
    // The lines sit at matching edges: case variants, anchors after a leading character, carriage
    // returns before an end anchor, invalid bytes, and an empty line. "ERR" and "OR" would only
    // form a keyword if a line break were lost. The two adjacent literals after "45%" join into a
    // single line.
    static const char* pieces[] = {
        "ERROR here",
        "an error",
        "FATAL: disk",
        "Fatal: caf\xc3\xa9",
        "fatal:x",
        "3 failed",
        " 3 failed",
        "x3 failed",
        "caf\xc3\xa9 12",
        "CAF\xc3\x89 12",
        "\xff\xfe ERROR",
        "xxy",
        "xy",
        "xxy\r",
        "xxy\r\r",
        "warn",
        "",
        "\r",
        "45%",
        "FATAL: \xe2\x84\xaa"
        "elvin",
        "ERR",
        "OR",
    };
    std::string log;
    std::uint32_t state = 7;
    // A seeded pseudo-random sequence, so every run and every read size sees the same 4000 lines,
    // with many repeats for the filter to fold.
    for (int i = 0; i < 4000; ++i) {
        state = state * 1664525u + 1013904223u;
        std::string line = pieces[(state >> 8) % std::size(pieces)];
        if ((state >> 20) % 50 == 0) line = std::string(9000, 'q') + line;  // past the matched limit
        if ((state >> 20) % 97 == 1) line += std::string(70'000, 'z');      // past the kept limit
        log += line + "\n";
    }
    // The log ends without a newline, so `finish` must flush a partial last line, just as the
    // reference loop handles `npos`.
    log += "ERROR without a newline";

    const auto slot = testing::slot_of(with_streams);
    std::vector<core::ContextFrame> frames;
    // Repeats fold within a window of wall-clock time: one that no run outlasts, however slow the
    // machine, so both roads fold the same repeats.
    sifters::NoiseSettings noise_settings;
    noise_settings.window_secs = UINT64_MAX;
    // The reference takes the shared slot and noise settings so both roads match under one
    // compiled set and one window.
    Pipeline reference(with_streams);
    reference.slot = slot;
    reference.noise.settings = noise_settings;
    // Splits the log on '\n' and keeps at most LINE_READ_MAX_BYTES of each line. A line of L bytes
    // past the limit reports L minus LINE_READ_MAX_BYTES as discarded, which is what
    // `LinePipeline` must do with reads.
    for (std::size_t at = 0; at < log.size();) {
        const auto newline = log.find('\n', at);
        // `std::min` turns the `npos` of the last, unterminated line into the end of the log.
        const std::string kept =
            log.substr(at, std::min(newline, log.size()) - at).substr(0, LINE_READ_MAX_BYTES);
        const auto discarded = std::min(newline, log.size()) - at - kept.size();
        const auto frame = make_frame(kept, ++reference.number, std::nullopt, core::Stream::Stdout,
                                      reference.probe, discarded);
        // Every frame is kept so a reference ring can be rebuilt for each set of limits.
        frames.push_back(frame);
        process_line(reference.noise, frame, reference.bucket, *slot, reference.sink,
                     {reference.counters.frames_suppressed, reference.counters.frames_suppressed_progress,
                      reference.counters.frames_suppressed_dedupe},
                     reference.counters.events_emitted);
        // Steps past the newline, or to the end once no newline is left, which ends the loop.
        at = newline == std::string::npos ? log.size() : newline + 1;
    }

    // Rings of the probes' size, and small ones whose limits a batch of lines runs into.
    struct Limits {
        std::uint64_t frames;
        std::uint64_t bytes;
        std::size_t read;
    };
    // Read sizes from 1 byte up split lines at every kind of point. The two small rings hit their
    // frame or byte caps within a single batch.
    for (const Limits limits : {Limits{core::CONTEXT_RING_MAX_FRAMES, core::CONTEXT_RING_MAX_BYTES, 1},
                                Limits{core::CONTEXT_RING_MAX_FRAMES, core::CONTEXT_RING_MAX_BYTES, 7},
                                Limits{core::CONTEXT_RING_MAX_FRAMES, core::CONTEXT_RING_MAX_BYTES, 4096},
                                Limits{core::CONTEXT_RING_MAX_FRAMES, core::CONTEXT_RING_MAX_BYTES, 65'536},
                                Limits{50, 3000, 65'536}, Limits{9, 20'000, 4096}}) {
        const std::size_t read = limits.read;
        SCOPED_TRACE(std::to_string(limits.frames) + "/" + std::to_string(limits.bytes) + "/" +
                     std::to_string(read));
        // Frames pushed one by one give the ring state the pipeline's ring must end in.
        core::ContextRing reference_ring(core::ProbeId::generate(), limits.frames, limits.bytes);
        for (const auto& frame : frames) reference_ring.push(frame);
        auto rings = std::make_shared<core::ContextRings>();
        const auto probe = core::ProbeId::generate();
        ASSERT_TRUE(rings->create(probe, limits.frames, limits.bytes).has_value());
        auto sink = std::make_shared<RecordingSink>();
        LinePipeline pipeline(probe, reference.bucket, rings, slot, sink);
        pipeline.set_noise_settings(noise_settings);
        LineSource source(core::Stream::Stdout, LineSource::Kind::Process);
        SharedCounters<ProbeCounters> counters;
        auto& values = counters.values();
        // Points into the shared counters under their mutex; `frames_stdout` is passed by address
        // because this source is stdout.
        const LineCounts counts{
            counters.mutex(),
            values.frames_total,
            &values.frames_stdout,
            values.bytes_total,
            {values.frames_suppressed, values.frames_suppressed_progress, values.frames_suppressed_dedupe},
            values.events_emitted};
        // `substr` clamps the last slice, so it may be shorter than `read`.
        for (std::size_t at = 0; at < log.size(); at += read)
            pipeline.feed(source, std::string_view(log).substr(at, read), counts);
        pipeline.finish(source, counts);
        EXPECT_EQ(outcome(*sink), outcome(reference.sink));
        const auto totals = counters.snapshot();
        // Equals the reference's line count, including the unterminated last line.
        EXPECT_EQ(totals.frames_total, reference.number);
        EXPECT_EQ(totals.events_emitted, reference.counters.events_emitted);
        EXPECT_EQ(totals.frames_suppressed_progress, reference.counters.frames_suppressed_progress);
        EXPECT_EQ(totals.frames_suppressed_dedupe, reference.counters.frames_suppressed_dedupe);
        const auto ring = *rings->with_ring(probe);
        EXPECT_EQ(ring->frame_count(), reference_ring.frame_count());
        // Compares the whole ring, with limits wide enough that `tail` returns everything held.
        EXPECT_EQ(ring->tail(UINT32_MAX, UINT64_MAX), reference_ring.tail(UINT32_MAX, UINT64_MAX));
    }
}

}  // namespace
}  // namespace cw::probes

namespace cw::probes {
namespace {

// The line road as the matcher and the filter define it, every event built before it is filtered: what
// `process_line`, which builds only the events it stores, must hand over call for call.
struct PlainRoad {
    // Filter settings and state persist across lines, as `ProbeNoise` does for `process_line`.
    sifters::NoiseSettings settings;
    sifters::NoiseState state;

    void line(const core::ContextFrame& frame, const core::BucketId& bucket,
              const sifters::CompiledRuleSet& set, ProbeSink& sink, ProbeCounters& counters) {
        // Every event is built here, before any filtering.
        auto events = sifters::match_line(set, frame, bucket);
        // Progress suppression applies only when the line raised no event at all.
        if (events.empty() && settings.suppress_progress && sifters::is_progress_line(frame.text)) {
            ++counters.frames_suppressed_progress;
            ++counters.frames_suppressed;
            return;
        }
        if (events.empty()) return;
        std::vector<core::PendingEvent> prompts;
        std::vector<core::PendingEvent> rest;
        // Prompt events bypass the noise filter, so they are never folded and never remembered for
        // patches.
        for (auto& event : events)
            (event.kind == "password_prompt" ? prompts : rest).push_back(std::move(event));
        const std::size_t offered = rest.size();
        auto now = core::Timestamp::now();
        // Returns the kept events plus patches for repeats. `patched`, `patched_keys` and
        // `patched_positions` run parallel to `patches`, and `kept_keys` and `kept_positions` to
        // `kept`.
        auto filtered = sifters::noise::filter(state, std::move(rest), settings, now);
        // Everything offered but not kept counts as deduped, including repeats later revived
        // because their event was gone; for example, 3 offered and 1 kept gives 2.
        const std::size_t dropped = offered - filtered.kept.size();
        counters.frames_suppressed_dedupe += dropped;
        counters.frames_suppressed += dropped;
        std::vector<core::PendingEvent> revived;
        std::vector<std::size_t> revived_of;
        // Each patch that finds its event gone turns its repeat into a fresh event. Later gone
        // patches of the same key in this line fold into that first revived event instead.
        for (std::size_t i = 0; i < filtered.patches.size(); ++i) {
            if (sink.patch(bucket, filtered.patches[i]) != PatchOutcome::EventGone) continue;
            const auto& repeat = filtered.patched[i];
            auto same = std::find_if(revived_of.begin(), revived_of.end(), [&](std::size_t j) {
                return filtered.patched_keys[j] == filtered.patched_keys[i];
            });
            if (same != revived_of.end()) {
                auto& first = revived[static_cast<std::size_t>(same - revived_of.begin())];
                // Folding raises the revived event's count and moves its last_seen to this
                // repeat's time.
                ++first.count;
                first.last_seen = repeat.timestamp;
                continue;
            }
            core::PendingEvent event = repeat;
            // A revived event starts over at count 1, first and last seen at its own timestamp.
            event.count = 1;
            event.first_seen = event.last_seen = event.timestamp;
            revived.push_back(std::move(event));
            revived_of.push_back(i);
        }
        // Every append counts as emitted even when the sink returns no seq. A seq is remembered
        // only for a non-empty key, so prompts, passed an empty key, are never patched.
        const auto append = [&](core::PendingEvent event, std::string_view key) {
            ++counters.events_emitted;
            const auto seq = sink.append(std::move(event));
            if (!key.empty() && seq) state.remember_seq(key, *seq);
        };
        for (auto& event : prompts) append(std::move(event), {});
        std::size_t next = 0;
        // Appends revived events whose repeat sat before `position` in the line, so revived and
        // kept events reach the sink in line order. `next` persists across calls, so each revived
        // event goes out once.
        const auto revived_before = [&](std::size_t position) {
            for (; next < revived.size() && filtered.patched_positions[revived_of[next]] < position; ++next) {
                const std::size_t i = revived_of[next];
                const auto& event = revived[next];
                ++counters.events_emitted;
                // Restarts the key's filter entry at the revived first_seen with the new seq,
                // which may be nullopt if the sink refused it.
                state.restart(filtered.patched_keys[i], *event.first_seen, sink.append(event));
                if (event.count > 1) {
                    // If two gone repeats folded into one revived event, the entry's count becomes
                    // 2, so the next repeat patches to 3.
                    if (auto* entry = state.find(filtered.patched_keys[i])) entry->count = event.count;
                }
            }
        };
        for (std::size_t k = 0; k < filtered.kept.size(); ++k) {
            revived_before(filtered.kept_positions[k]);
            append(std::move(filtered.kept[k]), filtered.kept_keys[k]);
        }
        // Flushes revived events placed after the last kept one.
        revived_before(SIZE_MAX);
    }
};

// A bucket of a few events behind a sink that refuses every fifth append: patches find their events gone,
// entries go unstored. Every call is written down with its times as the numbers of the lines they were
// read on (each line runs in a clock interval of its own), so two roads' logs compare exactly.
class LoggingSink : public ProbeSink {
  public:
    // Each sink owns its bucket manager, so two sinks can share the bucket id without sharing
    // events; the limit of three forces evictions.
    explicit LoggingSink(core::BucketId bucket) : bucket(bucket) {
        (void)buckets_.create(bucket, core::BucketConfig{3, 3600});
    }

    // The call is logged before any refusal, so refused appends still show up in the comparison.
    std::optional<std::uint64_t> append(core::PendingEvent event) override {
        std::string entry = fmt::format("append {} {} {} x{} t{} f{} l{} \"{}\"", event.kind,
                                        core::severity_name(event.severity), *event.pointer->line,
                                        event.count, line_of(event.timestamp), line_of(event.first_seen),
                                        line_of(event.last_seen), event.summary);
        for (const auto& [name, value] : *event.captures) entry += fmt::format(" {}={}", name, value);
        if (event.tags) entry += fmt::format(" tags={}", fmt::join(*event.tags, ","));
        entry +=
            fmt::format(" {} {}", event.source.probe_id.to_string(), event.pointer->frame_id.to_string());
        log.push_back(std::move(entry));
        // The 5th, 10th and later multiples are refused; both roads must make the same calls for
        // their refusals to line up.
        if (++appends_ % 5 == 0) return std::nullopt;
        auto seq = buckets_.append(bucket, core::SignalEvent::from_pending(std::move(event)));
        return seq ? std::optional<std::uint64_t>(*seq) : std::nullopt;
    }
    PatchOutcome patch(const core::BucketId& bucket_id, const sifters::NoisePatch& patch) override {
        auto applied =
            buckets_.patch_aggregation(bucket_id, patch.seq, patch.count, patch.first_seen, patch.last_seen);
        log.push_back(fmt::format("patch {} x{} f{} l{} {}", patch.seq, patch.count,
                                  line_of(patch.first_seen), line_of(patch.last_seen),
                                  applied ? "applied" : "gone"));
        // Every failed patch is logged as "gone" and reported as EventGone.
        return applied ? PatchOutcome::Applied : PatchOutcome::EventGone;
    }

    // Runs one line between two clock readings that no other line's interval shares.
    template <class Run>
    void during_line(std::uint64_t number, Run run) {
        // Spins until the clock passes `after`, so line intervals are strictly ordered and never
        // overlap.
        const auto later = [](core::Timestamp after) {
            auto now = core::Timestamp::now();
            while (!(after < now)) now = core::Timestamp::now();
            return now;
        };
        const auto start = later(last_);
        run();
        // The end is read strictly after `run` returns, so every time taken during the line falls
        // inside the interval.
        last_ = later(core::Timestamp::now());
        intervals_.push_back({start, last_, number});
    }

    core::BucketId bucket;
    std::vector<std::string> log;

  private:
    // Maps a time to the number of the line whose half-open interval holds it, or "-" for no time.
    std::string line_of(std::optional<core::Timestamp> time) const {
        if (!time) return "-";
        for (const auto& [start, end, number] : intervals_)
            if (!(*time < start) && *time < end) return std::to_string(number);
        return "now";  // the line under way
    }
    struct Interval {
        core::Timestamp start, end;
        std::uint64_t number;
    };
    core::BucketManager buckets_;
    std::uint64_t appends_ = 0;
    // Set at construction so the first line's interval begins after it.
    core::Timestamp last_ = core::Timestamp::now();
    std::vector<Interval> intervals_;
};

// Builds an active version-2 rule; for a keyword rule the text is its single keyword, otherwise
// its pattern.
core::RuleDefinition rule_of(std::string id, core::RuleKind kind, std::string text, core::Severity severity,
                             std::string event_kind, std::string summary) {
    core::RuleDefinition rule;
    rule.id = std::move(id);
    rule.version = 2;
    rule.kind = kind;
    rule.status = core::RuleStatus::Active;
    rule.severity = severity;
    rule.event_kind = std::move(event_kind);
    if (kind == core::RuleKind::Keyword) {
        rule.keywords = std::vector<std::string>{std::move(text)};
    } else {
        rule.pattern = std::move(text);
    }
    rule.summary_template = std::move(summary);
    return rule;
}

// Events are built only once the filter keeps them, from the match alone: on generated lines full of
// repeats, against a bucket that evicts and a sink that refuses some appends, every call reaches the sink as
// on the plain road, with the same fields, counts and times, and the counters agree.
TEST(ProcessLine, BuildingOnlyKeptEventsHandsOverWhatBuildingEveryEventDoes) {
    using core::RuleKind;
    using core::Severity;
    // Summaries use the line, the keyword, named captures, `${0}` and an optional group that may
    // be absent, so each placeholder form is built on both roads.
    std::vector<core::RuleDefinition> rules = {
        rule_of("kw.err", RuleKind::Keyword, "err", Severity::Medium, "error", "err: ${line}"),
        rule_of("kw.fail", RuleKind::Keyword, "fail", Severity::High, "failure", "${keyword}!"),
        rule_of("kw.prompt", RuleKind::Keyword, "Password:", Severity::Medium, "password_prompt", "prompt"),
        rule_of("re.code", RuleKind::Regex, "(?P<code>E\\d+)(?: at (?P<where>\\w+))?", Severity::Low, "code",
                "code ${code} at ${where}"),
        rule_of("re.user", RuleKind::Regex, "(?P<user>\\w+)@(?P<host>\\w+)", Severity::Info, "login",
                "${user} on ${host}"),
        rule_of("re.token", RuleKind::Regex, "token=(?P<token>\\w+) (?P<match>\\w+)", Severity::Medium,
                "secret", "${token}/${match}/${line}"),
        rule_of("re.line", RuleKind::Regex, "^(?P<line>caf\xc3\xa9) (?P<n>\\d)", Severity::Low, "cafe",
                "${n} ${0}"),
        rule_of("re.crit", RuleKind::Regex, "^!+(?P<x>\\w*)", Severity::Critical, "bang", "bang ${x}"),
    };
    rules[1].tags = {"t1", "t2"};
    rules[1].captures = {"keyword"};
    for (std::size_t i : {3u, 4u, 5u, 6u, 7u})
        rules[i].captures = {"code", "where", "user", "host", "token", "n", "x"};
    // The token capture is redacted, which the checks at the end expect to see as "<redacted>" in
    // the log.
    rules[5].redact = {"token"};
    // A rule twice: its two events of a line are equal, so they fold into one (or patch one event twice).
    rules.push_back(rules[3]);
    auto compiled = sifters::compile(rules);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().display();
    const std::shared_ptr<const sifters::CompiledRuleSet> set = *compiled;

    // Besides short matching lines, the list holds progress-like, empty and non-matching lines,
    // and long lines that reach past the line capture's 256 bytes.
    static const std::string pieces[] = {
        "err once",
        "err E12 at core",
        "E7",
        "E7 at x",
        "fail and err",
        "Password: err",
        "err Password: fail E1",
        "ann@box err",
        "bob@box",
        "token=abc def",
        "token=xyz def err",
        "caf\xc3\xa9 4 err",
        "caf\xc3\xa9 5",
        "!!boom",
        "!!",
        "45%",
        "12/40",
        "",
        "nothing here",
        "err " + std::string(300, 'x') + " E8",
        "err " + std::string(300, 'x') + " E9",
        "err " + std::string(254, 'y') + "\xc3\xa9 tail",
        std::string(9000, 'q') + " err E3",
    };
    const auto probe = core::ProbeId::generate();
    const auto bucket = core::BucketId::generate();
    for (const bool aggregate_across_lines : {true, false}) {
        sifters::NoiseSettings settings;
        // With a window of 3600 the runs exercise patches that are applied and patches that find
        // their event gone.
        settings.window_secs = aggregate_across_lines ? 3600 : 0;  // 0: only repeats within a line fold
        ProbeNoise noise;
        noise.settings = settings;
        PlainRoad plain;
        plain.settings = settings;
        // Both sinks start alike, with the same bucket id, an empty manager and the same refusal
        // schedule.
        LoggingSink fast_sink(bucket);
        LoggingSink plain_sink(bucket);
        ProbeCounters fast_counters;
        ProbeCounters plain_counters;
        std::uint32_t state = 11;
        for (std::uint64_t number = 1; number <= 1500; ++number) {
            state = state * 1664525u + 1013904223u;
            std::string text = pieces[(state >> 8) % std::size(pieces)];
            // One line in six gets a second piece, giving lines with several matches and repeats
            // within a single line.
            if ((state >> 24) % 6 == 0) text += " " + pieces[(state >> 16) % std::size(pieces)];
            const auto frame = make_frame(text, number, number * 10, core::Stream::Stdout, probe, 0);
            // Each road runs in an interval of its own, so times from either road map back to the
            // same line number.
            fast_sink.during_line(number, [&] {
                process_line(noise, frame, bucket, set.get(), fast_sink,
                             {fast_counters.frames_suppressed, fast_counters.frames_suppressed_progress,
                              fast_counters.frames_suppressed_dedupe},
                             fast_counters.events_emitted);
            });
            plain_sink.during_line(number,
                                   [&] { plain.line(frame, bucket, *set, plain_sink, plain_counters); });
        }
        ASSERT_EQ(fast_sink.log.size(), plain_sink.log.size());
        for (std::size_t i = 0; i < fast_sink.log.size(); ++i)
            ASSERT_EQ(fast_sink.log[i], plain_sink.log[i]) << "call " << i;
        EXPECT_EQ(fast_counters, plain_counters);
        // The case is worth its name: every road of a repeat was taken.
        const auto taken = [&](std::string_view what) {
            return std::any_of(fast_sink.log.begin(), fast_sink.log.end(), [&](const std::string& entry) {
                return entry.find(what) != std::string::npos;
            });
        };
        EXPECT_TRUE(taken("password_prompt"));
        EXPECT_TRUE(taken("<redacted>"));
        EXPECT_TRUE(taken(" tags=t1,t2"));
        // With a zero window, repeats across lines do not fold, so applied and gone patches are
        // only required when aggregating.
        if (aggregate_across_lines) {
            EXPECT_TRUE(taken(" gone"));
            EXPECT_TRUE(taken(" applied"));
            EXPECT_GT(fast_counters.frames_suppressed_dedupe, 100u);
        }
    }
}

}  // namespace
}  // namespace cw::probes

namespace cw::probes {
namespace {

// A probe remembers each regex rule's last search, and a rule of another set at the same place is another
// rule: after a rebind the same line is searched again under the new rule, and the old rule's answer stays
// its own. A line that differs from the remembered one past the line capture's 256 bytes is searched too.
TEST(ProcessLine, ARememberedSearchAnswersOnlyItsOwnRuleAndText) {
    // Each call compiles a fresh set holding one rule with the same id "re.n", so only the set
    // tells the rules apart.
    const auto set_of = [](std::string pattern) {
        auto rule =
            rule_of("re.n", core::RuleKind::Regex, std::move(pattern), core::Severity::High, "n", "${n}");
        rule.captures = {"n"};
        auto compiled = sifters::compile(std::vector<core::RuleDefinition>{rule});
        EXPECT_TRUE(compiled.has_value());
        return std::shared_ptr<const sifters::CompiledRuleSet>(*compiled);
    };
    auto digits = set_of("(?P<n>\\d+)$");
    auto letters = set_of("(?P<n>[a-z]+)$");
    ProbeNoise noise;
    RecordingSink sink;
    ProbeCounters counters;
    const auto probe = core::ProbeId::generate();
    const auto bucket = core::BucketId::generate();
    // Three hundred dashes put any difference between two lines past the line capture's 256 bytes.
    const std::string pad(300, '-');
    std::uint64_t number = 0;
    const auto line = [&](const sifters::CompiledRuleSet* set, const std::string& text) {
        process_line(noise, make_frame(text, ++number, std::nullopt, core::Stream::Stdout, probe, 0), bucket,
                     set, sink,
                     {counters.frames_suppressed, counters.frames_suppressed_progress,
                      counters.frames_suppressed_dedupe},
                     counters.events_emitted);
    };
    line(digits.get(), "abc 123");
    // The expected summaries show an event for this repeat as well as the first.
    line(digits.get(), "abc 123");
    // The new set ends in letters and does not match; reusing the digits rule's remembered answer
    // would wrongly yield "123".
    line(letters.get(), "abc 123");  // no match under the new rule
    line(letters.get(), "123 abc");
    // Back under the digits rule, this text ends in letters and gives no event.
    line(digits.get(), "123 abc");
    line(digits.get(), pad + " 7");
    // The same as the previous line up to its last byte, so only a new search yields "8" instead
    // of "7".
    line(digits.get(), pad + " 8");
    // The old set is released before the new one is compiled, so the new set may occupy the same
    // address.
    digits.reset();
    digits = set_of("(?P<n>\\d)\\d*$");  // a new set, perhaps where the old one lay
    // The new rule captures the first digit, "8"; the old rule's answer for this text would have
    // been "89".
    line(digits.get(), pad + " 89");
    std::vector<std::string> summaries;
    for (const auto& event : sink.events()) summaries.push_back(event.summary);
    EXPECT_EQ(summaries, (std::vector<std::string>{"123", "123", "abc", "7", "8", "8"}));
}

}  // namespace
}  // namespace cw::probes
