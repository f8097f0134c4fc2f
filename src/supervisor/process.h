#pragma once

// The process tools of the supervisor: is a recorded daemon alive, is a pid really a daemon, which
// daemon serves a state directory when no pid file says so, and stopping one. Every inspection turns
// a system failure into the negative answer.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.h"
#include "platform/system.h"

namespace cw::supervisor {

/// The daemon's executable file name, compared ignoring ASCII case.
inline constexpr std::string_view kDaemonImageName = "cinderwickd";

/// The words of a line of a /proc file, split at runs of blanks.
std::vector<std::string_view> blank_separated_words(std::string_view line);

/// A process (not a zombie, not a thread) with this id exists now.
bool pid_alive(std::uint32_t pid, platform::System& system = platform::real_system());

/// Whether the executable path's file name is the daemon's (ignoring ASCII case).
bool is_daemon_image(std::string_view image_path);

namespace replace {

enum class KillOutcome {
    Killed,     ///< SIGKILL was sent to the daemon
    NotDaemon,  ///< the process is not (or no longer) a daemon; nothing was done
};

/// Yes only when the process's image is the daemon executable.
bool is_daemon_process(std::uint32_t pid, platform::System& system = platform::real_system());

/// Why `pid` is not positively the daemon of `state_dir`; none when it is. It is when it runs as our
/// uid with the daemon's image and holds a lock of `state_dir`: the directory's own (state_dir_lock.h:
/// every serving daemon holds it, however its command line spells the directory) or the bring-up lock
/// (which a daemon of an earlier release started by hand kept for its whole run). Or when it holds the
/// endpoint's lock `endpoint_lock` while the pid file of `state_dir` or its own `--data-dir` names it
/// (a daemon spawned under a supervisor's bring-up lock by an earlier release). A --data-dir is taken
/// as the process means it, a relative one against its working directory, and compared as a directory
/// (links followed); one naming another directory rules the process out, none proves nothing.
std::optional<std::string> not_daemon_of(std::uint32_t pid, const std::filesystem::path& state_dir,
                                         const std::filesystem::path& endpoint_lock,
                                         platform::System& system = platform::real_system());

/// `not_daemon_of` found nothing against it.
bool is_daemon_of(std::uint32_t pid, const std::filesystem::path& state_dir,
                  const std::filesystem::path& endpoint_lock,
                  platform::System& system = platform::real_system());

/// The daemon of `state_dir`, other than ourselves, running as our uid with the daemon's image: the
/// holder of the directory's own lock, else the first process of the table whose command line names
/// `state_dir` as its data directory (`--data-dir DIR` or `--data-dir=DIR`, compared as in
/// `not_daemon_of`); none otherwise. A daemon of another session or user is never a candidate.
std::optional<std::uint32_t> find_daemon_pids(const std::filesystem::path& state_dir,
                                              platform::System& system = platform::real_system());

/// Kills a daemon of our uid without a pid-reuse race: NotDaemon when the image is not the daemon's;
/// the OS error when it runs as another user (EPERM) or the signal is refused.
std::expected<KillOutcome, platform::OsError> hard_kill(std::uint32_t pid,
                                                        platform::System& system = platform::real_system());

}  // namespace replace
}  // namespace cw::supervisor
