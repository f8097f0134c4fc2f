#include "probes/pipeline.h"

#include "platform/saturating.h"
#include "sifters/matching.h"
#include "sifters/progress.h"

namespace cw::probes {
namespace {

constexpr std::string_view PASSWORD_PROMPT_KIND = "password_prompt";

void add(std::uint64_t& counter, std::uint64_t amount) {
    counter = platform::saturating_add(counter, amount);
}

void hand_over(ProbeNoise& noise, ProbeSink& sink, const core::PendingEvent& event,
               std::uint64_t& events_emitted) {
    add(events_emitted, 1);
    if (const auto seq = sink.append(event)) noise.state.remember_seq(event, *seq);
}

}  // namespace

void process_line(ProbeNoise& noise, const core::ContextFrame& frame, const core::BucketId& bucket_id,
                  const sifters::SifterSlot& slot, ProbeSink& sink, SuppressionCounters suppression,
                  std::uint64_t& events_emitted) {
    sifters::SlotReader reader(slot);
    process_line(noise, frame, bucket_id, reader, sink, suppression, events_emitted);
}

void process_line(ProbeNoise& noise, const core::ContextFrame& frame, const core::BucketId& bucket_id,
                  sifters::SlotReader& slot, ProbeSink& sink, SuppressionCounters suppression,
                  std::uint64_t& events_emitted) {
    const sifters::CompiledRuleSet* set = slot.current();
    std::vector<core::PendingEvent> events =
        set != nullptr ? sifters::match_line(*set, frame, bucket_id) : std::vector<core::PendingEvent>{};
    if (events.empty() && noise.settings.suppress_progress && sifters::is_progress_line(frame.text)) {
        add(suppression.frames_suppressed_progress, 1);
        add(suppression.frames_suppressed, 1);
        return;
    }
    // Without events the filter would only expire keys at the cutoff its last call used already (entries
    // left older than that go before any lookup of the next call with events), and there is nothing to hand
    // over.
    if (events.empty()) return;

    std::vector<core::PendingEvent> prompts;
    std::vector<core::PendingEvent> rest;
    rest.reserve(events.size());
    for (auto& event : events) {
        (event.kind == PASSWORD_PROMPT_KIND ? prompts : rest).push_back(std::move(event));
    }
    const std::size_t offered = rest.size();
    // The filter's clock follows the event times; the caller's reading only stands while there are neither
    // events nor a high-water mark, and then it changes nothing. So a line without events needs no reading.
    auto now = rest.empty() ? core::Timestamp{} : core::Timestamp::now();
    auto filtered = sifters::noise::filter(noise.state, std::move(rest), noise.settings, now);
    if (const std::size_t dropped = offered - filtered.kept.size(); dropped > 0) {
        add(suppression.frames_suppressed_dedupe, dropped);
        add(suppression.frames_suppressed, dropped);
    }
    for (const auto& patch : filtered.patches) sink.patch(bucket_id, patch);
    for (const auto& event : prompts) hand_over(noise, sink, event, events_emitted);
    for (const auto& event : filtered.kept) hand_over(noise, sink, event, events_emitted);
}

}  // namespace cw::probes
