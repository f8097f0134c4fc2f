#pragma once

// Stopping a process in a test, so that it is stopped once the call returns. kill(SIGSTOP) returns
// before the stop has taken hold: the kernel wakes one thread of the process to begin the group stop,
// and the others go on running until it has, which on a busy machine can take long enough for a daemon
// to answer a request sent right after the kill. A test that needs a silent daemon waits for every
// thread to read as stopped.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

namespace cw::test_support {

/// Whether every thread of `pid` is in the stopped state ("T" in its stat line); false when none can
/// be read.
inline bool all_threads_stopped(pid_t pid) {
    const std::filesystem::path tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    std::error_code error;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream in(task.path() / "stat");
        const std::string line{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // "TID (COMM) STATE ...": the command can hold ") ", so the state follows the last one.
        const auto close = line.rfind(") ");
        if (close == std::string::npos || close + 2 >= line.size()) continue;  // a thread that ended
        if (line[close + 2] != 'T') return false;
        any = true;
    }
    return any && !error;
}

/// Sends SIGSTOP and waits until every thread of `pid` has stopped (a guard against hangs, not a
/// timing check); false when the signal could not be sent or the stop did not take hold in `limit`.
inline bool stop_process(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (::kill(pid, SIGSTOP) != 0) return false;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!all_threads_stopped(pid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace cw::test_support
