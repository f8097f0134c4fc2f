#pragma once

// What the benchmarks read of a process's CPU use from /proc: a thread's scheduler count (its time on a CPU
// to the nanosecond, and how often it was put on one), and the fields of a stat file.

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace cw::bench {

/// Time on a CPU and the times put on one, of a thread or summed over a process's threads.
struct SchedCount {
    double cpu_seconds = 0;
    double runs = 0;
};

/// The count of the thread whose /proc directory is `task` (/proc/PID/task/TID); none when unreadable.
inline SchedCount sched_count(const std::filesystem::path& task) {
    std::ifstream in(task / "schedstat");
    unsigned long long on_cpu_ns = 0, waited_ns = 0, runs = 0;
    if (!(in >> on_cpu_ns >> waited_ns >> runs)) return {};
    return {static_cast<double>(on_cpu_ns) / 1e9, static_cast<double>(runs)};
}

/// The counts of `pid`'s threads now, summed.
inline SchedCount threads_sched_count(pid_t pid) {
    SchedCount sum;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const SchedCount one = sched_count(task.path());
        sum.cpu_seconds += one.cpu_seconds;
        sum.runs += one.runs;
    }
    return sum;
}

/// The fields of the stat file `stat` after the parenthesised name: field N of proc(5) is at [N - 3], the
/// state (field 3) first. Empty when the file cannot be read.
inline std::vector<std::string> stat_fields(const std::filesystem::path& stat) {
    std::ifstream in(stat);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) return {};
    std::istringstream fields(text.substr(name_end + 1));
    return {std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
}

/// A stat field counted in clock ticks, in seconds.
inline double tick_seconds(const std::string& ticks) {
    return std::strtod(ticks.c_str(), nullptr) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace cw::bench
