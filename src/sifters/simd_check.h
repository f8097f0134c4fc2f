#pragma once

// Whether the SIMD engine can be trusted on this machine. The library picks its code by the CPU it runs
// on, so a build that is right on one machine may miss literals on another; before the engine picks
// lines anywhere, it scans a grid of literal placements whose answers are known and is trusted only when
// it reports every one of them. Its scan of rules' scan patterns is trusted only when it also reports
// every line of a second grid: lines that rule patterns match (by RE2, on the decoded line), made into
// scan patterns as the rule sets make them, at placements like the literals'. The project's own literal
// finder picks its code by the CPU too, and is trusted only when it reports every literal of the first
// grid, exactly, on the code this CPU runs.

#include <chrono>
#include <cstdint>
#include <optional>

namespace cw::sifters {

struct SimdCheck {
    bool runs = false;         ///< the library runs on this CPU at all
    std::uint64_t probes = 0;  ///< literal placements scanned
    std::uint64_t misses = 0;  ///< placements whose line the engine did not report
    std::chrono::microseconds took{0};
    std::uint64_t pattern_probes = 0;  ///< placements of lines that rule patterns match
    std::uint64_t pattern_misses = 0;  ///< such placements whose line the pattern scan did not report
    bool finder_runs = false;          ///< this CPU runs vector code of the literal finder
    std::uint64_t finder_probes = 0;   ///< literal placements the finder scanned, on that code
    std::uint64_t finder_misses = 0;   ///< placements it did not report, or reported something else at

    /// The engine runs here and found every literal of the grid.
    bool sound() const noexcept { return runs && misses == 0; }
    /// Its literal scan is sound and its pattern scan found every line of the pattern grid.
    bool patterns_sound() const noexcept { return sound() && pattern_probes > 0 && pattern_misses == 0; }
    /// The literal finder's vector code runs here and found every literal of the grid, and nothing else.
    bool finder_sound() const noexcept { return finder_runs && finder_probes > 0 && finder_misses == 0; }
};

/// Runs the grids: literal sets of two and more literals, both case senses, each literal placed after
/// 0 to a few hundred bytes and before 0 to 40, in a buffer at every address offset 0 to 63 (through the
/// engine, then through the literal finder); then sets of rule patterns (anchors, classes, Unicode
/// classes, case folding, alternation, repetition, keywords), each matching line placed after 0 to a
/// few hundred bytes (whole lines before an anchored one) and before 0 to 40, through the engine alone.
/// Some milliseconds; no allocation survives it.
SimdCheck run_simd_check();

/// The grid's answer for this process: run once, on the first call (thread-safe), then kept.
SimdCheck simd_check();

/// For tests: makes `simd_check` answer `answer` from now on; none gives back the measured answer.
void override_simd_check(std::optional<SimdCheck> answer);

}  // namespace cw::sifters
