#pragma once

// Linear-time checks that hold on a loaded machine: the same work at size n and 4n, timed in one test, so
// only the growth counts and not the machine's speed.

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace cw::testing {

/// How much longer `run(4 * n)` takes than `run(n)`: about 4 for linear work, about 16 for quadratic work.
/// Assert well between the two (for example below 9). The two sizes are timed in alternation and each
/// keeps its best time, so a burst of load on the machine lands on both; more rounds are run while the
/// ratio still looks high, which a quadratic cost survives and a noisy linear one does not.
template <class Run>
double growth_ratio(std::size_t n, Run&& run) {
    using Clock = std::chrono::steady_clock;
    const auto timed = [&](std::size_t size) {
        const auto started = Clock::now();
        run(size);
        return Clock::now() - started;
    };
    auto small = Clock::duration::max();
    auto large = Clock::duration::max();
    double ratio = 0;
    for (int round = 0; round < 8; ++round) {
        small = std::min(small, timed(n));
        large = std::min(large, timed(4 * n));
        ratio = static_cast<double>(large.count()) / std::max<double>(1.0, static_cast<double>(small.count()));
        if (round >= 2 && ratio < 6.0) break;
    }
    return ratio;
}

}  // namespace cw::testing
