#pragma once

// Linear-time checks that hold on a loaded machine: the same work at size n and 4n, measured in one test
// on the CPU time of the thread that does it, so neither the machine's speed nor the time the thread
// waits for a CPU counts, only the growth.

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace cw::testing {

/// The CPU time the calling thread has used, in nanoseconds.
inline std::int64_t thread_cpu_nanos() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

/// Keeps what the process frees for its next allocations: otherwise the allocator hands large blocks back
/// to the kernel and takes them again, and the page faults of that, which cost far more on some machines (a
/// virtual one) than the work measured, grow with the block's size faster than the work does.
inline void keep_freed_memory() {
    static const bool kept = [] {
        (void)::mallopt(M_MMAP_THRESHOLD, 256 << 20);
        (void)::mallopt(M_TRIM_THRESHOLD, 1 << 30);
        return true;
    }();
    (void)kept;
}

/// How much more CPU time `run(4 * n)` takes than `run(n)`: about 4 for linear work, about 16 for quadratic
/// work. Assert well between the two (for example below 9). The two sizes are measured in alternation and
/// each keeps its least time, so what load still costs (caches another process took over) lands on both;
/// more rounds are run while the ratio still looks high, which a quadratic cost survives and a noisy linear
/// one does not.
template <class Run>
double growth_ratio(std::size_t n, Run&& run) {
    keep_freed_memory();
    const auto measured = [&](std::size_t size) {
        const auto started = thread_cpu_nanos();
        run(size);
        return thread_cpu_nanos() - started;
    };
    std::int64_t small = INT64_MAX;
    std::int64_t large = INT64_MAX;
    double ratio = 0;
    for (int round = 0; round < 8; ++round) {
        small = std::min(small, measured(n));
        large = std::min(large, measured(4 * n));
        ratio = static_cast<double>(large) / std::max<double>(1.0, static_cast<double>(small));
        if (round >= 2 && ratio < 6.0) break;
    }
    return ratio;
}

}  // namespace cw::testing
