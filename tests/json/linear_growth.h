#pragma once

// Linear-time checks that hold on a loaded machine: the same work at size n and 4n, timed in one test, so
// only the growth counts and not the machine's speed.

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace cw::testing {

/// How much longer `run(4 * n)` takes than `run(n)`, each the best of three runs: about 4 for linear
/// work, about 16 for quadratic work. Assert well between the two (for example below 9).
template <class Run>
double growth_ratio(std::size_t n, Run&& run) {
    const auto best_of_three = [&](std::size_t size) {
        auto best = std::chrono::steady_clock::duration::max();
        for (int i = 0; i < 3; ++i) {
            const auto started = std::chrono::steady_clock::now();
            run(size);
            best = std::min(best, std::chrono::steady_clock::now() - started);
        }
        return std::max<double>(1.0, static_cast<double>(best.count()));
    };
    const double small = best_of_three(n);
    const double large = best_of_three(4 * n);
    return large / small;
}

}  // namespace cw::testing
