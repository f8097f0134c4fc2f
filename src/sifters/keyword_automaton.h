#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        const std::uint32_t* next = next_.data();
        std::uint32_t state = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            state = next[state + classes_[bytes[i]]];
            if (state >= first_match_state_) [[unlikely]] {
                const std::uint32_t reported = report_[state >> shift_];
                const std::size_t end = i + 1;
                on_match(Match{reported, end - pattern_lengths_[reported], end});
                state = 0;
            }
        }
    }

    std::vector<Match> find_all(std::string_view text) const;

    /// Calls `on_match(Match)` for every occurrence of every pattern, overlapping ones included, by end
    /// position and, at one end, longest first. Stops early when `on_match` returns false.
    template <class OnMatch>
    void scan_overlapping(std::string_view text, OnMatch&& on_match) const {
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        std::uint32_t state = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            state = next_[state + classes_[bytes[i]]];
            if (state < first_match_state_) [[likely]]
                continue;
            for (std::uint32_t row = state >> shift_; row != no_state; row = dictionary_link_[row]) {
                const std::uint32_t pattern = terminal_[row];
                if (pattern == no_pattern) continue;
                if (!on_match(Match{pattern, i + 1 - pattern_lengths_[pattern], i + 1})) return;
            }
        }
    }

    std::size_t pattern_count() const { return pattern_lengths_.size(); }
    std::size_t state_count() const { return report_.size(); }

  private:
    static constexpr std::uint32_t no_pattern = UINT32_MAX;
    static constexpr std::uint32_t no_state = UINT32_MAX;

    std::array<std::uint8_t, 256> classes_{};
    std::uint32_t shift_ = 0;  // log2 of the row stride
    // States that report a pattern are numbered last, so the scan tells them by one comparison.
    std::uint32_t first_match_state_ = UINT32_MAX;
    // Row-major transition table; a state's id is its row offset (row index << shift_).
    std::vector<std::uint32_t> next_;
    // Per state (row index): the pattern reported on reaching it, or no_pattern.
    std::vector<std::uint32_t> report_;
    std::vector<std::uint32_t> pattern_lengths_;
    // Per state (row index): its own pattern, and the nearest state down its failure chain that has one.
    std::vector<std::uint32_t> terminal_;
    std::vector<std::uint32_t> dictionary_link_;
};

}  // namespace cw::sifters
