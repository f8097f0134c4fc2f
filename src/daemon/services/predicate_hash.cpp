/*
 * Turns a subscription predicate into a canonical byte string and hashes it, so filters that
 * differ only in the order of their lists get the same hash. Each optional field is written as a
 * presence byte and its value. Lists are sorted before they are written, and each text is closed
 * by a 0xFF byte.
 */
#include "daemon/services/predicate_hash.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "core/severity.h"
#include "sifters/noise.h"

namespace cw::daemon::subscriptions {

namespace {

// Writes the value's eight bytes lowest first, so 3 becomes 03 00 00 00 00 00 00 00.
void put_u64_le(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The count prefix and the 0xFF after each text keep ["ab","c"] apart from ["a","bc"]:
// "ab\xFFc\xFF" differs from "a\xFFbc\xFF".
void put_texts(std::string& out, const std::vector<std::string>& texts) {
    put_u64_le(out, texts.size());
    for (const auto& text : texts) {
        out.append(text);
        out.push_back(static_cast<char>(0xFF));
    }
}

// Sorts the ids by their text forms bytewise rather than by id value, and keeps any repeats,
// unlike the kinds list.
template <class Id>
void put_ids(std::string& out, char selector, const std::vector<Id>& ids) {
    out.push_back(selector);
    std::vector<std::string> texts;
    texts.reserve(ids.size());
    for (const auto& id : ids) texts.push_back(id.to_string());
    std::sort(texts.begin(), texts.end());
    put_texts(out, texts);
}

}  // namespace

std::uint64_t siphash13_zero_keys(std::string_view bytes) noexcept {
    // The hasher yields a std::size_t, and this check makes the cast to 64 bits lossless.
    static_assert(sizeof(std::size_t) * CHAR_BIT == 64, "the keyed hash yields 64 bits");
    return static_cast<std::uint64_t>(sifters::SeededKeyHash{0, 0}(bytes));
}

std::string predicate_hash_input(const cw::ipc::SubscriptionPredicate& predicate) {
    std::string out;
    if (predicate.severity_min) {
        out.push_back(1);
        // Writes the severity as its rank byte rather than its name.
        out.push_back(static_cast<char>(core::severity_rank(*predicate.severity_min)));
    } else {
        out.push_back(0);
    }
    if (predicate.kind) {
        out.push_back(1);
        std::vector<std::string> kinds = *predicate.kind;
        std::sort(kinds.begin(), kinds.end());
        // Drops repeats after sorting, so ["b","a","a"] is written as count 2 followed by "a" and
        // "b".
        kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
        put_texts(out, kinds);
    } else {
        out.push_back(0);
    }
    if (predicate.tag) {
        out.push_back(1);
        out.append(*predicate.tag);
        out.push_back(static_cast<char>(0xFF));
    } else {
        out.push_back(0);
    }
    using Sel = cw::ipc::SubscriptionSourceSel;
    std::visit(
        [&out]<class S>(const S& sel) {
            // All writes selector 0 and no list; put_ids writes selector 1, 2 or 3 for the other
            // three cases.
            if constexpr (std::is_same_v<S, Sel::All>) {
                out.push_back(0);
            } else if constexpr (std::is_same_v<S, Sel::Jobs>) {
                put_ids(out, 1, sel.jobs);
            } else if constexpr (std::is_same_v<S, Sel::Buckets>) {
                put_ids(out, 2, sel.buckets);
            } else {
                put_ids(out, 3, sel.probes);
            }
        },
        predicate.sources.value);
    return out;
}

std::uint64_t predicate_hash(const cw::ipc::SubscriptionPredicate& predicate) {
    return siphash13_zero_keys(predicate_hash_input(predicate));
}

}  // namespace cw::daemon::subscriptions
