#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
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

class NoiseState;
namespace noise {
struct FilterResult;
struct Offer;
struct OfferResult;
void filter_into(FilterResult& result, NoiseState& state, std::vector<core::PendingEvent>& events,
                 const NoiseSettings& settings, core::Timestamp& now);
void filter_offers_into(OfferResult& result, NoiseState& state, std::span<const Offer> offers,
                        const NoiseSettings& settings, core::Timestamp& now);
}  // namespace noise

/// One probe's memory of recent dedupe keys, with an index by `last_seen` so that expiry costs nothing
/// on the many lines where nothing expires. Each key is hashed once when it is seen and keeps its hash.
/// Not thread-safe: one line at a time.
class NoiseState {
  public:
    NoiseState();

    std::optional<core::Timestamp> high_water;  ///< the latest "now" used; never moves back

    std::size_t size() const noexcept { return entries_.size(); }
    NoiseEntry* find(std::string_view key);
    /// Adds a new key (it must not be present).
    NoiseEntry& insert(std::string_view key, NoiseEntry entry);
    /// Moves an entry's `last_seen`, keeping the index in step.
    void set_last_seen(std::string_view key, NoiseEntry& entry, core::Timestamp last_seen);
    /// Removes every entry whose `last_seen` is earlier than `cutoff`.
    void expire_before(core::Timestamp cutoff);

    /// After the event of `key` was stored at `seq`: the key's entry, if any, now points at it.
    void remember_seq(std::string_view key, std::uint64_t seq);
    /// The stored event of `key` is gone (evicted): the entry starts again from one occurrence at
    /// `timestamp`, standing for the event stored at `seq` (none: not stored).
    void restart(std::string_view key, core::Timestamp timestamp, std::optional<std::uint64_t> seq);

    const SeededKeyHash& hash_function() const noexcept { return hash_; }

  private:
    friend void noise::filter_into(noise::FilterResult&, NoiseState&, std::vector<core::PendingEvent>&,
                                   const NoiseSettings&, core::Timestamp&);
    friend void noise::filter_offers_into(noise::OfferResult&, NoiseState&, std::span<const noise::Offer>,
                                          const NoiseSettings&, core::Timestamp&);

    // A key as the map holds it, or as it is looked up: its text and its hash under this state's seed.
    struct StoredKey {
        std::string text;
        std::size_t hash;
    };
    struct KeyView {
        std::string_view text;
        std::size_t hash;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(const StoredKey& key) const noexcept { return key.hash; }
        std::size_t operator()(const KeyView& key) const noexcept { return key.hash; }
    };
    struct KeyEqual {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept {
            return a.hash == b.hash && std::string_view(a.text) == std::string_view(b.text);
        }
    };
    struct Slot {
        NoiseEntry entry;
        std::uint64_t kept_call = 0;  ///< the filter call that kept an event of the key (0: none)
        std::size_t kept = 0;         ///< its position among that call's kept events
    };
    using Entries = std::unordered_map<StoredKey, Slot, KeyHash, KeyEqual>;
    using Index = std::multimap<core::Timestamp, Entries::iterator::pointer>;

    KeyView key_of(std::string_view text) const noexcept { return {text, hash_(text)}; }
    Entries::iterator emplace(KeyView key, NoiseEntry entry);
    void move_last_seen(Entries::value_type& item, core::Timestamp last_seen);

    // What an event of `key` seen at `seen` comes to in the filter call `call`, of which `kept` events are
    // kept so far: a repeat of one the call kept counts toward it (`Folded`), a repeat of a stored event
    // patches it (`Patched`, the patch added to `patches`), any other is kept (`Kept`) with the entry's
    // counts, and the entry notes its place.
    struct Sighting {
        enum class Kind { Folded, Patched, Kept } kind;
        std::string_view stored;      ///< the entry's key (`Patched`, `Kept`)
        std::size_t folded_into = 0;  ///< `Folded`: the kept event's place
        std::uint32_t count = 1;      ///< the entry's, this one counted
        core::Timestamp first_seen;
    };
    Sighting sight(KeyView key, core::Timestamp seen, std::uint64_t call, std::size_t kept,
                   std::vector<NoisePatch>& patches);

    SeededKeyHash hash_;
    Entries entries_;
    Index by_last_seen_;
    std::uint64_t calls_ = 0;  // filter calls so far, to tell this call's kept keys from earlier ones
    std::string key_text_;     // the key being rendered: its room is kept from event to event
    // The head of the last offer's key ("rul_...|version|kind|"), and the rule and kind it is of.
    std::string head_;
    std::optional<core::RuleRef> head_rule_;
    std::string head_kind_;
};

/// The dedupe key: "rul_<32 hex>|<version>|<kind>|" (or "<no-rule>|<kind>|") and every capture as
/// "name=value;" in ascending byte order of the names. Nothing is escaped.
std::string render_key(const std::optional<core::RuleRef>& rule,
                       const std::optional<core::CaptureMap>& captures, std::string_view kind);
/// The same into `key`, which it replaces.
void render_key_into(std::string& key, const std::optional<core::RuleRef>& rule,
                     const std::optional<core::CaptureMap>& captures, std::string_view kind);

namespace noise {

struct FilterResult {
    std::vector<core::PendingEvent> kept;  ///< in input order
    std::vector<NoisePatch> patches;       ///< in creation order
    // Beside `kept`: each kept event's dedupe key (empty for one at or above the threshold, which has no
    // entry) and its position among the input events. The keys are views of the state's own, valid until
    // its next `filter` or `expire_before`.
    std::vector<std::string_view> kept_keys;
    std::vector<std::size_t> kept_positions;
    // Beside `patches`: the repeat each one folded, its key and its position among the input events, so
    // that a repeat whose stored event has gone can be stored after all.
    std::vector<core::PendingEvent> patched;
    std::vector<std::string_view> patched_keys;
    std::vector<std::size_t> patched_positions;
};

/// What the filter reads of an event that is not built yet: an event with these fields, count 1 and no
/// first or last occurrence, is filtered as `filter` would filter it.
struct Offer {
    std::optional<core::RuleRef> rule;
    std::string_view kind;
    core::Severity severity = core::Severity::Info;
    core::Timestamp timestamp;
    std::span<const core::CaptureView> captures;  ///< distinct names
};

/// What `filter` makes of offers, told by their positions.
struct OfferResult {
    struct Kept {
        std::size_t position = 0;  ///< among the offers
        /// False for an event at or above the threshold, which passes as it is (and has no key); else
        /// the event passes with these.
        bool aggregated = false;
        std::uint32_t count = 1;
        core::Timestamp first_seen;
        core::Timestamp last_seen;
        std::string_view key;  ///< a view of the state's own, as `FilterResult::kept_keys`
    };
    std::vector<Kept> kept;           ///< in input order
    std::vector<NoisePatch> patches;  ///< in creation order
    // Beside `patches`: the offer each one folded and its key.
    std::vector<std::size_t> patched_positions;
    std::vector<std::string_view> patched_keys;
};

/// Folds repeats among one line's events. `now` is the caller's clock reading; it is replaced by the time
/// the filter used when the state has or gets a high-water mark.
FilterResult filter(NoiseState& state, std::vector<core::PendingEvent> events, const NoiseSettings& settings,
                    core::Timestamp& now);
/// The same into `result`, which it clears first (its buffers stay), moving the events out of `events`.
void filter_into(FilterResult& result, NoiseState& state, std::vector<core::PendingEvent>& events,
                 const NoiseSettings& settings, core::Timestamp& now);
/// The same of events not yet built: the events an offer stands for fare as `filter_into` would have them
/// fare, and only the kept ones (and the repeats whose patch finds its event gone) need to be built.
void filter_offers_into(OfferResult& result, NoiseState& state, std::span<const Offer> offers,
                        const NoiseSettings& settings, core::Timestamp& now);

}  // namespace noise
}  // namespace cw::sifters
