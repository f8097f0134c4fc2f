#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cw::sifters {

/// A multi-pattern keyword matcher (Aho-Corasick) over bytes, case-sensitive and unanchored, with the
/// standard non-overlapping semantics: scanning left to right, the match that ends first is reported and the
/// scan resumes at its end. At one end position only one pattern is reported: the longest pattern ending
/// there, and among identical patterns the one added first. Empty patterns never match.
/// Immutable once built; safe to share between threads.
class KeywordAutomaton {
  public:
    struct Match {
        std::uint32_t pattern;  ///< index in the pattern list given to `build`
        std::size_t start;
        std::size_t end;  ///< one past the last byte
    };

    /// `ascii_case_insensitive`: "A" to "Z" match "a" to "z" (give the patterns in lower case).
    static KeywordAutomaton build(std::span<const std::string> patterns, bool ascii_case_insensitive = false);

    /// Calls `on_match(Match)` for every reported match, in order.
    template <class OnMatch>
    void scan(std::string_view text, OnMatch&& on_match) const {
        const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
        const auto* const end = begin + text.size();
        const auto* p = begin;
        const unsigned char* seen = nullptr;
        while (p != end) {
            p = skip_to_candidate(p, end, &seen);
            if (p == end) return;
            const std::uint32_t state = advance(p, end, 0, seen);
            if (state == 0) continue;
            if (state < first_match_state_) return;
            const std::uint32_t reported = report_[state / stride_];
            const auto match_end = static_cast<std::size_t>(p - begin);
            on_match(Match{reported, match_end - pattern_lengths_[reported], match_end});
        }
    }

    std::vector<Match> find_all(std::string_view text) const;

    /// Calls `on_match(Match)` for every occurrence of every pattern, overlapping ones included, by end
    /// position and, at one end, longest first. Stops early when `on_match` returns false.
    template <class OnMatch>
    void scan_overlapping(std::string_view text, OnMatch&& on_match) const {
        const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
        const auto* const end = begin + text.size();
        const unsigned char* seen = nullptr;
        const auto* p = skip_to_candidate(begin, end, &seen);
        std::uint32_t state = 0;
        while (p != end) {
            state = advance(p, end, state, seen);
            if (state == 0) {
                p = skip_to_candidate(p, end, &seen);
                continue;
            }
            if (state < first_match_state_) return;
            const auto match_end = static_cast<std::size_t>(p - begin);
            for (std::uint32_t row = state / stride_; row != no_state; row = dictionary_link_[row]) {
                const std::uint32_t pattern = terminal_[row];
                if (pattern == no_pattern) continue;
                if (!on_match(Match{pattern, match_end - pattern_lengths_[pattern], match_end})) return;
            }
        }
    }

  private:
    /// From the root state at `p`: the first position at or after `p` where an occurrence may start, or `end`
    /// when none can. Every pattern is indexed by one run of `gram_` bytes (2 to 4) at an offset of at most
    /// `gram_lookback_`, so an occurrence starts at most that far before the first place an indexed run is
    /// seen. The runs are tested independently of each other, several times faster than the transition chain.
    /// `*seen` is the place of that run.
    const unsigned char* skip_to_candidate(const unsigned char* p, const unsigned char* end,
                                           const unsigned char** seen) const noexcept {
        *seen = p;
        if (gram_ == 0) return p;
        const std::uint64_t* const bits = gram_bits_.data();
        const std::uint32_t mask = gram_mask_;
        const unsigned char* at = p;
        for (;; ++at) {
            if (static_cast<std::size_t>(end - at) < gram_) return end;
            std::uint32_t word = 0;
            if (end - at >= 4) {
                std::memcpy(&word, at, 4);
            } else {
                for (std::uint32_t i = 0; i < gram_; ++i)
                    word |= static_cast<std::uint32_t>(at[i]) << (8 * i);
            }
            const std::uint32_t key = gram_key(word & mask);
            if ((bits[key >> 6] >> (key & 63)) & 1) break;
        }
        *seen = at;
        const auto back = static_cast<std::size_t>(at - p);
        return back > gram_lookback_ ? at - gram_lookback_ : p;
    }
    // Over raw bytes with bit 5 set, so that both cases of a letter give one key; other bytes that meet
    // there only cost a look with the automaton.
    static std::uint32_t gram_key(std::uint32_t word) noexcept {
        return ((word | 0x20202020u) * 0x9e3779b1u) >> 16;
    }

    void index_grams(std::span<const std::string> patterns);

    /// Runs from `state` over [p, end) and stops right after the first byte that reaches a reporting
    /// state, or the root once past `guard` (when skipping is on); returns the state reached. Kept out of
    /// line so that the loop keeps its registers.
    std::uint32_t advance(const unsigned char*& p, const unsigned char* end, std::uint32_t state,
                          const unsigned char* guard) const noexcept;

    static constexpr std::uint32_t no_pattern = UINT32_MAX;
    static constexpr std::uint32_t no_state = UINT32_MAX;

    std::array<std::uint8_t, 256> classes_{};
    std::uint32_t stride_ = 1;  // classes per row
    // States that report a pattern are numbered last, so the scan tells them by one comparison.
    std::uint32_t first_match_state_ = UINT32_MAX;
    // Row-major transition table; a state's id is its row offset (row index * stride_). Small tables are
    // kept in 16 bits so that they stay in the first-level cache.
    std::vector<std::uint32_t> next_;
    std::vector<std::uint16_t> next16_;
    // Per state (row index): the pattern reported on reaching it, or no_pattern.
    std::vector<std::uint32_t> report_;
    std::vector<std::uint32_t> pattern_lengths_;
    // Per state (row index): its own pattern, and the nearest state down its failure chain that has one.
    std::vector<std::uint32_t> terminal_;
    std::vector<std::uint32_t> dictionary_link_;
    // Bits by `gram_key` of the byte runs the patterns are indexed by; `gram_` 0 (no skipping) when a
    // pattern is a single byte.
    std::uint32_t gram_ = 0;
    std::uint32_t gram_lookback_ = 0;
    std::uint32_t gram_mask_ = 0;
    std::vector<std::uint64_t> gram_bits_;
};

}  // namespace cw::sifters
