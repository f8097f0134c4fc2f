#pragma once

// Whether the SIMD literal engine can be trusted on this machine. The library picks its code by the CPU
// it runs on, so a build that is right on one machine may miss literals on another; before the engine
// picks lines anywhere, it scans a grid of literal placements whose answers are known and is trusted
// only when it reports every one of them.

#include <chrono>
#include <cstdint>
#include <optional>

namespace cw::sifters {

struct SimdCheck {
    bool runs = false;         ///< the library runs on this CPU at all
    std::uint64_t probes = 0;  ///< literal placements scanned
    std::uint64_t misses = 0;  ///< placements whose line the engine did not report
    std::chrono::microseconds took{0};

    /// The engine runs here and found every literal of the grid.
    bool sound() const noexcept { return runs && misses == 0; }
};

/// Runs the grid: literal sets of two and more literals, both case senses, each literal placed after
/// 0 to a few hundred bytes and before 0 to 40, in a buffer at every address offset 0 to 63. A few
/// milliseconds; no allocation survives it.
SimdCheck run_simd_check();

/// The grid's answer for this process: run once, on the first call (thread-safe), then kept.
SimdCheck simd_check();

/// For tests: makes `simd_check` answer `answer` from now on; none gives back the measured answer.
void override_simd_check(std::optional<SimdCheck> answer);

}  // namespace cw::sifters
