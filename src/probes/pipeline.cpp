#include "probes/pipeline.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>

#include "platform/saturating.h"
#include "platform/utf8.h"
#include "sifters/matching.h"
#include "sifters/progress.h"

namespace cw::probes {
namespace {

constexpr std::string_view PASSWORD_PROMPT_KIND = "password_prompt";

void add(std::uint64_t& counter, std::uint64_t amount) {
    counter = platform::saturating_add(counter, amount);
}

// Hands one event over; `key` is its dedupe key when the filter rendered one (else empty). An event without a
// key has no entry to point at its seq: a prompt never goes through the filter, and an event at or above the
// threshold is let through untracked (its key names its rule's version, and so its severity, so no event
// below the threshold shares it).
void hand_over(ProbeNoise& noise, ProbeSink& sink, core::PendingEvent&& event, std::string_view key,
               std::uint64_t& events_emitted) {
    add(events_emitted, 1);
    const auto seq = sink.append(std::move(event));
    if (!key.empty() && seq) noise.state.remember_seq(key, *seq);
}

}  // namespace

void process_line(ProbeNoise& noise, const core::ContextFrame& frame, const core::BucketId& bucket_id,
                  const sifters::SifterSlot& slot, ProbeSink& sink, SuppressionCounters suppression,
                  std::uint64_t& events_emitted) {
    const auto set = slot.current();
    process_line(noise, frame, bucket_id, set.get(), sink, suppression, events_emitted);
}

void process_line(ProbeNoise& noise, const core::ContextFrame& frame, const core::BucketId& bucket_id,
                  const sifters::CompiledRuleSet* set, ProbeSink& sink, SuppressionCounters suppression,
                  std::uint64_t& events_emitted, std::span<const sifters::ScanHit> candidates) {
    sifters::LineMatches& matches = noise.matches;
    matches.clear();
    if (set != nullptr) {
        if (candidates.empty()) {
            sifters::match_line_into(matches, *set, frame);
        } else {
            sifters::match_line_into(matches, *set, frame, candidates);
        }
    }
    // Every match's event carries a pointer, so each one passes the pointer check: a line has events
    // exactly when it has matches.
    if (matches.empty() && noise.settings.suppress_progress && sifters::is_progress_line(frame.text)) {
        add(suppression.frames_suppressed_progress, 1);
        add(suppression.frames_suppressed, 1);
        return;
    }
    // Without events the filter would only expire keys at the cutoff its last call used already (entries
    // left older than that go before any lookup of the next call with events), and there is nothing to hand
    // over.
    if (matches.empty()) return;

    const auto event_of = [&](std::uint32_t at) {
        const sifters::RuleMatch& match = matches.matches[at];
        return sifters::build_event(match, matches.captures_of(match), frame, bucket_id);
    };
    // Prompts bypass the filter; the rest keep their order and are offered to it as they stand.
    std::vector<std::uint32_t>& prompts = noise.prompts;
    std::vector<std::uint32_t>& rest = noise.rest;
    std::vector<sifters::noise::Offer>& offers = noise.offers;
    prompts.clear();
    rest.clear();
    offers.clear();
    for (std::uint32_t at = 0; at < matches.matches.size(); ++at) {
        const sifters::RuleMatch& match = matches.matches[at];
        if (match.rule->event_kind == PASSWORD_PROMPT_KIND) {
            prompts.push_back(at);
            continue;
        }
        rest.push_back(at);
        offers.push_back(sifters::noise::Offer{core::RuleRef{*match.rule_id, match.rule->version},
                                               match.rule->event_kind, match.rule->severity, match.timestamp,
                                               matches.captures_of(match)});
    }
    // The filter's clock follows the event times; the caller's reading only stands while there are neither
    // events nor a high-water mark, and then it changes nothing. So a line without events needs no reading.
    auto now = offers.empty() ? core::Timestamp{} : core::Timestamp::now();
    sifters::noise::OfferResult& filtered = noise.filtered;
    sifters::noise::filter_offers_into(filtered, noise.state, offers, noise.settings, now);
    if (const std::size_t dropped = offers.size() - filtered.kept.size(); dropped > 0) {
        add(suppression.frames_suppressed_dedupe, dropped);
        add(suppression.frames_suppressed, dropped);
    }
    // Repeats whose stored event has gone are stored again, each standing for itself from here on; two of
    // one line that patched the same gone event make one.
    std::vector<core::PendingEvent> revived;
    std::vector<std::size_t> revived_of;  // index in `filtered.patches`
    for (std::size_t i = 0; i < filtered.patches.size(); ++i) {
        if (sink.patch(bucket_id, filtered.patches[i]) != PatchOutcome::EventGone) continue;
        const sifters::noise::Offer& repeat = offers[filtered.patched_positions[i]];
        auto same = std::find_if(revived_of.begin(), revived_of.end(), [&](std::size_t j) {
            return filtered.patched_keys[j] == filtered.patched_keys[i];
        });
        if (same != revived_of.end()) {
            auto& first = revived[static_cast<std::size_t>(same - revived_of.begin())];
            first.count = platform::saturating_add<std::uint32_t>(first.count, 1);
            first.last_seen = repeat.timestamp;
            continue;
        }
        auto event = event_of(rest[filtered.patched_positions[i]]);
        if (!event) continue;
        event->count = 1;
        event->first_seen = event->timestamp;
        event->last_seen = event->timestamp;
        revived.push_back(std::move(*event));
        revived_of.push_back(i);
    }
    for (const std::uint32_t at : prompts) {
        if (auto event = event_of(at)) hand_over(noise, sink, std::move(*event), {}, events_emitted);
    }
    // Kept and revived events in the order the line raised them.
    std::size_t next_revived = 0;
    const auto hand_over_revived_before = [&](std::size_t position) {
        while (next_revived < revived.size() &&
               filtered.patched_positions[revived_of[next_revived]] < position) {
            const std::size_t i = revived_of[next_revived];
            const auto& event = revived[next_revived++];
            add(events_emitted, 1);
            noise.state.restart(filtered.patched_keys[i], event.first_seen.value_or(event.timestamp),
                                sink.append(event));
            if (event.count > 1) {
                // The entry counts every repeat it now stands for.
                if (sifters::NoiseEntry* entry = noise.state.find(filtered.patched_keys[i]))
                    entry->count = event.count;
            }
        }
    };
    for (const auto& kept : filtered.kept) {
        hand_over_revived_before(kept.position);
        auto event = event_of(rest[kept.position]);
        if (!event) continue;
        if (kept.aggregated) {
            event->count = kept.count;
            event->first_seen = kept.first_seen;
            event->last_seen = kept.last_seen;
        }
        hand_over(noise, sink, std::move(*event), kept.key, events_emitted);
    }
    hand_over_revived_before(SIZE_MAX);
}

LinePipeline::LinePipeline(core::ProbeId probe_id, core::BucketId bucket_id,
                           std::shared_ptr<core::ContextRings> rings,
                           std::shared_ptr<sifters::SifterSlot> slot, std::shared_ptr<ProbeSink> sink)
    : LinePipeline(probe_id, bucket_id, std::move(rings), std::shared_ptr<const sifters::SifterSlot>(slot),
                   std::move(sink)) {
    retired_on_release_ = std::move(slot);
}

LinePipeline::LinePipeline(core::ProbeId probe_id, core::BucketId bucket_id,
                           std::shared_ptr<core::ContextRings> rings,
                           std::shared_ptr<const sifters::SifterSlot> slot, std::shared_ptr<ProbeSink> sink)
    : probe_id_(probe_id),
      bucket_id_(bucket_id),
      rings_(std::move(rings)),
      slot_(std::move(slot)),
      sink_(std::move(sink)) {
    if (slot_) reader_.emplace(*slot_);
    if (rings_) {
        if (auto ring = rings_->with_ring(probe_id_)) ring_ = std::move(*ring);
    }
    if (ring_) {
        // A quarter of the ring at most, so that a batch never pushes out a frame of its own.
        batch_frames_limit_ = static_cast<std::size_t>(std::max<std::uint64_t>(1, ring_->max_frames() / 4));
        batch_bytes_limit_ = std::max<std::uint64_t>(1, ring_->max_bytes() / 4);
    }
}

void LinePipeline::begin_read(const LineSource& source, std::uint64_t lines) {
    set_ = reader_ ? reader_->current() : nullptr;
    scanner_ = set_ != nullptr ? set_->line_scanner(source.stream) : nullptr;
    hits_.clear();
    next_hit_ = 0;
    every_line_ = false;
    starts_by_caller_ = false;
    stamp_ = ReadStamp();
    stamp_.reserve(lines);
    read_ = core::ReadRecord{stamp_.at(), source.stream, source.kind == LineSource::Kind::File};
}

void LinePipeline::open_writer() {
    if (!ring_ && rings_) {
        if (auto ring = rings_->with_ring(probe_id_)) ring_ = std::move(*ring);
    }
    if (ring_) writer_.emplace(*ring_);
}

void LinePipeline::feed(LineSource& source, std::string_view chunk, const LineCounts& counts) {
    if (chunk.empty()) return;
    // Positions in a read are kept in 32 bits (its newlines, the scanner's hits).
    assert(chunk.size() <= std::numeric_limits<std::uint32_t>::max());
    // Most output is ASCII: then no line of the read needs a test or decoding of its own.
    const bool ascii = line_index_.index(chunk);
    const std::span<const std::uint32_t> newlines = line_index_.newlines();
    begin_read(source, newlines.size());
    if (scanner_ != nullptr) {
        every_line_ =
            !scanner_->scan(chunk, newlines, scratch_, hits_, sifters::LineScanner::Starts::ByCaller);
        starts_by_caller_ = !every_line_ && scanner_->tests_starts();
    }
    // The lines are asked in order, each taking up the hits where the one before it left off.
    assert(std::is_sorted(hits_.begin(), hits_.end()));
    open_writer();
    const auto one_line = [&](const RawLine& raw) { add_line(source, chunk, raw, ascii, counts); };
    std::size_t pos = 0;
    std::size_t k = 0;
    // A line begun in an earlier read is gathered, and tried whole.
    if (!newlines.empty() && source.splitter.mid_line())
        source.splitter.take_line(chunk, pos, newlines[k++], one_line);
    // A read of well-formed UTF-8 needs no decoding either, unless the literal scan lets every line beyond
    // ASCII through.
    const bool plain = ascii || (k < newlines.size() && (scanner_ == nullptr || !scanner_->caseless()) &&
                                 platform::is_valid_utf8(chunk.substr(pos, newlines.back() + 1 - pos)));
    if (plain) {
        frame_ascii_lines(source, chunk, pos, k, !ascii, counts);
    } else {
        for (; k < newlines.size(); ++k) source.splitter.take_line(chunk, pos, newlines[k], one_line);
    }
    source.splitter.keep_rest(chunk, pos);
    flush(counts);
}

namespace {

// The frame text of a line of an ASCII or well-formed UTF-8 (`utf8`) read: its trailing carriage returns
// gone, cut to the frame limit (at a character boundary).
// `alone`: the text ends more than two bytes before the next line starts, so it is not copied as part of
// a run.
struct AsciiText {
    std::size_t size;
    std::uint32_t clipped;
    bool alone;
};

[[gnu::always_inline]] inline AsciiText ascii_text(const char* line, std::size_t size, bool utf8) noexcept {
    AsciiText text{size, 0, false};
    if (text.size > 0 && line[text.size - 1] == '\r') {
        --text.size;
        if (text.size > 0 && line[text.size - 1] == '\r') [[unlikely]] {
            while (text.size > 0 && line[text.size - 1] == '\r') --text.size;
            text.alone = true;
        }
    }
    if (text.size > FRAME_TEXT_MAX_BYTES) [[unlikely]] {
        const std::size_t kept = utf8 ? platform::truncate_at_char_boundary(std::string_view(line, text.size),
                                                                            FRAME_TEXT_MAX_BYTES)
                                            .size()
                                      : FRAME_TEXT_MAX_BYTES;
        text.clipped = platform::saturating_cast<std::uint32_t>(text.size - kept);
        text.size = kept;
        text.alone = true;
    }
    return text;
}

// The hits of the scan inside the line of the read's bytes `data` from `start` to `end` (its newline or
// the end): `hits` ascending, `next` the first not passed yet, as lines are asked in order; on return
// `next` is the line's first hit, `marked` how many it has.
[[gnu::always_inline]] inline std::size_t hits_in(const std::vector<sifters::ScanHit>& hits,
                                                  std::size_t& next, std::size_t start,
                                                  std::size_t end) noexcept {
    const std::size_t count = hits.size();
    while (next < count && hits[next].position < start) ++next;
    std::size_t last = next;
    while (last < count && hits[last].position < end) ++last;
    return last - next;
}

// Whether a line's first byte is one some anchored rule of the literal scan starts with.
[[gnu::always_inline]] inline bool starts_marked(const std::array<bool, 256>& starts, const char* data,
                                                 std::size_t start, std::size_t end) noexcept {
    return end > start && starts[static_cast<unsigned char>(data[start])];
}

// Where lines go when the probe has no ring.
struct NoRing {
    static bool takes(std::size_t) noexcept { return true; }
    void add(const char*, std::uint64_t) noexcept {}
    void push_alone(const core::LineRecord&) noexcept {}
};

}  // namespace

// The lines of an all-ASCII read (or, `utf8`, a read whose lines are well-formed UTF-8) from its newline
// `k` on, none of them begun in an earlier read: the common case. A batch's lines are framed into the ring in
// one pass (their texts copied as runs, see `core::ContextRing::LineRun`), then picked or tested for progress
// in a second; split so, each pass keeps less state live than one would. A line the splitter must gather
// (past the kept limit) goes the way of `add_line`.
void LinePipeline::frame_ascii_lines(LineSource& source, std::string_view chunk, std::size_t& next_line,
                                     std::size_t k, bool utf8, const LineCounts& counts) {
    const char* const data = chunk.data();
    const std::uint32_t* const newlines = line_index_.newlines().data();
    const std::size_t lines = line_index_.newlines().size();
    const bool file = read_.has_byte_offset;
    const bool suppress_progress = noise_.settings.suppress_progress;
    const bool every = scanner_ != nullptr && (every_line_ || scanner_->every_line());
    const bool scanning = scanner_ != nullptr && !every;
    const std::array<bool, 256>* const starts = scanning ? &scanner_->line_starts() : nullptr;
    const std::array<bool, 256>* const start_bytes =
        scanning && starts_by_caller_ ? &scanner_->start_bytes() : nullptr;
    std::size_t pos = next_line;

    while (k < lines) {
        if (batch_frames_ >= batch_frames_limit_) [[unlikely]] {
            flush(counts);
            open_writer();
        }
        // Framing, up to the batch's limits or a line to gather.
        const std::size_t first = k;
        const std::size_t first_pos = pos;
        const std::uint64_t first_line_no = source.line_counter;
        const std::uint64_t first_offset = source.next_offset;
        const std::size_t most =
            static_cast<std::size_t>(std::min<std::uint64_t>(batch_frames_limit_ - batch_frames_, lines - k));
        const core::UuidV7Block::Parts ids = stamp_.take_frame_ids(most);
        std::uint64_t bytes = batch_bytes_;
        bool gather = false;
        const std::uint64_t bytes_limit = batch_bytes_limit_;
        // A line's number, id and byte offset follow from its place: the ring derives them.
        const auto frame_batch = [&](auto& run) {
            for (; k < first + most; ++k) {
                const std::size_t newline = newlines[k];
                const std::size_t size = newline - pos;
                if (size > LINE_READ_MAX_BYTES) [[unlikely]] {
                    gather = true;
                    break;
                }
                const char* const line = data + pos;
                const AsciiText text = ascii_text(line, size, utf8);
                if (!text.alone && run.takes(text.size)) [[likely]] {
                    run.add(line, text.size);
                } else {
                    const std::uint64_t index = k - first;
                    run.push_alone(core::LineRecord{
                        std::string_view(line, text.size),
                        platform::saturating_add<std::uint64_t>(first_line_no, index + 1),
                        file ? platform::saturating_add<std::uint64_t>(first_offset, pos - first_pos) : 0,
                        {ids.tick + index, ids.random},
                        text.clipped});
                }
                pos = newline + 1;
                bytes += text.size;
                if (bytes >= bytes_limit) [[unlikely]] {
                    ++k;
                    break;
                }
            }
        };
        if (writer_) {
            core::ContextRing::LineRun run(*writer_, read_,
                                           platform::saturating_add<std::uint64_t>(first_line_no, 1), ids,
                                           data + first_pos, first_offset);
            frame_batch(run);
        } else {
            NoRing none;
            frame_batch(none);
        }  // the run is closed: the batch's frames are in the ring
        const std::size_t framed = k - first;
        stamp_.give_back_frame_ids(most - framed);

        // Picking, and the progress test for the lines no rule can match.
        std::uint64_t progress = 0;
        std::size_t next_hit = next_hit_;
        std::size_t at = first_pos;
        for (std::size_t j = first; j < k; ++j) {
            const std::size_t newline = newlines[j];
            const std::size_t start = at;
            const std::size_t size = newline - start;
            at = newline + 1;
            const std::size_t hit_count = scanning ? hits_in(hits_, next_hit, start, newline) : 0;
            LineHits line_hits{static_cast<std::uint32_t>(next_hit), static_cast<std::uint32_t>(hit_count)};
            // The rules anchored at the line start, tested here rather than in a pass of the scan's own.
            const bool started =
                start_bytes != nullptr && size > 0 &&
                (*start_bytes)[static_cast<unsigned char>(data[start])] &&
                add_start_hits(data + start, size, static_cast<std::uint32_t>(start), line_hits);
            if (every || started || hit_count > 0 ||
                (scanning && (starts_marked(*starts, data, start, newline) ||
                              size > sifters::MATCH_LINE_MAX_BYTES))) [[unlikely]] {
                // The rules the scan named for the line, when nothing else picked it.
                if (every || size > sifters::MATCH_LINE_MAX_BYTES) line_hits.count = 0;
                picked_hits_.push_back(line_hits);
                const AsciiText text = ascii_text(data + start, size, utf8);
                const std::uint64_t index = j - first;
                picked_.push_back(core::LineRecord{
                    std::string_view(data + start, text.size),
                    platform::saturating_add<std::uint64_t>(first_line_no, index + 1),
                    file ? platform::saturating_add<std::uint64_t>(first_offset, start - first_pos) : 0,
                    {ids.tick + index, ids.random},
                    text.clipped});
            } else if (suppress_progress) {
                // No rule can match the line, so it has no event.
                const AsciiText text = ascii_text(data + start, size, utf8);
                if (sifters::is_progress_line(std::string_view(data + start, text.size))) ++progress;
            }
        }

        // A file counts every byte of its lines, line ends too; a process its lines' bytes.
        const std::uint64_t consumed = pos - first_pos;
        next_hit_ = next_hit;
        source.line_counter = platform::saturating_add<std::uint64_t>(first_line_no, framed);
        if (file) source.next_offset = platform::saturating_add(first_offset, consumed);
        batch_frames_ += framed;
        batch_bytes_ = bytes;
        batch_counted_bytes_ =
            platform::saturating_add(batch_counted_bytes_, file ? consumed : consumed - framed);
        batch_progress_ += progress;
        if (gather) {
            source.splitter.take_line(chunk, pos, newlines[k], [&](const RawLine& raw) {
                add_line(source, chunk, raw, !utf8, counts);
            });
            ++k;
        } else if (batch_frames_ >= batch_frames_limit_ || batch_bytes_ >= batch_bytes_limit_) {
            flush(counts);
            open_writer();
        }
    }
    next_line = pos;
}

void LinePipeline::finish(LineSource& source, const LineCounts& counts) {
    auto last = source.splitter.finish();
    if (!last) return;
    begin_read(source, 1);
    open_writer();
    add_line(source, {}, *last, false, counts);
    flush(counts);
}

void LinePipeline::release(LineSource& source) {
    source.splitter.release();
    scratch_.release();
    reader_.reset();
    if (retired_on_release_) retired_on_release_->retire();
    retired_on_release_.reset();
    slot_.reset();
    sink_.reset();
    set_ = nullptr;
    scanner_ = nullptr;
    std::vector<sifters::ScanHit>().swap(hits_);
    std::vector<LineHits>().swap(picked_hits_);
    std::vector<sifters::ScanHit>().swap(merged_hits_);
    writer_.reset();
    std::vector<core::LineRecord>().swap(picked_);
    std::string().swap(decoded_);
    line_index_.release();
    std::deque<std::string>().swap(texts_);
    texts_used_ = 0;
    frame_ = core::ContextFrame{};
    {
        std::lock_guard lock(noise_mutex_);
        noise_.state = sifters::NoiseState();
        noise_.release_lists();
    }
    if (ring_) ring_->shrink_to_fit();
}

bool LinePipeline::add_start_hits(const char* line, std::size_t size, std::uint32_t position,
                                  LineHits& line_hits) {
    const std::size_t first = merged_hits_.size();
    if (scanner_->start_hits(line, size, position, merged_hits_) == 0) return false;
    // With the scan's hits of the line, in rule order (a rule has either kind).
    const sifters::ScanHit* const scanned =
        (line_hits.merged ? merged_hits_.data() : hits_.data()) + line_hits.first;
    merged_hits_.insert(merged_hits_.end(), scanned, scanned + line_hits.count);
    const auto begin = merged_hits_.begin() + static_cast<std::ptrdiff_t>(first);
    std::sort(begin, merged_hits_.end());
    merged_hits_.erase(std::unique(begin, merged_hits_.end()), merged_hits_.end());
    line_hits = LineHits{static_cast<std::uint32_t>(first),
                         static_cast<std::uint32_t>(merged_hits_.size() - first), true};
    return true;
}

bool LinePipeline::is_candidate(std::string_view chunk, const RawLine& raw, bool ascii) {
    candidate_hits_ = LineHits{};
    if (scanner_ == nullptr) return false;
    if (every_line_ || scanner_->every_line() || raw.gathered) return true;
    // A line whose text may be longer than the matched limit is matched over a cut the raw read does
    // not show.
    if (raw.kept.size() > (ascii ? sifters::MATCH_LINE_MAX_BYTES : sifters::MATCH_LINE_MAX_BYTES / 3))
        return true;
    const auto start = static_cast<std::size_t>(raw.kept.data() - chunk.data());
    const std::size_t end = start + raw.kept.size();
    const std::size_t count = hits_in(hits_, next_hit_, start, end);
    if (starts_marked(scanner_->line_starts(), chunk.data(), start, end) || (scanner_->caseless() && !ascii))
        return true;
    candidate_hits_ = LineHits{static_cast<std::uint32_t>(next_hit_), static_cast<std::uint32_t>(count)};
    const bool started =
        starts_by_caller_ && !raw.kept.empty() &&
        scanner_->start_bytes()[static_cast<unsigned char>(raw.kept[0])] &&
        add_start_hits(raw.kept.data(), raw.kept.size(), static_cast<std::uint32_t>(start), candidate_hits_);
    return started || count > 0;
}

std::string& LinePipeline::pooled_text() {
    if (texts_used_ == texts_.size()) texts_.emplace_back();
    return texts_[texts_used_++];
}

// A line of a read that is neither ASCII nor well-formed UTF-8, or that the splitter gathered.
void LinePipeline::add_line(LineSource& source, std::string_view chunk, const RawLine& raw, bool chunk_ascii,
                            const LineCounts& counts) {
    source.line_counter = platform::saturating_add<std::uint64_t>(source.line_counter, 1);
    core::LineRecord line;
    line.line = source.line_counter;
    const bool file = read_.has_byte_offset;
    if (file) {
        line.byte_offset = source.next_offset;
        source.next_offset = platform::saturating_add(source.next_offset, raw.consumed);
    }
    batch_counted_bytes_ =
        platform::saturating_add(batch_counted_bytes_, file ? raw.consumed : raw.kept.size());
    const bool ascii = (chunk_ascii && !raw.gathered) || platform::is_ascii(raw.kept);
    const bool picked = is_candidate(chunk, raw, ascii);
    std::string_view text = raw.kept;
    std::uint32_t clipped = 0;
    if (ascii) {
        const AsciiText cut = ascii_text(text.data(), text.size(), false);
        text = text.substr(0, cut.size);
        clipped = cut.clipped;
        if (raw.gathered && picked) {
            // The splitter reuses its buffer for the next line; the text stays here until the batch is done.
            std::string& kept = pooled_text();
            kept.assign(text);
            text = kept;
        }
    } else {
        std::string& decoded = picked ? pooled_text() : decoded_;
        // Into the buffer it had: no allocation a line once the buffers have grown.
        decoded.clear();
        platform::append_utf8_lossy(decoded, raw.kept);
        while (!decoded.empty() && decoded.back() == '\r') decoded.pop_back();
        const std::string_view cut = platform::truncate_at_char_boundary(decoded, FRAME_TEXT_MAX_BYTES);
        clipped = platform::saturating_cast<std::uint32_t>(decoded.size() - cut.size());
        text = cut;
    }
    if (!file)
        clipped = platform::saturating_add(clipped, platform::saturating_cast<std::uint32_t>(raw.discarded));
    line.text = text;
    line.id = stamp_.next_frame_id_parts();
    line.clipped_bytes = clipped;
    if (writer_) writer_->push(read_, line);
    if (picked) {
        picked_.push_back(line);
        picked_hits_.push_back(candidate_hits_);
    } else if (noise_.settings.suppress_progress && sifters::is_progress_line(text)) {
        // No rule can match the line, so it has no event.
        ++batch_progress_;
    }
    ++batch_frames_;
    batch_bytes_ += text.size();
    if (batch_frames_ >= batch_frames_limit_ || batch_bytes_ >= batch_bytes_limit_) [[unlikely]] {
        flush(counts);
        open_writer();
    }
}

void LinePipeline::flush(const LineCounts& counts) {
    // Every frame of the batch is in the ring before any event of it is stored.
    writer_.reset();
    if (batch_frames_ == 0) return;
    {
        std::lock_guard noise_lock(noise_mutex_);
        std::lock_guard lock(counts.mutex);
        add(counts.frames_total, batch_frames_);
        if (counts.frames_of_stream != nullptr) add(*counts.frames_of_stream, batch_frames_);
        add(counts.bytes_total, batch_counted_bytes_);
        if (batch_progress_ > 0) {
            add(counts.suppression.frames_suppressed_progress, batch_progress_);
            add(counts.suppression.frames_suppressed, batch_progress_);
        }
        if (sink_) {
            for (std::size_t i = 0; i < picked_.size(); ++i) {
                const core::LineRecord& record = picked_[i];
                frame_.line = record.line;
                frame_.byte_offset =
                    read_.has_byte_offset ? std::optional<std::uint64_t>(record.byte_offset) : std::nullopt;
                frame_.text.assign(record.text);
                frame_.captured_at = read_.captured_at;
                frame_.frame_id = core::FrameId(core::uuid_v7_of(record.id));
                frame_.probe_id = probe_id_;
                frame_.clipped_bytes = record.clipped_bytes;
                frame_.stream = read_.stream;
                const LineHits line_hits = picked_hits_[i];
                const sifters::ScanHit* const hits = line_hits.merged ? merged_hits_.data() : hits_.data();
                process_line(noise_, frame_, bucket_id_, set_, *sink_, counts.suppression,
                             counts.events_emitted,
                             std::span<const sifters::ScanHit>(hits + line_hits.first, line_hits.count));
            }
        }
    }
    batch_frames_ = 0;
    picked_.clear();
    picked_hits_.clear();
    merged_hits_.clear();
    batch_bytes_ = 0;
    batch_counted_bytes_ = 0;
    batch_progress_ = 0;
    texts_used_ = 0;
}

}  // namespace cw::probes
