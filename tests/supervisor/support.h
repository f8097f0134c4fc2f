/*
 * Shared helpers for the supervisor tests: running a coroutine to completion, scoped environment
 * changes, copying the program, spawning children with silenced output, polling a condition,
 * reading a file whole and killing a pid outright. The helpers are independent of one another; the
 * only state any of them keeps is what EnvGuard saves for its restore.
 */
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace cw::supervisor::testing {

using test_support::TempDir;

/// Runs one coroutine to its end on a fresh io_context.
template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    // run() returns once the spawned coroutine and all work posted to io are done, so get() does
    // not wait; it rethrows any exception the coroutine ended with.
    io.run();
    return future.get();
}

/// Sets, unsets and afterwards restores environment variables.
class EnvGuard {
  public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    // Each name restores the value it had when first saved, so set, unset and set again still puts
    // back what was there before the guard.
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void set(const std::string& name, const std::string& value) {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        ::unsetenv(name.c_str());
    }

  private:
    void save(const std::string& name) {
        // Only the first save of a name counts; a later save would record the guard's own change
        // instead of the original.
        if (saved_.contains(name)) return;
        const char* value = std::getenv(name.c_str());
        // An absent variable is stored as nullopt so the destructor unsets it instead of setting
        // it to an empty string.
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

/// A copy of the program (a copy, not a link: the image path must name the copy).
inline std::filesystem::path copy_program(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    // Leaves owner read, write and execute only, replacing whatever permissions the copy carried
    // over.
    std::filesystem::permissions(to, std::filesystem::perms::owner_all);
    return to;
}

inline std::filesystem::path sleep_binary() {
    for (const char* candidate : {"/bin/sleep", "/usr/bin/sleep"}) {
        if (std::filesystem::exists(candidate)) return candidate;
    }
    return "sleep";
}

inline platform::ChildProcess start(std::vector<std::string> argv,
                                    std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::SpawnOptions options;
    options.argv = std::move(argv);
    options.env = std::move(env);
    options.stdout_target = platform::StdioTarget::null();
    options.stderr_target = platform::StdioTarget::null();
    auto child = platform::spawn_process(options);
    // A failed spawn aborts the whole test binary instead of returning an empty child.
    if (!child) std::abort();
    return std::move(*child);
}

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return condition();
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Kills a process that is not our child (a daemon started in a session of its own).
inline void kill_pid(std::uint32_t pid) {
    // Pids 0 and 1 are excluded: kill with pid 0 would signal the test's own process group, and 1
    // is init.
    if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace cw::supervisor::testing
