#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file_open.h"

extern char** environ;

namespace cw::platform {
namespace {

constexpr const char* default_search_path = "/usr/local/bin:/usr/bin:/bin";

bool has_nul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// RAII for the posix_spawn attribute and file-action objects.
struct SpawnAttributes {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

std::vector<std::string> child_environment(const SpawnOptions& options) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    for (const auto& name : options.unset) {
        const std::string prefix = name + "=";
        std::erase_if(entries, [&](const std::string& e) { return e.starts_with(prefix); });
    }
    for (const auto& [name, value] : options.env) {
        const std::string prefix = name + "=";
        std::erase_if(entries, [&](const std::string& e) { return e.starts_with(prefix); });
        entries.push_back(prefix + value);
    }
    return entries;
}

std::string path_of(const std::vector<std::string>& environment) {
    for (const auto& entry : environment) {
        if (entry.starts_with("PATH=")) return entry.substr(5);
    }
    return default_search_path;
}

}  // namespace

std::string child_search_path(const std::vector<std::pair<std::string, std::string>>& env) {
    for (auto pair = env.rbegin(); pair != env.rend(); ++pair) {
        if (pair->first == "PATH") return pair->second;
    }
    const char* ours = ::getenv("PATH");
    return ours != nullptr ? std::string(ours) : std::string(default_search_path);
}

// A candidate that exists but cannot be executed is remembered; it is the answer only when nothing better
// turns up. A relative entry names a directory below the child's working directory, where the exec will
// look after the chdir; the candidate is made absolute so the file checked here is the file run.
std::expected<std::string, SpawnError> resolve_program(const std::string& program,
                                                       const std::string& search_path,
                                                       const std::optional<std::filesystem::path>& cwd) {
    if (program.find('/') != std::string::npos) return program;
    int denied = 0;
    std::size_t begin = 0;
    while (begin <= search_path.size()) {
        std::size_t end = search_path.find(':', begin);
        if (end == std::string::npos) end = search_path.size();
        std::string candidate = end == begin ? std::string(".") : search_path.substr(begin, end - begin);
        begin = end + 1;
        if (candidate.front() != '/' && cwd) {
            std::error_code failed;
            const std::filesystem::path base = std::filesystem::absolute(*cwd, failed);
            if (failed) continue;
            candidate = (base / candidate).string();
        }
        candidate.push_back('/');
        candidate.append(program);
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            denied = EACCES;
        }
    }
    if (denied != 0) return std::unexpected(SpawnError{SpawnError::Kind::Os, denied, {}});
    return std::unexpected(SpawnError{SpawnError::Kind::ProgramNotFound, ENOENT, {}});
}

namespace {

/// What the kernel reads of a file to tell a script (its binprm buffer), and how many scripts it goes
/// through before it gives up with ELOOP.
constexpr std::size_t kScriptHead = 256;
constexpr int kMaxScripts = 5;

bool space_or_tab(char c) {
    return c == ' ' || c == '\t';
}

/// The refusal the kernel's exec would give `fd`'s file: not a regular file, no execute permission for
/// our effective ids, a mount that does not allow exec.
std::optional<int> exec_refusal(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return EACCES;
    struct statvfs mount {};
    if (::fstatvfs(fd, &mount) != 0) return errno;
    if ((mount.f_flag & ST_NOEXEC) != 0) return EACCES;
    const std::string by_fd = fmt::format("/proc/self/fd/{}", fd);
    if (::faccessat(AT_FDCWD, by_fd.c_str(), X_OK, AT_EACCESS) != 0) return errno;
    return std::nullopt;
}

SpawnError open_error(int code) {
    if (code == ENOENT) return SpawnError{SpawnError::Kind::ProgramNotFound, ENOENT, {}};
    return SpawnError{SpawnError::Kind::Os, code, {}};
}

/// Opens the file at `at` (kept as `path`) as the kernel's exec would, and the interpreters behind it.
std::expected<ProgramFile, SpawnError> open_for_exec(const std::string& at, std::string path, int scripts,
                                                     const std::optional<std::filesystem::path>& cwd) {
    auto fd = open_cloexec(at, O_PATH);
    if (!fd) return std::unexpected(open_error(fd.error().code));
    if (auto refused = exec_refusal(fd->get())) return std::unexpected(open_error(*refused));
    ProgramFile file{std::move(*fd), std::move(path), std::nullopt, false};
    auto readable =
        open_cloexec(fmt::format("/proc/self/fd/{}", file.fd.get()), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!readable) {
        file.unread = true;
        return file;
    }
    char head[kScriptHead];
    ssize_t got = -1;
    do {
        got = ::pread(readable->get(), head, sizeof head, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(open_error(errno));
    auto line = interpreter_line(std::string_view(head, static_cast<std::size_t>(got)));
    if (!line) return std::unexpected(open_error(line.error().code));
    if (!*line) return file;
    if (scripts == 0) return std::unexpected(open_error(ELOOP));
    // The kernel opens the interpreter by the name as written: no PATH search, a relative name below
    // the working directory the exec happens in (an empty one names that directory).
    std::filesystem::path interpreter((*line)->name.empty() ? std::string(".") : (*line)->name);
    if (interpreter.is_relative() && cwd) interpreter = *cwd / interpreter;
    auto opened = open_for_exec(interpreter.string(), (*line)->name, scripts - 1, cwd);
    if (!opened) return std::unexpected(opened.error());
    file.interpreter = ProgramFile::Interpreter{std::make_shared<const ProgramFile>(std::move(*opened)),
                                                std::move((*line)->argument)};
    return file;
}

}  // namespace

std::expected<std::optional<InterpreterLine>, OsError> interpreter_line(std::string_view head) {
    // The kernel's buffer: the file's first bytes, padded with NULs.
    std::array<char, kScriptHead> buffer{};
    std::copy_n(head.data(), std::min(head.size(), buffer.size()), buffer.begin());
    if (buffer[0] != '#' || buffer[1] != '!') return std::nullopt;
    const char* const first = buffer.data() + 2;
    const char* const last = buffer.data() + buffer.size() - 1;
    auto non_blank = [](const char* from, const char* to) -> const char* {
        for (; from <= to; ++from) {
            if (!space_or_tab(*from)) return from;
        }
        return nullptr;
    };
    auto terminator = [](const char* from, const char* to) -> const char* {
        for (; from <= to; ++from) {
            if (space_or_tab(*from) || *from == '\0') return from;
        }
        return nullptr;
    };
    // Without a newline in the buffer the name must end inside it, or it may have been cut off.
    const char* end = static_cast<const char*>(std::memchr(buffer.data(), '\n', buffer.size()));
    if (end == nullptr) {
        end = non_blank(first, last);
        if (end == nullptr || terminator(end, last) == nullptr) return std::unexpected(OsError{ENOEXEC});
        end = last;
    }
    while (space_or_tab(end[-1])) --end;
    const char* name = non_blank(first, end);
    if (name == nullptr || name == end) return std::unexpected(OsError{ENOEXEC});
    const char* separator = terminator(name, end);
    const char* argument = nullptr;
    if (separator != nullptr && *separator != '\0') argument = non_blank(separator, end);
    // Each string ends at `end`, the name at its separator when an argument follows, and both at the
    // first NUL inside them: a carriage return stays part of what it ends.
    auto text = [](const char* from, const char* to) {
        const std::string_view part(from, static_cast<std::size_t>(to - from));
        return std::string(part.substr(0, part.find('\0')));
    };
    InterpreterLine line{text(name, argument != nullptr ? separator : end), std::nullopt};
    if (argument != nullptr) line.argument = text(argument, end);
    return line;
}

std::expected<ProgramFile, SpawnError> open_program(const std::string& program,
                                                    const std::string& search_path,
                                                    const std::optional<std::filesystem::path>& cwd) {
    auto found = resolve_program(program, search_path, cwd);
    if (!found) return std::unexpected(found.error());
    std::filesystem::path file(*found);
    if (file.is_relative() && cwd) file = *cwd / file;
    return open_for_exec(file.string(), std::move(*found), kMaxScripts, cwd);
}

namespace {

/// How an opened program is run: the file at the end of its interpreters through its descriptor, with
/// the arguments the kernel would have put before the command's own (the interpreters' names and
/// arguments, the script's path; each interpreter reads the script again by that path, as always).
struct ExecForm {
    std::string path;
    std::vector<std::string> leading;
    bool script = false;
    int fd = -1;  ///< the descriptor of the file run, which the child keeps until its exec
};

/// The path a program's descriptor was opened at, with every link resolved, while it still names that
/// very file; else the descriptor's own path. Run by that path the program keeps its own name in ps and
/// pgrep (run through its descriptor it shows the descriptor's number), and a link flipped after the
/// check still cannot change what runs: the path holds no link any more.
std::string run_path(const ProgramFile& program) {
    std::string by_fd = fmt::format("/proc/self/fd/{}", program.fd.get());
    char target[PATH_MAX];
    const ssize_t length = ::readlink(by_fd.c_str(), target, sizeof target - 1);
    if (length <= 0 || target[0] != '/') return by_fd;
    std::string real(target, static_cast<std::size_t>(length));
    struct stat opened {};
    struct stat named {};
    if (::fstat(program.fd.get(), &opened) != 0 || ::stat(real.c_str(), &named) != 0) return by_fd;
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return by_fd;
    return real;
}

ExecForm exec_form(const ProgramFile& program) {
    ExecForm form;
    const ProgramFile* file = &program;
    if (program.interpreter) {
        form.script = true;
        // Innermost first: interpreter, its argument, then what it was given to run.
        std::vector<std::string> reversed{program.path};
        for (; file->interpreter; file = file->interpreter->file.get()) {
            if (file->interpreter->argument) reversed.push_back(*file->interpreter->argument);
            reversed.push_back(file->interpreter->file->path);
        }
        form.leading.assign(reversed.rbegin(), reversed.rend());
    }
    form.path = run_path(*file);
    form.fd = file->fd.get();
    return form;
}

std::optional<SpawnError> check_working_directory(const std::filesystem::path& cwd) {
    struct stat info {};
    int code = 0;
    if (::stat(cwd.c_str(), &info) != 0) {
        code = errno;
    } else if (!S_ISDIR(info.st_mode)) {
        code = ENOTDIR;
    }
    if (code == 0) return std::nullopt;
    return SpawnError{SpawnError::Kind::WorkingDirectoryNotFound, code, cwd.string()};
}

int add_stdio(posix_spawn_file_actions_t* actions, const StdioTarget& target, int child_fd,
              int pipe_write_end) {
    switch (target.kind) {
        case StdioTarget::Kind::Pipe:
            return posix_spawn_file_actions_adddup2(actions, pipe_write_end, child_fd);
        case StdioTarget::Kind::Null:
            return posix_spawn_file_actions_addopen(actions, child_fd, "/dev/null", O_WRONLY, 0);
        case StdioTarget::Kind::Fd:
            return posix_spawn_file_actions_adddup2(actions, target.fd, child_fd);
    }
    return EINVAL;
}

}  // namespace

std::string SpawnError::display() const {
    switch (kind) {
        case Kind::InvalidInput:
            return detail;
        case Kind::ProgramNotFound:
            return "program not found";
        case Kind::WorkingDirectoryNotFound:
            return fmt::format("working directory '{}' is not usable: {}", detail, os_error_text(os_code));
        case Kind::Os:
            break;
    }
    return os_error_text(os_code);
}

std::uint32_t ExitStatus::platform_code() const noexcept {
    if (code) return static_cast<std::uint32_t>(*code);
    if (signal) return 128u + static_cast<std::uint32_t>(*signal);
    return 0;
}

std::expected<std::optional<ExitStatus>, OsError> ChildProcess::wait_with(int flags) {
    if (status_) return status_;
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | flags) == 0) break;
        if (errno != EINTR) return std::unexpected(OsError::last());
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>{};  // WNOHANG and still running
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
        status.code = info.si_status;
    } else {
        status.signal = info.si_status;
    }
    status_ = status;
    return status_;
}

std::expected<ExitStatus, OsError> ChildProcess::wait() {
    auto status = wait_with(0);
    if (!status) return std::unexpected(status.error());
    return **status;
}

std::expected<std::optional<ExitStatus>, OsError> ChildProcess::try_wait() {
    return wait_with(WNOHANG);
}

std::expected<void, OsError> ChildProcess::kill() {
    if (status_) return std::unexpected(OsError{ESRCH});
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) != 0) {
        return std::unexpected(OsError::last());
    }
    // The group id is the child's pid, which cannot be reused while the child is unreaped; descendants
    // that stayed in the group go with it.
    ::kill(-pid_, SIGKILL);
    return {};
}

std::optional<std::size_t> pipe_max_bytes() {
    std::FILE* file = std::fopen("/proc/sys/fs/pipe-max-size", "re");
    if (file == nullptr) return std::nullopt;
    unsigned long long bytes = 0;
    const bool read = std::fscanf(file, "%llu", &bytes) == 1;
    std::fclose(file);
    if (!read) return std::nullopt;
    return static_cast<std::size_t>(bytes);
}

std::expected<std::size_t, OsError> resize_pipe(int fd, std::size_t bytes) {
    if (bytes > static_cast<std::size_t>(INT_MAX)) return std::unexpected(OsError{EINVAL});
    const int size = ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
    if (size < 0) return std::unexpected(OsError::last());
    return static_cast<std::size_t>(size);
}

std::expected<ChildProcess, SpawnError> spawn_process(const SpawnOptions& options) {
    using Kind = SpawnError::Kind;
    if (options.argv.empty())
        return std::unexpected(SpawnError{Kind::InvalidInput, EINVAL, "argv must not be empty"});
    for (std::size_t i = 0; i < options.argv.size(); ++i) {
        if (has_nul(options.argv[i])) {
            return std::unexpected(
                SpawnError{Kind::InvalidInput, EINVAL, fmt::format("argument {} contains a NUL byte", i)});
        }
    }
    for (const auto& [name, value] : options.env) {
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
            return std::unexpected(SpawnError{Kind::InvalidInput, EINVAL,
                                              "environment variable names must be non-empty and hold no '=' "
                                              "or NUL; values no NUL"});
        }
    }
    if (options.cwd) {
        if (auto error = check_working_directory(*options.cwd)) return std::unexpected(*error);
    }

    const std::vector<std::string> environment = child_environment(options);
    std::string program;
    std::vector<char*> argv;
    ExecForm form;
    int kept_fd = -1;  ///< the program's descriptor, which the child keeps until its exec
    if (options.program) {
        form = exec_form(*options.program);
        program = form.path;
        for (const auto& arg : form.leading) argv.push_back(const_cast<char*>(arg.c_str()));
        kept_fd = form.fd;
    } else {
        auto found = resolve_program(options.argv[0], path_of(environment), options.cwd);
        if (!found) return std::unexpected(found.error());
        program = std::move(*found);
    }
    for (std::size_t i = form.script ? 1 : 0; i < options.argv.size(); ++i)
        argv.push_back(const_cast<char*>(options.argv[i].c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    std::optional<Pipe> out_pipe;
    std::optional<Pipe> err_pipe;
    for (auto [target, pipe] :
         {std::pair{&options.stdout_target, &out_pipe}, std::pair{&options.stderr_target, &err_pipe}}) {
        if (target->kind != StdioTarget::Kind::Pipe) continue;
        auto made = make_pipe();
        if (!made) return std::unexpected(SpawnError{Kind::Os, made.error().code, {}});
        *pipe = std::move(*made);
    }

    SpawnAttributes spawn;
    sigset_t signals;
    sigemptyset(&signals);
    int rc = posix_spawnattr_setsigmask(&spawn.attr, &signals);
    sigfillset(&signals);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&spawn.attr, &signals);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.detach == SpawnOptions::Detach::Session) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        flags |= POSIX_SPAWN_SETPGROUP;
        if (rc == 0) rc = posix_spawnattr_setpgroup(&spawn.attr, 0);
    }
    if (rc == 0) rc = posix_spawnattr_setflags(&spawn.attr, flags);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) {
        rc = add_stdio(&spawn.actions, options.stdout_target, 1, out_pipe ? out_pipe->write_end.get() : -1);
    }
    if (rc == 0) {
        rc = add_stdio(&spawn.actions, options.stderr_target, 2, err_pipe ? err_pipe->write_end.get() : -1);
    }
    // Our descriptors are close-on-exec already; this also covers any opened by libraries without it.
    // The program's own descriptor (close-on-exec) stays until the exec that runs it.
    if (kept_fd >= 3) {
        for (int fd = 3; rc == 0 && fd < kept_fd; ++fd)
            rc = posix_spawn_file_actions_addclose(&spawn.actions, fd);
        if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, kept_fd + 1);
    } else if (rc == 0) {
        rc = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
    }
    if (rc == 0 && options.cwd)
        rc = posix_spawn_file_actions_addchdir_np(&spawn.actions, options.cwd->c_str());
    if (rc != 0) return std::unexpected(SpawnError{Kind::Os, rc, {}});

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), envp.data());
    if (rc != 0) {
        // The directory may have vanished after the check; chdir and exec both report ENOENT.
        if (rc == ENOENT && options.cwd) {
            if (auto error = check_working_directory(*options.cwd)) return std::unexpected(*error);
        }
        if (rc == ENOENT) return std::unexpected(SpawnError{Kind::ProgramNotFound, rc, {}});
        return std::unexpected(SpawnError{Kind::Os, rc, {}});
    }

    ChildProcess child;
    child.pid_ = pid;
    // The child is ours and unreaped, so its pid cannot have been reused yet.
    child.pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!child.pidfd_) {
        const OsError error = OsError::last();
        ::kill(pid, SIGKILL);
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(SpawnError{Kind::Os, error.code, {}});
    }
    if (out_pipe) child.stdout_ = std::move(out_pipe->read_end);
    if (err_pipe) child.stderr_ = std::move(err_pipe->read_end);
    return child;
}

}  // namespace cw::platform
