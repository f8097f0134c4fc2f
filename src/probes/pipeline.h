#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/event.h"
#include "core/ids.h"
#include "probes/line_index.h"
#include "probes/line_reader.h"
#include "sifters/line_scanner.h"
#include "sifters/matching.h"
#include "sifters/noise.h"
#include "sifters/rule_set.h"

namespace cw::probes {

/// What became of an aggregation patch.
enum class PatchOutcome {
    Applied,
    EventGone,  ///< the bucket no longer holds the event (evicted by count or age)
    Failed,     ///< any other failure
};

/// Where a probe hands its events and aggregation patches; the daemon implements it. Called
/// synchronously from the probe's task, one line at a time, while the probe holds its locks.
class ProbeSink {
  public:
    virtual ~ProbeSink() = default;
    /// Stores the event in the probe's bucket; its `seq`, or none when it was not stored.
    virtual std::optional<std::uint64_t> append(core::PendingEvent event) = 0;
    /// Applies an aggregation patch to the stored event with `patch.seq`.
    virtual PatchOutcome patch(const core::BucketId& bucket_id, const sifters::NoisePatch& patch) = 0;
    /// Every event and patch of one read has been handed over: what the sink gathers per read can go.
    /// The probes call it after each read (and at the end of input).
    virtual void end_read() {}
};

/// Counters of a process probe; every addition saturates.
struct ProbeCounters {
    std::uint64_t frames_total = 0;
    std::uint64_t frames_stdout = 0;
    std::uint64_t frames_stderr = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t events_emitted = 0;
    std::uint64_t frames_suppressed = 0;
    std::uint64_t frames_suppressed_progress = 0;
    std::uint64_t frames_suppressed_dedupe = 0;
    friend bool operator==(const ProbeCounters&, const ProbeCounters&) = default;
};

/// Counters of a file probe; every addition saturates.
struct FileProbeCounters {
    std::uint64_t frames_total = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t events_emitted = 0;
    std::uint64_t rotations = 0;
    std::uint64_t truncations = 0;
    std::uint64_t frames_suppressed = 0;
    std::uint64_t frames_suppressed_progress = 0;
    std::uint64_t frames_suppressed_dedupe = 0;
    friend bool operator==(const FileProbeCounters&, const FileProbeCounters&) = default;
};

/// A probe's counter record behind its mutex, shared between the probe's task and the daemon's readers.
template <class Counters>
class SharedCounters {
  public:
    Counters snapshot() const {
        std::lock_guard lock(mutex_);
        return values_;
    }
    std::mutex& mutex() const noexcept { return mutex_; }
    /// Only with `mutex()` held.
    Counters& values() noexcept { return values_; }

  private:
    mutable std::mutex mutex_;
    Counters values_;
};

/// A probe's fixed noise settings and its noise state, with the lists a line's matches pass through (kept
/// from line to line, so that a line allocates no lists of its own). A match becomes an event only once the
/// filter has kept it (or its patch found the stored event gone): a repeat is filtered from its match alone.
struct ProbeNoise {
    sifters::NoiseSettings settings;
    sifters::NoiseState state;
    sifters::LineMatches matches{{}, {}, std::make_unique<sifters::SearchMemo>()};
    std::vector<std::uint32_t> prompts;  ///< positions in `matches` of the prompt matches
    std::vector<std::uint32_t> rest;     ///< and of the others, in the order they are offered
    std::vector<sifters::noise::Offer> offers;
    sifters::noise::OfferResult filtered;

    /// Gives back the lists' memory.
    void release_lists() {
        matches = sifters::LineMatches{};
        std::vector<std::uint32_t>().swap(prompts);
        std::vector<std::uint32_t>().swap(rest);
        std::vector<sifters::noise::Offer>().swap(offers);
        filtered = sifters::noise::OfferResult();
    }
};

/// The three suppression counters both counter records share.
struct SuppressionCounters {
    std::uint64_t& frames_suppressed;
    std::uint64_t& frames_suppressed_progress;
    std::uint64_t& frames_suppressed_dedupe;
};

/// Matching and filtering of one framed line: match, progress suppression, noise filter, patches, then
/// prompt events and kept events to the sink (each counted in `events_emitted`). A repeat whose patch
/// finds its stored event gone is stored as a new event, in its place among the kept ones, and its noise
/// entry points at it from then on. `set` is the probe's current set (none: the line raises no event).
/// `candidates`: the hits of the line in its read's scan, which name the rules that can match it (none:
/// any rule may).
void process_line(ProbeNoise& noise, const core::ContextFrame& frame, const core::BucketId& bucket_id,
                  const sifters::CompiledRuleSet* set, ProbeSink& sink, SuppressionCounters suppression,
                  std::uint64_t& events_emitted, std::span<const sifters::ScanHit> candidates = {});

/// The same against the slot's set. Kept for the tests: a line at a time through it is the plain road
/// that the pipeline's batches are compared with.
void process_line(ProbeNoise& noise, const core::ContextFrame& frame, const core::BucketId& bucket_id,
                  const sifters::SifterSlot& slot, ProbeSink& sink, SuppressionCounters suppression,
                  std::uint64_t& events_emitted);

/// One stream of a probe as the pipeline reads it: its splitter, its line counter and how its lines are
/// framed (a process stream counts discarded bytes as clipped; a file counts offsets instead).
struct LineSource {
    enum class Kind { Process, File };

    LineSource(core::Stream stream, Kind kind) : stream(stream), kind(kind) {}

    core::Stream stream;
    Kind kind;
    LineSplitter splitter;
    std::uint64_t line_counter = 0;
    std::uint64_t next_offset = 0;  ///< file sources: the offset of the next line's first byte
};

/// Where the pipeline counts a probe's lines: the counter record's mutex and the fields it adds to.
struct LineCounts {
    std::mutex& mutex;
    std::uint64_t& frames_total;
    std::uint64_t* frames_of_stream;  ///< `frames_stdout` or `frames_stderr`; null for a file
    std::uint64_t& bytes_total;       ///< kept bytes (process) or every consumed byte (file)
    SuppressionCounters suppression;
    std::uint64_t& events_emitted;
};

/// The line road of one probe a read at a time. A read is scanned once, before it is split, for what some
/// rule cannot match without (`sifters::LineScanner`); its lines are framed (one clock reading and one
/// run of frame ids per read, each id kept as its parts until asked for) straight into the ring under one
/// hold of its lock per batch, the lines the scan did not pick tested for progress on the way; counters
/// are added once per batch. Then the lock goes and only the picked lines are matched, filtered and handed
/// to the sink. A batch stays well inside the ring's limits, so every frame of a batch is in the ring
/// before any event of the batch is in its bucket. Not thread-safe: one task.
class LinePipeline {
  public:
    /// `release` retires `slot`.
    LinePipeline(core::ProbeId probe_id, core::BucketId bucket_id, std::shared_ptr<core::ContextRings> rings,
                 std::shared_ptr<sifters::SifterSlot> slot, std::shared_ptr<ProbeSink> sink);
    /// A slot that others own: `release` lets go of it but leaves it as it is.
    LinePipeline(core::ProbeId probe_id, core::BucketId bucket_id, std::shared_ptr<core::ContextRings> rings,
                 std::shared_ptr<const sifters::SifterSlot> slot, std::shared_ptr<ProbeSink> sink);

    /// The lines that `chunk`, the next bytes of `source`, completes.
    void feed(LineSource& source, std::string_view chunk, const LineCounts& counts);
    /// End of input: the bytes after the last newline as a last line.
    void finish(LineSource& source, const LineCounts& counts);
    /// Tells the sink that a read (one `feed`, or `finish`) has been handed over in full.
    void end_read() {
        if (sink_) sink_->end_read();
    }
    /// For a probe that has ended: gives back the read buffers, the scan scratch, the sink and the ring's
    /// reserve beyond its frames, and retires the slot (its rule set goes, whoever else holds the slot).
    /// Feeding afterwards frames and counts lines but matches nothing.
    void release(LineSource& source);
    /// Every probe keeps the default settings. The window is measured on the wall clock, so a test that
    /// holds one run to another sets a window that neither run outlasts, however loaded the machine.
    void set_noise_settings(const sifters::NoiseSettings& settings) { noise_.settings = settings; }

  private:
    void begin_read(const LineSource& source, std::uint64_t lines);
    void open_writer();
    void add_line(LineSource& source, std::string_view chunk, const RawLine& raw, bool chunk_ascii,
                  const LineCounts& counts);
    void frame_ascii_lines(LineSource& source, std::string_view chunk, std::size_t& pos, std::size_t k,
                           bool utf8, const LineCounts& counts);
    /// Where a picked line's hits are: a run of the read's scan hits, or of `merged_hits_`.
    struct LineHits {
        std::uint32_t first = 0;
        std::uint32_t count = 0;  ///< none: the rules are not known
        bool merged = false;
    };
    bool is_candidate(std::string_view chunk, const RawLine& raw, bool ascii);
    /// The hits of the start tests `line` passes, with `line_hits` (the scan's), into `merged_hits_`;
    /// false when it passes none (`line_hits` unchanged).
    bool add_start_hits(const char* line, std::size_t size, std::uint32_t position, LineHits& line_hits);
    std::string& pooled_text();
    void flush(const LineCounts& counts);

    const core::ProbeId probe_id_;
    const core::BucketId bucket_id_;
    std::shared_ptr<core::ContextRings> rings_;
    std::shared_ptr<core::ContextRing> ring_;
    std::shared_ptr<const sifters::SifterSlot> slot_;
    std::shared_ptr<sifters::SifterSlot> retired_on_release_;
    std::optional<sifters::SlotReader> reader_;
    std::shared_ptr<ProbeSink> sink_;
    std::mutex noise_mutex_;  // the process probe's two streams share the noise state
    ProbeNoise noise_;

    // Of the read being fed.
    const sifters::CompiledRuleSet* set_ = nullptr;
    const sifters::LineScanner* scanner_ = nullptr;
    bool every_line_ = false;        // the scan could not run: every line is tried
    bool starts_by_caller_ = false;  // the rules anchored at the line start are tested here, line by line
    std::vector<sifters::ScanHit> hits_;
    LineIndex line_index_;
    std::size_t next_hit_ = 0;
    ReadStamp stamp_;
    core::ReadRecord read_;
    sifters::ScanScratch scratch_;
    std::optional<core::ContextRing::Writer> writer_;  // held while a batch is framed

    // Of the batch being framed: how many frames, and the lines the scan picked.
    std::uint64_t batch_frames_ = 0;
    std::vector<core::LineRecord> picked_;
    /// Per picked line: its hits; none when its rules are not known.
    std::vector<LineHits> picked_hits_;
    /// The hits of the batch's picked lines that passed a start test, with their scan hits.
    std::vector<sifters::ScanHit> merged_hits_;
    LineHits candidate_hits_;                // of the line `is_candidate` last asked of
    std::uint64_t batch_bytes_ = 0;          // of text, against the ring's limit
    std::uint64_t batch_counted_bytes_ = 0;  // for `bytes_total`
    std::uint64_t batch_progress_ = 0;       // lines no rule can match that are progress
    std::deque<std::string> texts_;  // decoded or gathered texts of picked lines; views of them stay valid
    std::size_t texts_used_ = 0;
    std::string decoded_;  // a line that is not picked, decoded for the ring
    std::size_t batch_frames_limit_ = 1024;
    std::uint64_t batch_bytes_limit_ = UINT64_MAX;
    core::ContextFrame frame_;  // a picked line, as the matcher takes it
};

}  // namespace cw::probes
