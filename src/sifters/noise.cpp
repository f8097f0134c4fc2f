/*
 * Folds repeated events that fall within a time window, keyed by a text built from an event's
 * rule, kind and captures. Each filter call first moves a high-water clock to the newest event
 * timestamp and expires entries not seen since the window's start. It then renders a key for each
 * below-threshold event and asks NoiseState::sight what that event comes to. A first sighting, or
 * a repeat whose entry has no stored event, is kept. A repeat of an event the same call kept
 * raises that event's counts, and a repeat of a stored event yields a patch. Entries live in a map
 * hashed with SipHash-1-3 under per-state random keys, beside a multimap by last_seen whose front
 * is what expires next.
 */
#include "sifters/noise.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <span>

#include <boost/container/small_vector.hpp>

#include "platform/random.h"
#include "platform/saturating.h"

namespace cw::sifters {
namespace {

// Left rotation by `b` bits; every caller here passes a constant between 13 and 32.
std::uint64_t rotl(std::uint64_t x, int b) noexcept {
    return (x << b) | (x >> (64 - b));
}

// The four SipHash state words; `round` is one compression round, run once per 8-byte block and
// three times to finalize.
struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() noexcept {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

// SipHash-1-3.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view text) noexcept {
    // Each key word is XORed with two fixed constants to seed two of the four state words.
    SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
               k1 ^ 0x7465646279746573ull};
    // Whole 8-byte blocks are copied with memcpy in host byte order, so no unaligned load is made.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t pos = 0;
    for (; pos + 8 <= size; pos += 8) {
        std::uint64_t m;
        std::memcpy(&m, bytes + pos, 8);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // The final block carries the low byte of the length in its top byte and the 0 to 7 leftover
    // bytes below it: for a 10-byte text, bytes 8 and 9 fill bits 0-15 and 10 fills bits 56-63.
    std::uint64_t last = static_cast<std::uint64_t>(size) << 56;
    for (std::size_t i = 0; pos + i < size; ++i)
        last |= static_cast<std::uint64_t>(bytes[pos + i]) << (8 * i);
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    // Finalization flips the low byte of v2, then runs three rounds.
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Both hash keys are filled from the platform random source, so each NoiseState hashes under its
// own seed.
SeededKeyHash random_hash() {
    std::uint64_t keys[2] = {0, 0};
    platform::fill_random(std::as_writable_bytes(std::span(keys)));
    return SeededKeyHash{keys[0], keys[1]};
}

}  // namespace

std::size_t SeededKeyHash::operator()(std::string_view text) const noexcept {
    return static_cast<std::size_t>(siphash13(k0, k1, text));
}

// Each state draws a fresh seed; the map starts with 16 buckets.
NoiseState::NoiseState() : hash_(random_hash()), entries_(16) {}

// The key is hashed once and looked up by view, so no string is built for the search.
NoiseEntry* NoiseState::find(std::string_view key) {
    auto found = entries_.find(key_of(key));
    return found == entries_.end() ? nullptr : &found->second.entry;
}

// The key must be absent: otherwise emplace returns the existing node and the index gains a second
// pointer to it. The index holds pointers to map nodes, which unordered_map keeps in place across
// rehashes.
NoiseState::Entries::iterator NoiseState::emplace(KeyView key, NoiseEntry entry) {
    const auto item = entries_.emplace(StoredKey{std::string(key.text), key.hash}, Slot{entry}).first;
    by_last_seen_.emplace(entry.last_seen, &*item);
    return item;
}

// Example: a key first seen in call 7 is Kept with count 1 and kept_call 7; again in call 7 it is
// Folded with count 2; in call 8 after remember_seq it is Patched with count 3; in call 8 with no
// seq it is Kept again with count 3 and the first first_seen.
NoiseState::Sighting NoiseState::sight(KeyView key, core::Timestamp seen, std::uint64_t call,
                                       std::size_t kept, std::vector<NoisePatch>& patches) {
    using Kind = Sighting::Kind;
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
        const auto item = emplace(key, NoiseEntry{std::nullopt, seen, seen, 1});
        item->second.kept_call = call;
        item->second.kept = kept;
        return {Kind::Kept, item->first.text, 0, 1, seen};
    }
    Slot& slot = found->second;
    NoiseEntry& entry = slot.entry;
    // The count stops at the uint32 maximum rather than wrapping.
    entry.count = platform::saturating_add<std::uint32_t>(entry.count, 1);
    // Only a changed timestamp touches the index, so repeats at one instant cost no index work.
    if (entry.last_seen != seen) move_last_seen(*found, seen);
    // Checked before `seq`, so a repeat within the call that kept the key's event folds into it
    // rather than patching.
    if (slot.kept_call == call) return {Kind::Folded, {}, slot.kept, entry.count, entry.first_seen};
    const std::string_view stored = found->first.text;
    if (entry.seq) {
        // The patch carries the entry's running count and first_seen with this sighting as
        // last_seen, not a difference.
        patches.push_back(NoisePatch{*entry.seq, entry.count, entry.first_seen, seen});
        return {Kind::Patched, stored, 0, entry.count, entry.first_seen};
    }
    // No stored event: this sighting is kept and becomes the event later repeats of this call fold
    // into.
    slot.kept_call = call;
    slot.kept = kept;
    return {Kind::Kept, stored, 0, entry.count, entry.first_seen};
}

NoiseEntry& NoiseState::insert(std::string_view key, NoiseEntry entry) {
    return emplace(key_of(key), entry)->second.entry;
}

// Searches the nodes sharing the old timestamp for the one pointing at this item and rekeys that
// node.
void NoiseState::move_last_seen(Entries::value_type& item, core::Timestamp last_seen) {
    NoiseEntry& entry = item.second.entry;
    auto [begin, end] = by_last_seen_.equal_range(entry.last_seen);
    for (auto it = begin; it != end; ++it) {
        if (it->second == &item) {
            // The index's own node moves, so that a repeat costs no allocation.
            auto node = by_last_seen_.extract(it);
            node.key() = last_seen;
            by_last_seen_.insert(std::move(node));
            entry.last_seen = last_seen;
            return;
        }
    }
    // No index node pointed at the item, so a new one is added and expiry still reaches it.
    entry.last_seen = last_seen;
    by_last_seen_.emplace(last_seen, &item);
}

void NoiseState::set_last_seen(std::string_view key, NoiseEntry& entry, core::Timestamp last_seen) {
    const auto found = entries_.find(key_of(key));
    // The index tracks only map entries, so an `entry` that is not the map's own for this key just
    // has its field set.
    if (found == entries_.end() || &found->second.entry != &entry) {
        entry.last_seen = last_seen;
        return;
    }
    move_last_seen(*found, last_seen);
}

// Pops index nodes in ascending last_seen until one reaches the cutoff, erasing each one's map
// entry by its stored hash; an entry exactly at the cutoff stays.
void NoiseState::expire_before(core::Timestamp cutoff) {
    while (!by_last_seen_.empty() && by_last_seen_.begin()->first < cutoff) {
        const StoredKey& key = by_last_seen_.begin()->second->first;
        entries_.erase(entries_.find(KeyView{key.text, key.hash}));
        by_last_seen_.erase(by_last_seen_.begin());
    }
}

namespace {

// "rul_<32 hex>|<version>|<kind>|" or "<no-rule>|<kind>|", into `key`, which it replaces.
void render_key_head(std::string& key, const core::RuleRef* rule, std::string_view kind) {
    key.clear();
    if (rule != nullptr) {
        static constexpr char digits[] = "0123456789abcdef";
        // The buffer holds the prefix, an underscore and 32 hex digits, two lowercase digits per
        // id byte, so it fits an id of 16 bytes.
        char text[core::RuleId::prefix.size() + 1 + 32];
        std::memcpy(text, core::RuleId::prefix.data(), core::RuleId::prefix.size());
        char* hex = text + core::RuleId::prefix.size();
        *hex++ = '_';
        for (const std::uint8_t byte : rule->id.bytes()) {
            *hex++ = digits[byte >> 4];
            *hex++ = digits[byte & 0x0f];
        }
        key.append(text, sizeof text);
        key += '|';
        // digits10 + 1 gives ten characters, enough for 4294967295, so to_chars always has room.
        char version[std::numeric_limits<std::uint32_t>::digits10 + 1];
        const auto written = std::to_chars(version, version + sizeof version, rule->version);
        key.append(version, written.ptr);
    } else {
        key += "<no-rule>";
    }
    key += '|';
    key += kind;
    key += '|';
}

// Every capture as "name=value;" in ascending byte order of the names, written in one piece past what `key`
// holds. A match has a handful of captures: their order is found on the stack.
template <class Entry, class Name, class Value>
void render_captures(std::string& key, std::span<const Entry> captures, Name name, Value value) {
    // An empty span leaves `key` unchanged, with no separator added.
    if (captures.empty()) return;
    boost::container::small_vector<const Entry*, 16> sorted;
    // Each capture adds its name, its value and the '=' and ';' to the length, so the key is
    // resized once.
    std::size_t size = key.size();
    for (const auto& entry : captures) {
        sorted.push_back(&entry);
        size += std::string_view(name(entry)).size() + std::string_view(value(entry)).size() + 2;
    }
    // Names compare as raw bytes, so "B" sorts before "a"; std::sort gives equal names no set
    // order.
    std::sort(sorted.begin(), sorted.end(), [&](const Entry* a, const Entry* b) {
        return std::string_view(name(*a)) < std::string_view(name(*b));
    });
    // Writing starts at the old end and ends exactly at `size`. Example: "x|" with bb=22 and a=1
    // becomes "x|a=1;bb=22;".
    std::size_t at = key.size();
    key.resize(size);
    char* out = key.data();
    const auto put = [&](std::string_view text) {
        std::memcpy(out + at, text.data(), text.size());
        at += text.size();
    };
    for (const Entry* entry : sorted) {
        put(name(*entry));
        out[at++] = '=';
        put(value(*entry));
        out[at++] = ';';
    }
}

}  // namespace

void render_key_into(std::string& key, const std::optional<core::RuleRef>& rule,
                     const std::optional<core::CaptureMap>& captures, std::string_view kind) {
    // An absent rule becomes a null pointer, which selects the "<no-rule>" head.
    render_key_head(key, rule ? &*rule : nullptr, kind);
    if (captures) {
        render_captures(
            key, std::span<const core::CaptureMap::Entry>(captures->entries()),
            [](const core::CaptureMap::Entry& e) -> const std::string& { return e.first; },
            [](const core::CaptureMap::Entry& e) -> const std::string& { return e.second; });
    }
}

std::string render_key(const std::optional<core::RuleRef>& rule,
                       const std::optional<core::CaptureMap>& captures, std::string_view kind) {
    std::string key;
    key.reserve(64);
    render_key_into(key, rule, captures, kind);
    return key;
}

void NoiseState::remember_seq(std::string_view key, std::uint64_t seq) {
    // A key that has expired or was never seen is ignored.
    if (NoiseEntry* entry = find(key)) entry->seq = seq;
}

void NoiseState::restart(std::string_view key, core::Timestamp timestamp, std::optional<std::uint64_t> seq) {
    // An expired key is left absent. Otherwise the entry restarts at one occurrence at
    // `timestamp`, and its last_seen moves so the index follows.
    const auto found = entries_.find(key_of(key));
    if (found == entries_.end()) return;
    NoiseEntry& entry = found->second.entry;
    entry.seq = seq;
    entry.count = 1;
    entry.first_seen = timestamp;
    if (entry.last_seen != timestamp) move_last_seen(*found, timestamp);
}

namespace noise {

FilterResult filter(NoiseState& state, std::vector<core::PendingEvent> events, const NoiseSettings& settings,
                    core::Timestamp& now) {
    FilterResult result;
    // The events were taken by value, so filter_into moves them out of this function's own copy.
    filter_into(result, state, events, settings, now);
    return result;
}

namespace {

// Steps 1 and 2 of a call: the filter's now (from the events' newest timestamp) and expiry.
template <class Items>
void advance_clock(NoiseState& state, const Items& items, const NoiseSettings& settings,
                   core::Timestamp& now) {
    // Now becomes the larger of the high-water mark and the newest item timestamp. Example:
    // high-water 100 and items at 90 and 95 give 100; an item at 120 gives 120. With neither,
    // `now` keeps the caller's reading.
    std::optional<core::Timestamp> newest;
    for (const auto& item : items) {
        if (!newest || item.timestamp > *newest) newest = item.timestamp;
    }
    if (state.high_water || newest) {
        core::Timestamp used = state.high_water ? *state.high_water : *newest;
        if (newest && *newest > used) used = *newest;
        state.high_water = used;
        now = used;
    }

    // The window is clamped to the int64 maximum before the checked subtraction; when that gives
    // no value, nothing expires.
    const auto window =
        std::min<std::uint64_t>(settings.window_secs, std::numeric_limits<std::int64_t>::max());
    if (const auto cutoff = now.checked_sub_seconds(window)) {
        state.expire_before(*cutoff);
    }
}

}  // namespace

void filter_into(FilterResult& result, NoiseState& state, std::vector<core::PendingEvent>& events,
                 const NoiseSettings& settings, core::Timestamp& now) {
    result.kept.clear();
    result.patches.clear();
    result.kept_keys.clear();
    result.kept_positions.clear();
    result.patched.clear();
    result.patched_keys.clear();
    result.patched_positions.clear();
    // Clock and expiry run even for an empty batch, so time moves on lines with no events.
    advance_clock(state, events, settings, now);

    if (events.empty()) return;
    // Repeats inside this call are told by the entry itself: the call that kept an event of its key.
    const std::uint64_t call = ++state.calls_;
    // Events ranked at or above the threshold get no key; an empty view in kept_keys keeps it
    // parallel to kept.
    const auto threshold = core::severity_rank(settings.severity_threshold);
    // Keys are rendered into the state's reused string; the views sight returns are of the map's
    // copy, not this buffer.
    std::string& text = state.key_text_;
    for (std::size_t position = 0; position < events.size(); ++position) {
        auto& event = events[position];
        if (core::severity_rank(event.severity) >= threshold) {
            result.kept.push_back(std::move(event));
            result.kept_keys.emplace_back();
            result.kept_positions.push_back(position);
            continue;
        }
        render_key_into(text, event.rule, event.captures, event.kind);
        const NoiseState::Sighting seen =
            state.sight(state.key_of(text), event.timestamp, call, result.kept.size(), result.patches);
        switch (seen.kind) {
            case NoiseState::Sighting::Kind::Folded: {
                // The repeat itself is dropped; only the earlier kept event takes the new counts.
                auto& kept = result.kept[seen.folded_into];
                kept.count = seen.count;
                kept.first_seen = seen.first_seen;
                kept.last_seen = event.timestamp;
                break;
            }
            case NoiseState::Sighting::Kind::Patched:
                // Patched repeats are kept aside with key and position, so a caller whose stored
                // event is gone can still store one.
                result.patched.push_back(std::move(event));
                result.patched_keys.push_back(seen.stored);
                result.patched_positions.push_back(position);
                break;
            case NoiseState::Sighting::Kind::Kept:
                event.count = seen.count;
                event.first_seen = seen.first_seen;
                event.last_seen = event.timestamp;
                result.kept.push_back(std::move(event));
                result.kept_keys.push_back(seen.stored);
                result.kept_positions.push_back(position);
                break;
        }
    }
}

void filter_offers_into(OfferResult& result, NoiseState& state, std::span<const Offer> offers,
                        const NoiseSettings& settings, core::Timestamp& now) {
    result.kept.clear();
    result.patches.clear();
    result.patched_positions.clear();
    result.patched_keys.clear();
    advance_clock(state, offers, settings, now);

    if (offers.empty()) return;
    const std::uint64_t call = ++state.calls_;
    const auto threshold = core::severity_rank(settings.severity_threshold);
    std::string& text = state.key_text_;
    for (std::size_t position = 0; position < offers.size(); ++position) {
        const Offer& offer = offers[position];
        if (core::severity_rank(offer.severity) >= threshold) {
            // An above-threshold offer passes unaggregated with count 1, as its built event would
            // pass through filter_into.
            result.kept.push_back(OfferResult::Kept{position, false, 1, {}, {}, {}});
            continue;
        }
        // The head is the same for every offer of a rule: the last one rendered is kept.
        if (state.head_rule_ != offer.rule || state.head_kind_ != offer.kind || state.head_.empty()) {
            // An empty head forces a render on first use even when rule and kind match the stored
            // ones.
            render_key_head(state.head_, offer.rule ? &*offer.rule : nullptr, offer.kind);
            state.head_rule_ = offer.rule;
            state.head_kind_.assign(offer.kind);
        }
        // Head plus sorted captures gives the text render_key_into makes for the built event with
        // the same captures, so offers and events share entries.
        text.assign(state.head_);
        render_captures(
            text, offer.captures, [](const core::CaptureView& c) { return c.name; },
            [](const core::CaptureView& c) { return c.value; });
        const NoiseState::Sighting seen =
            state.sight(state.key_of(text), offer.timestamp, call, result.kept.size(), result.patches);
        switch (seen.kind) {
            case NoiseState::Sighting::Kind::Folded: {
                auto& kept = result.kept[seen.folded_into];
                kept.count = seen.count;
                kept.first_seen = seen.first_seen;
                kept.last_seen = offer.timestamp;
                break;
            }
            case NoiseState::Sighting::Kind::Patched:
                result.patched_positions.push_back(position);
                result.patched_keys.push_back(seen.stored);
                break;
            case NoiseState::Sighting::Kind::Kept:
                // The key view is the map's own text, as for FilterResult::kept_keys.
                result.kept.push_back(OfferResult::Kept{position, true, seen.count, seen.first_seen,
                                                        offer.timestamp, seen.stored});
                break;
        }
    }
}

}  // namespace noise
}  // namespace cw::sifters
