// What cinderwick-mcp keeps after one very long input line: its resident memory after a short request,
// then after a request of the given size (default 100 MiB) and another short one, in one run of one
// adapter. The headline is the memory kept per byte of the long line (the line itself is the reference:
// 1.0 would be a copy of it kept for good). Arguments: the line's MiB and another adapter binary to
// measure instead of the built one.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
}

bool send(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

/// Reads until the answer of request `id` has arrived.
bool answered(int fd, std::string& seen, int id) {
    const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",";
    while (seen.find(head) == std::string::npos) {
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

std::string ping(int id, const std::string& pad = {}) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping")" +
           (pad.empty() ? std::string() : R"(,"params":{"pad":")" + pad + "\"}") + "}\n";
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 100;
    const std::string adapter = argc > 2 ? argv[2] : CW_ADAPTER_BINARY;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_text = {"CW_SUPERVISOR_ALLOW_SPAWN=0",
                                         "CW_SOCKET=/nonexistent/cw-bench.sock"};
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = adapter;
    std::vector<char*> args = {program.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data()) != 0) return 1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);

    std::string seen;
    const std::string initialize =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
        "\n";
    if (!send(in[1], initialize + ping(2)) || !answered(out[0], seen, 2)) return 1;
    const long before = resident_kib(pid);
    const std::string pad(static_cast<std::size_t>(mib) << 20, 'x');
    if (!send(in[1], ping(3, pad)) || !answered(out[0], seen, 3)) return 1;
    if (!send(in[1], ping(4)) || !answered(out[0], seen, 4)) return 1;
    const long after = resident_kib(pid);
    ::close(in[1]);
    char sink[256];
    while (::read(out[0], sink, sizeof sink) > 0) {
    }
    ::waitpid(pid, nullptr, 0);

    const double line_kib = static_cast<double>(pad.size()) / 1024.0;
    std::printf("line_kib: %.0f\n", line_kib);
    std::printf("rss_before_kib: %ld\n", before);
    std::printf("rss_after_kib: %ld\n", after);
    std::printf("retained_kib: %ld\n", after - before);
    std::printf("retained_per_line_byte: %.3f\n", static_cast<double>(after - before) / line_kib);
    return 0;
}
