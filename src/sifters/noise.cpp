#include "sifters/noise.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "platform/random.h"
#include "platform/saturating.h"

namespace cw::sifters {
namespace {

std::uint64_t rotl(std::uint64_t x, int b) noexcept {
    return (x << b) | (x >> (64 - b));
}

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
    SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
               k1 ^ 0x7465646279746573ull};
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
    std::uint64_t last = static_cast<std::uint64_t>(size) << 56;
    for (std::size_t i = 0; pos + i < size; ++i)
        last |= static_cast<std::uint64_t>(bytes[pos + i]) << (8 * i);
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

SeededKeyHash random_hash() {
    std::uint64_t keys[2] = {0, 0};
    platform::fill_random(std::as_writable_bytes(std::span(keys)));
    return SeededKeyHash{keys[0], keys[1]};
}

}  // namespace

std::size_t SeededKeyHash::operator()(std::string_view text) const noexcept {
    return static_cast<std::size_t>(siphash13(k0, k1, text));
}

NoiseState::NoiseState() : hash_(random_hash()), entries_(16, hash_) {}

NoiseEntry* NoiseState::find(const std::string& key) {
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : &found->second;
}

NoiseEntry& NoiseState::insert(const std::string& key, NoiseEntry entry) {
    const auto item = entries_.emplace(key, entry).first;
    by_last_seen_.emplace(item->second.last_seen, &item->first);
    return item->second;
}

void NoiseState::set_last_seen(const std::string& key, NoiseEntry& entry, core::Timestamp last_seen) {
    auto [begin, end] = by_last_seen_.equal_range(entry.last_seen);
    for (auto it = begin; it != end; ++it) {
        if (*it->second == key) {
            by_last_seen_.erase(it);
            break;
        }
    }
    entry.last_seen = last_seen;
    const auto& stored_key = entries_.find(key)->first;
    by_last_seen_.emplace(last_seen, &stored_key);
}

void NoiseState::expire_before(core::Timestamp cutoff) {
    while (!by_last_seen_.empty() && by_last_seen_.begin()->first < cutoff) {
        entries_.erase(*by_last_seen_.begin()->second);
        by_last_seen_.erase(by_last_seen_.begin());
    }
}

std::string render_key(const std::optional<core::RuleRef>& rule,
                       const std::optional<core::CaptureMap>& captures, std::string_view kind) {
    std::string key;
    key.reserve(64);
    if (rule) {
        key += rule->id.to_string();
        key += '|';
        key += std::to_string(rule->version);
    } else {
        key += "<no-rule>";
    }
    key += '|';
    key += kind;
    key += '|';
    if (captures && !captures->empty()) {
        std::vector<const core::CaptureMap::Entry*> sorted;
        sorted.reserve(captures->size());
        for (const auto& entry : *captures) sorted.push_back(&entry);
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto* a, const auto* b) { return a->first < b->first; });
        for (const auto* entry : sorted) {
            key += entry->first;
            key += '=';
            key += entry->second;
            key += ';';
        }
    }
    return key;
}

void NoiseState::remember_seq(const std::string& key, std::uint64_t seq) {
    if (NoiseEntry* entry = find(key)) entry->seq = seq;
}

void NoiseState::restart(const std::string& key, core::Timestamp timestamp,
                         std::optional<std::uint64_t> seq) {
    NoiseEntry* entry = find(key);
    if (entry == nullptr) return;
    entry->seq = seq;
    entry->count = 1;
    entry->first_seen = timestamp;
    if (entry->last_seen != timestamp) set_last_seen(key, *entry, timestamp);
}

namespace noise {

FilterResult filter(NoiseState& state, std::vector<core::PendingEvent> events, const NoiseSettings& settings,
                    core::Timestamp& now) {
    std::optional<core::Timestamp> newest;
    for (const auto& event : events) {
        if (!newest || event.timestamp > *newest) newest = event.timestamp;
    }
    if (state.high_water || newest) {
        core::Timestamp used = state.high_water ? *state.high_water : *newest;
        if (newest && *newest > used) used = *newest;
        state.high_water = used;
        now = used;
    }

    const auto window =
        std::min<std::uint64_t>(settings.window_secs, std::numeric_limits<std::int64_t>::max());
    if (const auto cutoff = now.checked_sub_seconds(window)) {
        state.expire_before(*cutoff);
    }

    FilterResult result;
    if (events.empty()) return result;
    result.kept.reserve(events.size());
    // Key to position in `kept`, for repeats inside this call.
    std::unordered_map<std::string, std::size_t, SeededKeyHash> kept_in_call(4, state.hash_function());
    const auto threshold = core::severity_rank(settings.severity_threshold);
    for (std::size_t position = 0; position < events.size(); ++position) {
        auto& event = events[position];
        if (core::severity_rank(event.severity) >= threshold) {
            result.kept.push_back(std::move(event));
            result.kept_keys.emplace_back();
            result.kept_positions.push_back(position);
            continue;
        }
        std::string key = render_key(event.rule, event.captures, event.kind);
        if (NoiseEntry* found = state.find(key)) {
            NoiseEntry& entry = *found;
            entry.count = platform::saturating_add<std::uint32_t>(entry.count, 1);
            state.set_last_seen(key, entry, event.timestamp);
            if (auto earlier = kept_in_call.find(key); earlier != kept_in_call.end()) {
                auto& kept = result.kept[earlier->second];
                kept.count = entry.count;
                kept.first_seen = entry.first_seen;
                kept.last_seen = event.timestamp;
            } else if (entry.seq) {
                result.patches.push_back(
                    NoisePatch{*entry.seq, entry.count, entry.first_seen, event.timestamp});
                result.patched.push_back(std::move(event));
                result.patched_keys.push_back(std::move(key));
                result.patched_positions.push_back(position);
            } else {
                event.count = entry.count;
                event.first_seen = entry.first_seen;
                event.last_seen = event.timestamp;
                kept_in_call.emplace(key, result.kept.size());
                result.kept.push_back(std::move(event));
                result.kept_keys.push_back(std::move(key));
                result.kept_positions.push_back(position);
            }
        } else {
            state.insert(key, NoiseEntry{std::nullopt, event.timestamp, event.timestamp, 1});
            event.count = 1;
            event.first_seen = event.timestamp;
            event.last_seen = event.timestamp;
            kept_in_call.emplace(key, result.kept.size());
            result.kept.push_back(std::move(event));
            result.kept_keys.push_back(std::move(key));
            result.kept_positions.push_back(position);
        }
    }
    return result;
}

}  // namespace noise
}  // namespace cw::sifters
