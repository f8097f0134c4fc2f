#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/capture_map.h"
#include "core/event.h"
#include "core/severity.h"
#include "core/time.h"

namespace cw::sifters {

/// What the noise filter and the line pipeline read; every probe uses the same fixed values.
struct NoiseSettings {
    std::uint64_t window_secs = 5;
    core::Severity severity_threshold = core::Severity::High;  ///< at or above: never folded
    bool suppress_progress = true;
};

/// An update of a stored event's aggregation: its new count and first/last occurrence.
struct NoisePatch {
    std::uint64_t seq = 0;
    std::uint32_t count = 0;
    core::Timestamp first_seen;
    core::Timestamp last_seen;
    friend bool operator==(const NoisePatch&, const NoisePatch&) = default;
};

/// A dedupe key seen within the window.
struct NoiseEntry {
    std::optional<std::uint64_t> seq;  ///< the stored event standing for the key, once known
    core::Timestamp first_seen;
    core::Timestamp last_seen;
    std::uint32_t count = 0;
};

/// Keyed hash of dedupe keys; the key is drawn from the OS random source per state.
struct SeededKeyHash {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    std::size_t operator()(std::string_view text) const noexcept;
};

/// One probe's memory of recent dedupe keys, with an index by `last_seen` so that expiry costs nothing
/// on the many lines where nothing expires. Not thread-safe: one line at a time.
class NoiseState {
  public:
    NoiseState();

    std::optional<core::Timestamp> high_water;  ///< the latest "now" used; never moves back

    std::size_t size() const noexcept { return entries_.size(); }
    NoiseEntry* find(const std::string& key);
    /// Adds a new key (it must not be present).
    NoiseEntry& insert(const std::string& key, NoiseEntry entry);
    /// Moves an entry's `last_seen`, keeping the index in step.
    void set_last_seen(const std::string& key, NoiseEntry& entry, core::Timestamp last_seen);
    /// Removes every entry whose `last_seen` is earlier than `cutoff`.
    void expire_before(core::Timestamp cutoff);

    /// After the event of `key` was stored at `seq`: the key's entry, if any, now points at it.
    void remember_seq(const std::string& key, std::uint64_t seq);
    /// The stored event of `key` is gone (evicted): the entry starts again from one occurrence at
    /// `timestamp`, standing for the event stored at `seq` (none: not stored).
    void restart(const std::string& key, core::Timestamp timestamp, std::optional<std::uint64_t> seq);

    const SeededKeyHash& hash_function() const noexcept { return hash_; }

  private:
    SeededKeyHash hash_;
    std::unordered_map<std::string, NoiseEntry, SeededKeyHash> entries_;
    std::multimap<core::Timestamp, const std::string*> by_last_seen_;
};

/// The dedupe key: "rul_<32 hex>|<version>|<kind>|" (or "<no-rule>|<kind>|") and every capture as
/// "name=value;" in ascending byte order of the names. Nothing is escaped.
std::string render_key(const std::optional<core::RuleRef>& rule,
                       const std::optional<core::CaptureMap>& captures, std::string_view kind);

namespace noise {

struct FilterResult {
    std::vector<core::PendingEvent> kept;  ///< in input order
    std::vector<NoisePatch> patches;       ///< in creation order
    // Beside `kept`: each kept event's dedupe key (empty for one at or above the threshold, which has no
    // entry) and its position among the input events.
    std::vector<std::string> kept_keys;
    std::vector<std::size_t> kept_positions;
    // Beside `patches`: the repeat each one folded, its key and its position among the input events, so
    // that a repeat whose stored event has gone can be stored after all.
    std::vector<core::PendingEvent> patched;
    std::vector<std::string> patched_keys;
    std::vector<std::size_t> patched_positions;
};

/// Folds repeats among one line's events. `now` is the caller's clock reading; it is replaced by the time
/// the filter used when the state has or gets a high-water mark.
FilterResult filter(NoiseState& state, std::vector<core::PendingEvent> events, const NoiseSettings& settings,
                    core::Timestamp& now);

}  // namespace noise
}  // namespace cw::sifters
