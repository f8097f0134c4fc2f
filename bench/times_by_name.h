#pragma once

// What the microbenchmarks that print ratios share: the console output as usual, and each run's time.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace cw::bench {

/// Keeps each run's time per iteration (ns) by name, beside the normal console output.
class TimesByName : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) ns[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
};

}  // namespace cw::bench
