/*
 * Answers the supervisor's questions about processes through a platform::System: whether a pid is
 * alive, whether its executable is the daemon's, whether it serves a given state directory, which
 * process does when no pid file says so, and how to kill one. A process is tied to a directory by
 * the locks it holds, looked up with state_dir_holder and lock_holder, and by its --data-dir
 * values. Those values are resolved against the process's own cwd and compared by device and
 * inode. hard_kill repeats its uid and image checks on the held process before signalling.
 */
#include "supervisor/process.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "json/describe.h"
#include "platform/ascii.h"
#include "platform/os_error.h"
#include "supervisor/bring_up_lock.h"
#include "supervisor/pidfile.h"
#include "supervisor/silent_daemon.h"
#include "supervisor/state_dir_lock.h"

namespace cw::supervisor {

// Example: "  12 (x)  S " gives 12, (x) and S. The words are views into `line`, so they last only
// as long as its text does.
std::vector<std::string_view> blank_separated_words(std::string_view line) {
    std::vector<std::string_view> words;
    while (!line.empty()) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const auto end = line.find(' ');
        words.push_back(line.substr(0, end));
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    return words;
}

namespace {

/// The --data-dir values of a command line (`--data-dir DIR` or `--data-dir=DIR`).
std::vector<std::string_view> data_dirs(const std::vector<std::string>& command_line) {
    constexpr std::string_view kOption = "--data-dir";
    std::vector<std::string_view> dirs;
    // Index 0 is skipped. A final `--data-dir` with no value is ignored, while `--data-dir=`
    // yields an empty value. For {prog, --data-dir, /a, --data-dir=b} the result is /a and b.
    for (std::size_t i = 1; i < command_line.size(); ++i) {
        const std::string_view argument = command_line[i];
        if (argument == kOption && i + 1 < command_line.size()) {
            dirs.push_back(command_line[++i]);
        } else if (argument.starts_with(kOption) && argument.size() > kOption.size() &&
                   argument[kOption.size()] == '=') {
            dirs.push_back(argument.substr(kOption.size() + 1));
        }
    }
    return dirs;
}

/// The path without "." and ".." steps and without a trailing separator.
std::filesystem::path normal_dir(const std::filesystem::path& path) {
    std::filesystem::path normal = path.lexically_normal();
    // For "/a/b/", lexically_normal keeps an empty last element, and this step turns the path into
    // "/a/b". A root such as "/" has no relative part and stays as it is.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

/// One directory (device and inode, links followed); by their normal spelling only when either cannot
/// be looked at.
bool same_dir(const std::filesystem::path& given, const std::filesystem::path& state_dir) {
    struct stat a {};
    struct stat b {};
    // stat follows links, so two spellings of one directory match. If either stat fails, only the
    // normalized spellings are compared.
    if (::stat(given.c_str(), &a) == 0 && ::stat(state_dir.c_str(), &b) == 0)
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    return normal_dir(given) == normal_dir(state_dir);
}

enum class NamedDir { None, Ours, Another };

/// What the process's command line names as its data directory, each --data-dir value taken as the
/// process means it: a relative one against its own working directory.
NamedDir named_data_dir(const platform::ProcessFacts& facts, const std::filesystem::path& state_dir) {
    const auto dirs = data_dirs(facts.command_line);
    // No --data-dir at all proves nothing. Values that are all empty fall through and count as
    // naming another directory.
    if (dirs.empty()) return NamedDir::None;
    for (std::string_view dir : dirs) {
        if (dir.empty()) continue;
        std::filesystem::path given(dir);
        // Without a known cwd, a relative value stays relative, and stat then resolves it against
        // our own working directory.
        if (given.is_relative() && !facts.cwd.empty()) given = std::filesystem::path(facts.cwd) / given;
        // One matching value is enough, even when other values name other directories.
        if (same_dir(given, state_dir)) return NamedDir::Ours;
    }
    return NamedDir::Another;
}

/// It holds a lock of `state_dir`: the directory's own (every serving daemon of it), or the bring-up
/// lock, which a daemon of an earlier release started by hand kept for its whole run.
bool holds_state_dir(std::uint32_t pid, const std::filesystem::path& state_dir, platform::System& system) {
    return state_dir_holder(state_dir, system) == pid ||
           lock_holder(state_dir / kLockFileName, system) == pid;
}

}  // namespace

bool pid_alive(std::uint32_t pid, platform::System& system) {
    return system.pid_alive(pid);
}

bool is_daemon_image(std::string_view image_path) {
    if (image_path.empty()) return false;
    const std::size_t slash = image_path.rfind('/');
    // Only '/' separates, so "/usr/bin/CinderwickD" gives "CinderwickD", which matches.
    const std::string_view name = slash == std::string_view::npos ? image_path : image_path.substr(slash + 1);
    return platform::equals_ignoring_ascii_case(name, kDaemonImageName);
}

namespace replace {

bool is_daemon_process(std::uint32_t pid, platform::System& system) {
    auto facts = system.process_facts(pid);
    return facts && is_daemon_image(facts->image);
}

std::optional<std::string> not_daemon_of(std::uint32_t pid, const std::filesystem::path& state_dir,
                                         const std::filesystem::path& endpoint_lock,
                                         platform::System& system) {
    auto facts = system.process_facts(pid);
    // The uid and image tests come before any lock lookup, and each failure returns its own
    // reason.
    if (!facts) return std::string("it is gone or cannot be looked at");
    if (facts->uid != system.own_uid()) return fmt::format("it runs as uid {}", facts->uid);
    if (!is_daemon_image(facts->image))
        return fmt::format("its image is {}", json::debug_quote(facts->image));
    // What it holds decides, however its command line spells the directory.
    if (holds_state_dir(pid, state_dir, system)) return std::nullopt;
    // A --data-dir naming another directory rules the process out, even when it holds the
    // endpoint's lock.
    const NamedDir named = named_data_dir(*facts, state_dir);
    if (named == NamedDir::Another) return std::string("its command line names another data directory");
    // The endpoint's lock alone is not enough. Either its --data-dir names our directory, or the
    // live pid-file record of state_dir names this pid.
    if (lock_holder(endpoint_lock, system) == pid) {
        if (named == NamedDir::Ours) return std::nullopt;
        const auto recorded = read_pidfile(state_dir, system);
        if (recorded && recorded->pid == pid) return std::nullopt;
    }
    return std::string(
        "it holds neither that state directory's lock nor the endpoint's lock as the daemon its pid file or "
        "its --data-dir names");
}

bool is_daemon_of(std::uint32_t pid, const std::filesystem::path& state_dir,
                  const std::filesystem::path& endpoint_lock, platform::System& system) {
    return !not_daemon_of(pid, state_dir, endpoint_lock, system).has_value();
}

std::optional<std::uint32_t> find_daemon_pids(const std::filesystem::path& state_dir,
                                              platform::System& system) {
    auto pids = system.list_pids();
    // A failed process listing gives none, before even the directory's lock holder is tried.
    if (!pids) return std::nullopt;
    const std::uint32_t own = system.own_pid();
    const uid_t uid = system.own_uid();
    auto ours = [&](std::uint32_t pid) {
        auto facts = system.process_facts(pid);
        return facts && facts->uid == uid && is_daemon_image(facts->image) ? facts : std::nullopt;
    };
    // The holder of the directory's lock wins over any command-line match, and our own pid is
    // never returned.
    if (auto holder = state_dir_holder(state_dir, system); holder && *holder != own && ours(*holder))
        return holder;
    // The first match in the listing's order is taken.
    for (std::uint32_t pid : *pids) {
        if (pid == own) continue;
        auto facts = ours(pid);
        if (facts && named_data_dir(*facts, state_dir) == NamedDir::Ours) return pid;
    }
    return std::nullopt;
}

std::expected<KillOutcome, platform::OsError> hard_kill(std::uint32_t pid, platform::System& system) {
    auto facts = system.process_facts(pid);
    // Missing facts or a foreign image give NotDaemon, not an error; only a uid mismatch is
    // reported, as EPERM.
    if (!facts || !is_daemon_image(facts->image)) return KillOutcome::NotDaemon;
    const uid_t uid = system.own_uid();
    if (facts->uid != uid) return std::unexpected(platform::OsError{EPERM});
    // The same checks again through the held process: the pid may have been recycled since.
    auto killed = system.kill_process(pid, [&](const platform::ProcessFacts& held) {
        return held.uid == uid && is_daemon_image(held.image);
    });
    if (!killed) return std::unexpected(killed.error());
    // Refused, from the held-process test, is reported the same way as a non-daemon.
    return *killed == platform::KillResult::Refused ? KillOutcome::NotDaemon : KillOutcome::Killed;
}

}  // namespace replace
}  // namespace cw::supervisor
