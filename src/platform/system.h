#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.h"

namespace cw::platform {

// The machine as the supervisor and the session commands see it: the process table, the clock and
// the few file operations they make. Callers take a `System&` (defaulting to `real_system()`), so a
// test can hand in a fake process table or clock where a real process would hide the fault.

/// What the process table tells of one live process. Parts the caller may not read (another user's
/// process) stay empty: an empty `image` or `command_line` matches nothing.
struct ProcessFacts {
    std::uint32_t pid = 0;
    uid_t uid = 0;  ///< effective uid
    /// The executable's path; " (deleted)" is stripped when the file was removed after the start.
    std::string image;
    std::vector<std::string> command_line;
    /// Its working directory, against which the relative paths of its command line are meant.
    std::string cwd;
};

/// What `kill_process` did.
enum class KillResult {
    Refused,    ///< nothing was signalled: the process is gone, or `accept` refused it
    Signalled,  ///< SIGKILL was sent; the process had not ended within the wait
    Exited,     ///< SIGKILL was sent and the process ended within the wait
};

/// What stands at a path, links followed.
enum class PathKind { Missing, Directory, Regular, Other };

class System {
  public:
    virtual ~System() = default;

    // ---- processes -----------------------------------------------------------------------------------

    virtual std::uint32_t own_pid() const = 0;
    virtual uid_t own_uid() const = 0;
    /// Every process id of the table, in its order.
    virtual std::expected<std::vector<std::uint32_t>, OsError> list_pids() = 0;
    /// A process (not a thread, not a zombie) with this id exists now. Ids outside 1..pid_max are dead.
    virtual bool pid_alive(std::uint32_t pid) = 0;
    /// The facts of a live process; none when it is dead or cannot be looked at.
    virtual std::optional<ProcessFacts> process_facts(std::uint32_t pid) = 0;
    /// Takes hold of the process (a pidfd), reads its facts through that hold and sends SIGKILL only
    /// when `accept` agrees and the held process still lives, so a recycled pid is never hit. Waits up
    /// to `wait_for_exit` for it to end. Errors: the pidfd or the signal refused (EPERM, ...).
    virtual std::expected<KillResult, OsError> kill_process(
        std::uint32_t pid, const std::function<bool(const ProcessFacts&)>& accept,
        std::chrono::milliseconds wait_for_exit = std::chrono::milliseconds{0}) = 0;

    // ---- clock ---------------------------------------------------------------------------------------

    virtual std::chrono::steady_clock::time_point now() = 0;

    // ---- files ---------------------------------------------------------------------------------------

    virtual std::expected<std::string, OsError> read_file(const std::filesystem::path& path) = 0;
    /// Creates `path` as a new file (0600; an existing file or link there fails with EEXIST) and writes
    /// `bytes` whole.
    virtual std::expected<void, OsError> write_file(const std::filesystem::path& path,
                                                    std::string_view bytes) = 0;
    /// rename(2): replaces `to` in one step.
    virtual std::expected<void, OsError> rename_file(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) = 0;
    virtual std::expected<void, OsError> remove_file(const std::filesystem::path& path) = 0;
    /// The directory and every missing parent; an existing directory is success.
    virtual std::expected<void, OsError> create_directories(const std::filesystem::path& path) = 0;
    virtual PathKind path_kind(const std::filesystem::path& path) = 0;
    /// The names in a directory (not "." and ".."), in the order the file system yields them.
    virtual std::expected<std::vector<std::string>, OsError> list_directory(
        const std::filesystem::path& path) = 0;
};

/// This machine, through /proc, pidfds, the monotonic clock and the file system. Thread-safe.
System& real_system();

}  // namespace cw::platform
