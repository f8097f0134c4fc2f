/*
 * Scores how close a mistyped word is to each candidate with Jaro similarity and keeps the best
 * one scoring above 0.7; the parser uses closest_match for its "tip" lines.
 */
#include "args/suggest.h"

#include <algorithm>
#include <vector>

namespace cw::args {

double jaro_similarity(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    const std::size_t longer = std::max(a.size(), b.size());
    // Characters match only within this distance: longest length 7 gives 7 / 2 - 1 = 2, while
    // lengths 1 and 2 give 0.
    const std::size_t window = longer / 2 > 0 ? longer / 2 - 1 : 0;
    std::vector<bool> a_matched(a.size(), false);
    std::vector<bool> b_matched(b.size(), false);
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t from = i > window ? i - window : 0;
        const std::size_t to = std::min(i + window + 1, b.size());
        for (std::size_t j = from; j < to; ++j) {
            // Each character of b is matched at most once, to the first equal, unmatched character
            // of a within the window.
            if (b_matched[j] || a[i] != b[j]) continue;
            a_matched[i] = true;
            b_matched[j] = true;
            ++matches;
            break;
        }
    }
    if (matches == 0) return 0.0;
    std::size_t transpositions = 0;
    std::size_t j = 0;
    // Pairs the matched characters of a and b in order; each pair that differs counts as half a
    // transposition in the formula.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a_matched[i]) continue;
        while (!b_matched[j]) ++j;
        if (a[i] != b[j]) ++transpositions;
        ++j;
    }
    const double m = static_cast<double>(matches);
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
            (m - static_cast<double>(transpositions) / 2.0) / m) /
           3.0;
}

std::optional<std::string> closest_match(std::string_view typed, std::span<const std::string> candidates) {
    std::optional<std::string> best;
    // The comparison is strict, so a score of exactly 0.7 is not enough and an earlier candidate
    // wins a tie.
    double best_score = 0.7;
    for (const auto& candidate : candidates) {
        const double score = jaro_similarity(typed, candidate);
        if (score > best_score) {
            best_score = score;
            best = candidate;
        }
    }
    return best;
}

}  // namespace cw::args
