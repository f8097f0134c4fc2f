/*
 * Helpers that run the daemon binary for end-to-end tests. Sandbox creates a private temporary
 * directory, and its paths become the child's CW_SOCKET, CW_DATA and HOME. Process starts a child
 * with posix_spawn using that environment and captures its output in files under the sandbox or in
 * a pipe. request, call and call_and_give_up use the socket's framing: a 4-byte big-endian length,
 * then the payload. A child's exit is recorded in finished_ only when running() reaps it, and
 * wait() polls running(); the destructor kills and reaps any child not yet reaped.
 */
#include "e2e/daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <re2/re2.h>

#include "support/stopped_process.h"

// Read directly so the child starts from a copy of the test's own environment.
extern char** environ;

namespace cw::e2e {

namespace {

// Loops because write may accept fewer bytes than asked; a zero or negative return gives false
// with no retry.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Returns false if the peer closes before size bytes arrive, so a short reply counts as no reply.
bool read_exact(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Sandbox::Sandbox() {
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory with mode 0700;
    // pattern then holds the real name. Any failure aborts the test binary.
    std::string pattern = (std::filesystem::temp_directory_path() / "cw-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
}

Sandbox::~Sandbox() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(root_, ignored);
}

std::string Sandbox::log_text() const {
    return read_text(std::filesystem::path(data_dir()) / "logs" / "cinderwickd.log");
}

std::vector<std::string> Sandbox::environment(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> vars;
    // Each entry is split at its first '=', so values may contain '='; entries without '=' are
    // dropped.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) vars[text.substr(0, equals)] = text.substr(equals + 1);
    }
    vars["CW_SOCKET"] = socket();
    vars["CW_DATA"] = data_dir();
    vars["HOME"] = root_.string();
    // Removed so values from the test's environment do not reach the child; extra is applied
    // afterwards and can still set them.
    vars.erase("CW_SESSION");
    vars.erase("CW_IDLE_TTL_SECS");
    for (const auto& [name, value] : extra) {
        if (value == kUnset) {
            vars.erase(name);
        } else {
            vars[name] = value;
        }
    }
    std::vector<std::string> out;
    // The map yields the entries sorted by name.
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

Process::Process(const Sandbox& sandbox, const std::string& binary, std::vector<std::string> args,
                 const std::map<std::string, std::string>& env, Stdout out) {
    // Gives each Process distinct file names even across threads, e.g. the second one made writes
    // out-2 and err-2.
    static std::atomic<int> counter = 0;
    const int n = ++counter;
    out_ = sandbox.root() / ("out-" + std::to_string(n));
    err_ = sandbox.root() / ("err-" + std::to_string(n));
    // argv[0] is the binary path. The char* pointers into args and environment stay valid because
    // neither vector changes before posix_spawn.
    args.insert(args.begin(), binary);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto environment = sandbox.environment(env);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    // If the pipe cannot be made, the constructor returns with pid_ still -1, so signal, stop and
    // running do nothing.
    if (out == Stdout::Pipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out == Stdout::Pipe) {
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The path is used as given, with no PATH search.
    if (::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that read_lines sees end of file once the child closes
    // its stdout.
    if (out == Stdout::Pipe) {
        ::close(pipe_fds[1]);
        pipe_ = pipe_fds[0];
    }
}

Process::~Process() {
    if (pipe_ >= 0) ::close(pipe_);
    // Only unreaped children are killed. Once running() has reaped the pid, it is never signalled
    // again.
    if (pid_ > 0 && !finished_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

void Process::signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
}

bool Process::stop() const {
    // The short-circuit keeps stop_process from ever receiving -1.
    return pid_ > 0 && test_support::stop_process(pid_);
}

bool Process::running() {
    if (finished_ || pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // A child killed by SIGKILL (9) gives 137. The output files are read once, at the moment
        // of reaping.
        finished_ = Finished{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                             read_text(out_), read_text(err_)};
        return false;
    }
    return true;
}

std::optional<Finished> Process::wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
        // The deadline is checked before each sleep, so with a zero limit the loop polls once and
        // returns.
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // When the child never started, running() returns false without setting finished_, so the
    // result is empty.
    return finished_;
}

std::string Process::read_lines(int lines) {
    std::string text;
    if (pipe_ < 0) return text;
    char byte = 0;
    // Reads one byte at a time so nothing past the last wanted newline is consumed; stops early at
    // end of file.
    while (lines > 0 && ::read(pipe_, &byte, 1) == 1) {
        text.push_back(byte);
        if (byte == '\n') --lines;
    }
    ::close(pipe_);
    pipe_ = -1;
    return text;
}

Finished run_process(const Sandbox& sandbox, const std::string& binary, std::vector<std::string> args,
                     const std::map<std::string, std::string>& env) {
    Process process(sandbox, binary, std::move(args), env);
    auto finished = process.wait();
    // A default Finished, with status -1 and empty output, stands for a child that did not start
    // or did not end within wait's default limit.
    return finished ? *finished : Finished{};
}

Finished run_daemon(const Sandbox& sandbox, std::vector<std::string> args,
                    const std::map<std::string, std::string>& env) {
    return run_process(sandbox, CW_DAEMON_BINARY, std::move(args), env);
}

std::optional<std::string> request(const std::string& socket, const std::string& payload) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most size-1 bytes into the zeroed address, so an overlong path is cut off but
    // stays terminated.
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    std::optional<std::string> reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const auto size = static_cast<std::uint32_t>(payload.size());
        // Big-endian length: a 300-byte payload gives the bytes 00 00 01 2C.
        const char header[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                                static_cast<char>(size >> 8), static_cast<char>(size)};
        char length[4];
        if (write_all(fd, header, 4) && write_all(fd, payload.data(), payload.size()) &&
            read_exact(fd, length, 4)) {
            // The casts through unsigned char stop bytes of 0x80 or above from being
            // sign-extended.
            const std::uint32_t n =
                (static_cast<std::uint32_t>(static_cast<unsigned char>(length[0])) << 24) |
                (static_cast<std::uint32_t>(static_cast<unsigned char>(length[1])) << 16) |
                (static_cast<std::uint32_t>(static_cast<unsigned char>(length[2])) << 8) |
                static_cast<std::uint32_t>(static_cast<unsigned char>(length[3]));
            std::string body(n, '\0');
            // reply stays empty on a short read, so a partial body is never returned.
            if (read_exact(fd, body.data(), n)) reply = std::move(body);
        }
    }
    ::close(fd);
    return reply;
}

namespace {

// params is inserted as raw JSON text; when it is empty the "params" key is left out.
// correlation_id is always 7.
std::string request_payload(const std::string& method, const std::string& params) {
    return params.empty()
               ? R"({"correlation_id":7,"request":{"method":")" + method + R"("}})"
               : R"({"correlation_id":7,"request":{"method":")" + method + R"(","params":)" + params + "}}";
}

}  // namespace

bool call_and_give_up(const std::string& socket, const std::string& method, const std::string& params,
                      std::chrono::milliseconds patience) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    bool answered = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string payload = request_payload(method, params);
        const auto size = static_cast<std::uint32_t>(payload.size());
        const char header[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                                static_cast<char>(size >> 8), static_cast<char>(size)};
        if (write_all(fd, header, 4) && write_all(fd, payload.data(), payload.size())) {
            pollfd reply{fd, POLLIN, 0};
            // The socket is then closed without reading, so a reply that started after patience
            // ran out, or was never read, goes to a closed connection.
            answered = ::poll(&reply, 1, static_cast<int>(patience.count())) == 1;
        }
    }
    ::close(fd);
    return answered;
}

bool wait_for_health(const std::string& socket, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto reply = request(socket, R"({"correlation_id":1,"request":{"method":"health"}})");
        // Any reply containing the quoted "ok" counts as healthy. A refused connection while the
        // daemon starts is simply retried after 50 ms.
        if (reply && reply->find("\"ok\"") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string call(const std::string& socket, const std::string& method, const std::string& params) {
    return request(socket, request_payload(method, params)).value_or("(no reply)");
}

std::string capture(const std::string& text, const std::string& pattern) {
    std::string group;
    // The pattern is compiled on every call. A pattern with no capture group, or one that does not
    // compile, makes PartialMatch return false and the result empty.
    return RE2::PartialMatch(text, RE2(pattern), &group) ? group : std::string();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // The search resumes after the end of each match, so "aa" occurs once in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

std::string script_argv(const Sandbox& sandbox, const std::string& name, const std::string& body) {
    const auto path = sandbox.root() / name;
    // The temporary ofstream is flushed and closed at the end of this statement, before the
    // permissions are set.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // Replaces the permissions with owner read, write and execute only.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return "[\"" + path.string() + "\"]";
}

}  // namespace cw::e2e
