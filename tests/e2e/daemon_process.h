#pragma once

// Running the real daemon binary in a test: a private temporary state directory and socket, the
// process with its output captured in files, and one-frame requests over its socket.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cw::e2e {

inline constexpr const char* kUnset = "\x01unset";

struct Finished {
    int status = -1;  ///< exit status, or 128 + signal
    std::string out;
    std::string err;
};

/// The whole file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

/// A fresh 0700 directory removed at scope exit; holds the data directory, the socket and the output.
class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::string data_dir() const { return (root_ / "state").string(); }
    std::string socket() const { return (root_ / "d.sock").string(); }
    std::string log_text() const;

    /// The environment a daemon of this sandbox runs with: ours, with CW_SOCKET, CW_DATA and HOME
    /// pointing here, plus `extra` (the value `kUnset` removes the variable).
    std::vector<std::string> environment(const std::map<std::string, std::string>& extra = {}) const;

  private:
    std::filesystem::path root_;
};

/// Where a child's stdout goes: a file under the sandbox, or a pipe the test reads.
enum class Stdout { File, Pipe };

/// A child of the test: `binary args` with the sandbox's environment plus `env`, stdin from
/// /dev/null, stderr (and stdout unless piped) to files under the sandbox. Killed and reaped at
/// scope exit if it is still running.
class Process {
  public:
    Process(const Sandbox& sandbox, const std::string& binary, std::vector<std::string> args,
            const std::map<std::string, std::string>& env = {}, Stdout out = Stdout::File);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const;
    /// SIGSTOP, returning once every thread of the process has stopped (false when it did not).
    bool stop() const;
    /// Waits for the exit (a guard against hangs, not a timing check); none when it did not end.
    std::optional<Finished> wait(std::chrono::seconds limit = std::chrono::seconds(60));
    bool running();
    /// Piped stdout: reads up to `lines` lines (fewer at its end), then closes the pipe.
    std::string read_lines(int lines);

  private:
    pid_t pid_ = -1;
    int pipe_ = -1;
    std::filesystem::path out_;
    std::filesystem::path err_;
    std::optional<Finished> finished_;
};

/// Runs `binary args` to its end (see `Process`); status -1 when it could not start or did not end.
Finished run_process(const Sandbox& sandbox, const std::string& binary, std::vector<std::string> args,
                     const std::map<std::string, std::string>& env = {});

/// `cinderwickd` as a `Process`.
class Daemon : public Process {
  public:
    Daemon(const Sandbox& sandbox, std::vector<std::string> args,
           const std::map<std::string, std::string>& env = {})
        : Process(sandbox, CW_DAEMON_BINARY, std::move(args), env) {}
};

/// Runs `cinderwickd args` to its end.
Finished run_daemon(const Sandbox& sandbox, std::vector<std::string> args,
                    const std::map<std::string, std::string>& env = {});

/// One request frame to the socket and its reply payload; none when nobody answers.
std::optional<std::string> request(const std::string& socket, const std::string& payload);

/// Sends `method` with `params` and gives up as a client with a deadline does: the connection is closed
/// once `patience` has passed without the first byte of a reply. True when a reply had begun by then.
bool call_and_give_up(const std::string& socket, const std::string& method, const std::string& params,
                      std::chrono::milliseconds patience);

/// `method` with `params` (a JSON object text, or none) over one request; "(no reply)" when nobody answers.
std::string call(const std::string& socket, const std::string& method, const std::string& params = "");

/// The first group of `pattern`'s first match in `text`; empty when none.
std::string capture(const std::string& text, const std::string& pattern);

/// How often `needle` occurs in `text`, without overlaps.
std::size_t count_of(const std::string& text, const std::string& needle);

/// A JSON argv that runs `body` through an executable script in the sandbox: the daemon refuses a
/// shell named as the program, so the shell comes in through the script's first line.
std::string script_argv(const Sandbox& sandbox, const std::string& name, const std::string& body);

/// Polls `health` until it answers (true) or `limit` passes.
bool wait_for_health(const std::string& socket, std::chrono::seconds limit = std::chrono::seconds(30));

/// A daemon on the sandbox, shut down and reaped at scope exit.
struct Serving {
    const Sandbox& sandbox;
    Daemon daemon;
    explicit Serving(const Sandbox& s, std::vector<std::string> args = {"start"})
        : sandbox(s), daemon(s, std::move(args)) {}
    ~Serving() {
        e2e::call(sandbox.socket(), "shutdown");
        const auto done = daemon.wait();
        EXPECT_TRUE(done && done->status == 0) << "the daemon did not shut down cleanly";
    }
    std::string call(const std::string& method, const std::string& params = "") const {
        return e2e::call(sandbox.socket(), method, params);
    }
};

}  // namespace cw::e2e
