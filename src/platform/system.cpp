/*
 * Reads facts about processes from /proc and wraps the file and directory calls used elsewhere,
 * behind the System interface whose single instance real_system returns. Process queries start in
 * read_status, which bounds the pid by pid_max and parses /proc/<pid>/status for state,
 * thread-group id and effective uid. facts_of adds the executable, command line and cwd, but only
 * for a live process. kill_process holds a pidfd across reading the facts, asking the caller's
 * accept, signalling and waiting, so the signal reaches the process that was judged.
 */
#include "platform/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <system_error>

#include "platform/file_open.h"
#include "platform/unique_fd.h"

namespace cw::platform {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// For pid 42 and "status" this gives "/proc/42/status"; an empty leaf gives "/proc/42".
std::string proc_path(std::uint32_t pid, std::string_view leaf) {
    std::string path = "/proc/" + std::to_string(pid);
    if (!leaf.empty()) {
        path += '/';
        path += leaf;
    }
    return path;
}

// The length comes from reading to end of file in 4096-byte chunks, not from the file's size.
// Interrupted reads are retried; any other read error discards what was read.
std::expected<std::string, OsError> read_whole(const std::string& path) {
    auto fd = open_cloexec(path, O_RDONLY | O_NOCTTY);
    if (!fd) return std::unexpected(fd.error());
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return text;
        } else if (errno != EINTR) {
            return std::unexpected(OsError::last());
        }
    }
}

// Takes a leading run of digits and ignores what follows, so "123\n" and "123 kB" both give 123.
// Leading blanks, a sign, no digits at all, or a value above 64 bits give none.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end == text.data()) return std::nullopt;
    return value;
}

std::uint64_t pid_max() {
    auto text = read_whole("/proc/sys/kernel/pid_max");
    if (text) {
        if (auto value = parse_decimal(*text)) return *value;
    }
    // Used when the file cannot be read or parsed, so the pid bound is never tighter than the
    // kernel's own.
    return 4'194'304;  // the kernel's ceiling for pid_max
}

/// The value after "Key:" on its line of /proc/<pid>/status, leading blanks skipped.
std::string_view status_field(std::string_view status, std::string_view key) {
    // Only a line with the exact key followed by a colon matches. For "State:\tS (sleeping)" and
    // key "State" the result is "S (sleeping)". A missing key gives an empty view, and a match
    // points into `status`, which must outlive it.
    std::size_t at = 0;
    while (at < status.size()) {
        std::size_t end = status.find('\n', at);
        if (end == std::string_view::npos) end = status.size();
        std::string_view line = status.substr(at, end - at);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
            line.remove_prefix(key.size() + 1);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            return line;
        }
        // A last line without a newline sets end to the size, so `at` moves past it and the loop
        // ends.
        at = end + 1;
    }
    return {};
}

// What read_status takes from a status file; uid is the effective uid, the second number on the
// Uid line.
struct StatusFacts {
    bool live = false;  // a process (thread-group leader), neither zombie nor dead
    uid_t uid = 0;
};

std::optional<StatusFacts> read_status(std::uint32_t pid) {
    // Pid 0 and values above pid_max name no process, so they are refused before /proc is touched;
    // pid_max is reread on each call.
    if (pid == 0 || pid > pid_max()) return std::nullopt;
    auto status = read_whole(proc_path(pid, "status"));
    // A process that vanished, or whose status cannot be read, gives none, the same as one that
    // never existed.
    if (!status) return std::nullopt;
    StatusFacts facts;
    const std::string_view state = status_field(*status, "State");
    const auto tgid = parse_decimal(status_field(*status, "Tgid"));
    // A thread id also has a /proc entry; only a thread-group leader is a process of that id.
    facts.live = !state.empty() && state.front() != 'Z' && state.front() != 'X' && tgid && *tgid == pid;
    // Uid: real, effective, saved, file system.
    std::string_view uids = status_field(*status, "Uid");
    // With "1000\t1001\t1001\t1001", the first number is skipped up to its blank and the blank
    // loop strips the rest, leaving "1001\t..."; parse_decimal stops at the tab and gives 1001. A
    // line without a blank keeps its only number.
    const std::size_t gap = uids.find_first_of(" \t");
    if (gap != std::string_view::npos) uids.remove_prefix(gap + 1);
    while (!uids.empty() && (uids.front() == ' ' || uids.front() == '\t')) uids.remove_prefix(1);
    const auto effective = parse_decimal(uids);
    // Without an effective uid the facts are refused as a whole, even for a live process.
    if (!effective) return std::nullopt;
    facts.uid = static_cast<uid_t>(*effective);
    return facts;
}

std::string read_link(const std::string& path) {
    // readlink adds no terminator and truncates without saying so. A result that fills all 4096
    // bytes may be cut off, so it is dropped like a failure, as an empty string.
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(n));
    return target;
}

std::string read_image(std::uint32_t pid) {
    std::string target = read_link(proc_path(pid, "exe"));
    // The kernel appends " (deleted)" to the exe link of an image unlinked after it started; the
    // suffix is trimmed so the path reads as it was.
    if (target.ends_with(kDeletedSuffix)) target.resize(target.size() - kDeletedSuffix.size());
    return target;
}

std::vector<std::string> read_command_line(std::uint32_t pid) {
    auto text = read_whole(proc_path(pid, "cmdline"));
    std::vector<std::string> arguments;
    if (!text) return arguments;
    std::size_t at = 0;
    // Arguments end in NUL bytes, so "a\0\0b\0" gives {"a", "", "b"}. A last argument without its
    // NUL is still kept, and an unreadable file gives an empty list.
    while (at < text->size()) {
        std::size_t end = text->find('\0', at);
        if (end == std::string::npos) end = text->size();
        arguments.emplace_back(*text, at, end - at);
        at = end + 1;
    }
    return arguments;
}

// Image and cwd are empty when their links cannot be read, and these reads happen after the status
// check, not together with it.
std::optional<ProcessFacts> facts_of(std::uint32_t pid) {
    auto status = read_status(pid);
    if (!status || !status->live) return std::nullopt;
    ProcessFacts facts;
    facts.pid = pid;
    facts.uid = status->uid;
    facts.image = read_image(pid);
    facts.command_line = read_command_line(pid);
    facts.cwd = read_link(proc_path(pid, "cwd"));
    return facts;
}

// pidfd_send_signal through syscall, with no siginfo and no flags; signal 0 only tests that the
// process still exists. Returns -1 with errno set on failure.
int pidfd_send(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

class LinuxSystem final : public System {
  public:
    std::uint32_t own_pid() const override { return static_cast<std::uint32_t>(::getpid()); }
    // The effective uid, the same one read_status takes from the Uid line, so the two compare
    // directly.
    uid_t own_uid() const override { return ::geteuid(); }

    std::expected<std::vector<std::uint32_t>, OsError> list_pids() override {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
        if (!dir) return std::unexpected(OsError::last());
        std::vector<std::uint32_t> pids;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string_view name = entry->d_name;
            std::uint32_t pid = 0;
            const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
            // Only names made entirely of digits that fit 32 bits and are nonzero count, so "self"
            // and the other entries are skipped. Processes listed here may exit before the list is
            // used.
            if (ec == std::errc{} && end == name.data() + name.size() && pid != 0) pids.push_back(pid);
        }
        return pids;
    }

    bool pid_alive(std::uint32_t pid) override {
        auto status = read_status(pid);
        return status && status->live;
    }

    std::optional<ProcessFacts> process_facts(std::uint32_t pid) override { return facts_of(pid); }

    std::expected<KillResult, OsError> kill_process(std::uint32_t pid,
                                                    const std::function<bool(const ProcessFacts&)>& accept,
                                                    std::chrono::milliseconds wait_for_exit) override {
        if (pid == 0 || pid > pid_max()) return KillResult::Refused;
        // Once the pidfd is open, signals sent through it cannot reach a later process given the
        // same pid.
        UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
        if (!pidfd) {
            // ESRCH means the process is already gone, which counts as a refusal rather than an
            // error.
            if (errno == ESRCH) return KillResult::Refused;
            return std::unexpected(OsError::last());
        }
        auto facts = facts_of(pid);
        // Still alive through the pidfd after the facts were read: the pid was not recycled meanwhile,
        // so the facts are those of the held process.
        if (!facts || pidfd_send(pidfd.get(), 0) != 0 || !accept(*facts)) return KillResult::Refused;
        // ESRCH here means the process exited between the check and the kill; it is reported as
        // refused too.
        if (pidfd_send(pidfd.get(), SIGKILL) != 0) {
            if (errno == ESRCH) return KillResult::Refused;
            return std::unexpected(OsError::last());
        }
        // The pidfd turns readable when the process exits, so poll waits up to wait_for_exit,
        // clamped to int for poll's timeout. A negative wait makes poll block until the exit.
        pollfd ready{pidfd.get(), POLLIN, 0};
        const auto timeout = static_cast<int>(
            std::min<std::chrono::milliseconds::rep>(wait_for_exit.count(), std::numeric_limits<int>::max()));
        int rc;
        do {
            rc = ::poll(&ready, 1, timeout);
        } while (rc < 0 && errno == EINTR);
        // Exited when the exit came in time; Signalled when the wait timed out or poll failed
        // after the kill was sent.
        return rc > 0 ? KillResult::Exited : KillResult::Signalled;
    }

    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

    std::expected<std::string, OsError> read_file(const std::filesystem::path& path) override {
        return read_whole(path.string());
    }

    std::expected<void, OsError> write_file(const std::filesystem::path& path,
                                            std::string_view bytes) override {
        // With O_CREAT, O_EXCL and O_NOFOLLOW the open fails when anything, a link included,
        // already sits at the path, so it only creates a new file, mode 0600 less the umask.
        auto fd = open_cloexec(path.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600);
        if (!fd) return std::unexpected(fd.error());
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd->get(), bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(OsError::last());
            }
            // A partial write drops what was written, and the loop sends the rest.
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        // Released first so UniqueFd does not close the descriptor a second time. A close error is
        // returned because the data may not have been written; EINTR is passed over, since on
        // Linux the descriptor is closed then anyway.
        if (::close(fd->release()) != 0 && errno != EINTR) return std::unexpected(OsError::last());
        return {};
    }

    std::expected<void, OsError> rename_file(const std::filesystem::path& from,
                                             const std::filesystem::path& to) override {
        // rename replaces any file already at `to` in one step, so a file written under another
        // name can take its place whole.
        if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(OsError::last());
        return {};
    }

    std::expected<void, OsError> remove_file(const std::filesystem::path& path) override {
        if (::unlink(path.c_str()) != 0) return std::unexpected(OsError::last());
        return {};
    }

    std::expected<void, OsError> create_directories(const std::filesystem::path& path) override {
        // Parts this call creates are private (0700); existing ones are left as they are.
        std::filesystem::path partial;
        // For "a/b/c", mkdir runs on "a", "a/b" and "a/b/c" in turn. The root of an absolute path
        // and the empty element a trailing slash yields are skipped. EEXIST also passes a
        // non-directory in the way, which the check below catches.
        for (const auto& component : path) {
            partial /= component;
            if (component == "/" || component.empty()) continue;
            if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
            return std::unexpected(OsError::last());
        }
        if (path_kind(path) != PathKind::Directory) return std::unexpected(OsError{ENOTDIR});
        return {};
    }

    PathKind path_kind(const std::filesystem::path& path) override {
        struct stat facts {};
        // stat follows links, so a link to a directory counts as Directory and a dangling link as
        // Missing; any stat failure, denied access included, reads as Missing.
        if (::stat(path.c_str(), &facts) != 0) return PathKind::Missing;
        if (S_ISDIR(facts.st_mode)) return PathKind::Directory;
        if (S_ISREG(facts.st_mode)) return PathKind::Regular;
        return PathKind::Other;
    }

    std::expected<std::vector<std::string>, OsError> list_directory(
        const std::filesystem::path& path) override {
        // O_DIRECTORY makes a non-directory fail here. fdopendir takes the descriptor over only
        // when it succeeds, so UniqueFd releases it only after that.
        auto fd = open_cloexec(path.string(), O_RDONLY | O_DIRECTORY);
        if (!fd) return std::unexpected(fd.error());
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd->get()), &::closedir);
        if (!dir) return std::unexpected(OsError::last());
        fd->release();  // the DIR owns it now
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string_view name = entry->d_name;
            // Names come in readdir's order, unsorted.
            if (name != "." && name != "..") names.emplace_back(name);
        }
        return names;
    }
};

}  // namespace

System& real_system() {
    // Built on the first call. LinuxSystem has no fields, so every caller shares this one
    // instance.
    static LinuxSystem system;
    return system;
}

}  // namespace cw::platform
