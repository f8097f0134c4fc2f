#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "core/event.h"
#include "core/ids.h"
#include "sifters/noise.h"
#include "sifters/rule_set.h"

namespace cw::probes {

/// Where a probe hands its events and aggregation patches; the daemon implements it. Called
/// synchronously from the probe's task, one line at a time, while the probe holds its locks.
class ProbeSink {
  public:
    virtual ~ProbeSink() = default;
    /// Stores the event in the probe's bucket; its `seq`, or none when it was not stored.
    virtual std::optional<std::uint64_t> append(core::PendingEvent event) = 0;
    /// Applies an aggregation patch to the stored event with `patch.seq`; the outcome is not reported.
    virtual void patch(const core::BucketId& bucket_id, const sifters::NoisePatch& patch) = 0;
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

/// A probe's fixed noise settings and its noise state.
struct ProbeNoise {
    sifters::NoiseSettings settings;
    sifters::NoiseState state;
};

/// The three suppression counters both counter records share.
struct SuppressionCounters {
    std::uint64_t& frames_suppressed;
    std::uint64_t& frames_suppressed_progress;
    std::uint64_t& frames_suppressed_dedupe;
};

/// Matching and filtering of one framed line: match, progress suppression, noise filter, patches, then
/// prompt events and kept events to the sink (each counted in `events_emitted`).
void process_line(ProbeNoise& noise, const core::ContextFrame& frame, const core::BucketId& bucket_id,
                  const sifters::SifterSlot& slot, ProbeSink& sink, SuppressionCounters suppression,
                  std::uint64_t& events_emitted);

/// The same, reading the slot through the probe task's `SlotReader`.
void process_line(ProbeNoise& noise, const core::ContextFrame& frame, const core::BucketId& bucket_id,
                  sifters::SlotReader& slot, ProbeSink& sink, SuppressionCounters suppression,
                  std::uint64_t& events_emitted);

}  // namespace cw::probes
