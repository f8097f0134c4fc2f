#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace cw::platform {

/// Where a child's standard output or error goes. Standard input is always the null device.
struct StdioTarget {
    enum class Kind { Pipe, Null, Fd };
    Kind kind = Kind::Pipe;
    int fd = -1;  ///< for `Fd`: a descriptor of ours that the child gets as this stream (not taken over)

    static StdioTarget pipe() { return {Kind::Pipe, -1}; }
    static StdioTarget null() { return {Kind::Null, -1}; }
    static StdioTarget to_fd(int fd) { return {Kind::Fd, fd}; }
};

/// A program opened where it was found, so that the file judged is the file a spawn runs whatever is put
/// at its path afterwards: `fd` is an O_PATH descriptor of the file itself (links followed when it was
/// opened), `path` the path it was found at, as execvp would have run it (for an interpreter, its name
/// as the script's first line writes it).
struct ProgramFile {
    /// What the kernel runs for a script (a file starting with "#!"): the interpreter its first line
    /// names, opened as the kernel opens it, and the one argument the line gives it, if any.
    struct Interpreter {
        std::shared_ptr<const ProgramFile> file;
        std::optional<std::string> argument;
    };

    UniqueFd fd;
    std::string path;
    std::optional<Interpreter> interpreter;
    /// We may run the file but not read it, so whether it is a script, and what it would run, is unknown.
    bool unread = false;
};

/// What to start. The program is `argv[0]`: a name without "/" is searched along the PATH the child will
/// see (the `env` override if it sets one, else ours); the rest are passed unchanged, one argument each.
struct SpawnOptions {
    std::vector<std::string> argv;
    /// Variables set on top of our environment, in order; a later pair with the same name wins.
    std::vector<std::pair<std::string, std::string>> env;
    /// Variables of ours the child does not get (a pair of `env` with the same name still sets it).
    std::vector<std::string> unset;
    std::optional<std::filesystem::path> cwd;
    /// When set, the child runs this file (found and opened earlier) instead of looking argv[0] up;
    /// argv[0] is still passed as written. A script runs the interpreters read when it was opened, with
    /// the arguments the kernel would give them (interpreter, its argument, the script's `path`, the
    /// rest of argv); the file that runs in the end runs by the path it was opened at, links resolved,
    /// while that path still names it (so it keeps its name), else through its descriptor.
    std::shared_ptr<const ProgramFile> program;
    StdioTarget stdout_target = StdioTarget::pipe();
    StdioTarget stderr_target = StdioTarget::pipe();
    /// A job runs in its own process group; a daemon in its own session.
    enum class Detach { ProcessGroup, Session };
    Detach detach = Detach::ProcessGroup;
};

/// Why a spawn failed. `display()` is the message the callers show.
struct SpawnError {
    enum class Kind {
        InvalidInput,              ///< empty argv, NUL bytes, a malformed variable name
        ProgramNotFound,           ///< "program not found"
        WorkingDirectoryNotFound,  ///< the requested cwd is missing or not a directory
        Os,                        ///< any other failure, with its errno
    };
    Kind kind = Kind::Os;
    int os_code = 0;
    std::string detail;  ///< InvalidInput: the reason; WorkingDirectoryNotFound: the directory

    std::string display() const;
};

/// The search path of a child started with `env` set on top of our environment: the last PATH in `env`,
/// else ours, else "/usr/local/bin:/usr/bin:/bin".
std::string child_search_path(const std::vector<std::pair<std::string, std::string>>& env);

/// The file a spawn runs for `program`, as execvp would find it: `program` itself when it holds a "/",
/// else the first executable regular file of that name along `search_path` (relative entries below
/// `cwd` when given). "program not found", or the errno of a candidate that exists but cannot be run.
std::expected<std::string, SpawnError> resolve_program(const std::string& program,
                                                       const std::string& search_path,
                                                       const std::optional<std::filesystem::path>& cwd);

/// `resolve_program`, then the file found opened as a `ProgramFile` (a relative path below `cwd`), judged
/// as the kernel's exec judges it: a regular file we may execute, on a mount that allows it; for a
/// script, the same for the interpreter its first line names (read as the kernel reads it, a relative
/// name below `cwd`), and so on down to at most 5 scripts. Fails with the error the exec would give
/// ("Permission denied", "No such file or directory" for a missing interpreter, "Exec format error",
/// "Too many levels of symbolic links"), or "program not found". An executable file we may not read
/// comes back `unread`.
std::expected<ProgramFile, SpawnError> open_program(const std::string& program,
                                                    const std::string& search_path,
                                                    const std::optional<std::filesystem::path>& cwd);

/// The first line of a script as the kernel reads it from the file's first 256 bytes (`head`): the
/// interpreter's name and its one optional argument; none when `head` does not start with "#!", and
/// ENOEXEC when it names no interpreter or the name may be cut off.
struct InterpreterLine {
    std::string name;
    std::optional<std::string> argument;
    friend bool operator==(const InterpreterLine&, const InterpreterLine&) = default;
};
std::expected<std::optional<InterpreterLine>, OsError> interpreter_line(std::string_view head);

/// How a child ended.
struct ExitStatus {
    std::optional<int> code;    ///< exit code when it exited
    std::optional<int> signal;  ///< the signal that killed it

    /// One unsigned number for both: the exit code, or 128 + the signal number as shells report it.
    std::uint32_t platform_code() const noexcept;
};

/// A started child: its pid, a pidfd (readable once the child has exited; used for waiting and killing
/// without a pid-reuse race) and the read ends of the pipes asked for. Destroying it closes the
/// descriptors but neither kills nor reaps the child. Not thread-safe; one owner.
class ChildProcess {
  public:
    ChildProcess(ChildProcess&&) noexcept = default;
    ChildProcess& operator=(ChildProcess&&) noexcept = default;
    ~ChildProcess() = default;

    pid_t pid() const noexcept { return pid_; }
    int pidfd() const noexcept { return pidfd_.get(); }
    UniqueFd take_stdout() noexcept { return std::move(stdout_); }
    UniqueFd take_stderr() noexcept { return std::move(stderr_); }

    /// Blocks until the child exits and reaps it. Calling it again returns the same status.
    std::expected<ExitStatus, OsError> wait();
    /// Reaps the child if it has exited; none while it runs.
    std::expected<std::optional<ExitStatus>, OsError> try_wait();
    /// SIGKILL to the child and, while it is not reaped, to its process group. Fails with ESRCH once the
    /// child has been reaped.
    std::expected<void, OsError> kill();

  private:
    friend std::expected<ChildProcess, SpawnError> spawn_process(const SpawnOptions& options);
    ChildProcess() = default;

    std::expected<std::optional<ExitStatus>, OsError> wait_with(int flags);

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    std::optional<ExitStatus> status_;
};

/// The most bytes a process without privileges may give a pipe (`/proc/sys/fs/pipe-max-size`); none when
/// that cannot be read.
std::optional<std::size_t> pipe_max_bytes();

/// Lets the pipe of `fd` (either end) hold `bytes`, which the kernel rounds up to a power of two of
/// pages; the size it holds now, or why it refused (above the limit, or the user's pipes hold too much).
std::expected<std::size_t, OsError> resize_pipe(int fd, std::size_t bytes);

/// Starts a child with posix_spawn: stdin from /dev/null, stdout and stderr as asked, every other
/// descriptor closed, an empty signal mask and default dispositions, in a new process group (or session).
std::expected<ChildProcess, SpawnError> spawn_process(const SpawnOptions& options);

}  // namespace cw::platform
