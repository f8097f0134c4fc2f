/*
 * Finds the runner socket of a WSL distro: it runs `whoami` in a login shell through the WSL
 * program, trims the user name from its output and checks that the socket exists under that user's
 * home on the `\\wsl.localhost` share. The child's stdout and stderr are drained and its pidfd
 * awaited together on the caller's executor, raced against a time limit; on timeout the child is
 * killed and given a second to be reaped. Every failure comes back as text, using OS error texts
 * for a missing program, a timeout and a missing exit status.
 */
#include "daemon/environment/wsl.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/env.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace cw::daemon::environment {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Makes each async operation hand back its error in a tuple instead of throwing.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Enough for any user name; the rest of a chatty login shell's output is read and dropped.
constexpr std::size_t kCapturedBytes = 64 * 1024;

// Reads until the stream reports an error, end of output included, keeping at most
// `kCapturedBytes` bytes.
asio::awaitable<void> drain(asio::posix::stream_descriptor& stream, std::string& into) {
    std::array<char, 4096> chunk{};
    for (;;) {
        auto [error, count] = co_await stream.async_read_some(asio::buffer(chunk), kAsTuple);
        // Reading goes on past the cap, so a child writing more never blocks on a full pipe.
        if (into.size() < kCapturedBytes)
            into.append(chunk.data(), std::min(count, kCapturedBytes - into.size()));
        if (error) co_return;
    }
}

// A pidfd turns readable when its process exits; the wait's error is ignored.
asio::awaitable<void> exited(asio::posix::stream_descriptor& pidfd) {
    co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, kAsTuple);
}

// Completes on expiry and also when the wait is cancelled.
asio::awaitable<void> expired(asio::steady_timer& timer) {
    co_await timer.async_wait(kAsTuple);
}

// The lossy text is valid UTF-8, so reading from either end lands on character boundaries.
std::string trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto decoded = platform::decode_char(text, begin);
        if (!platform::is_white_space(decoded.code_point)) break;
        begin += decoded.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back to the first byte of the last character, so a multi-byte space is removed
        // whole.
        const std::size_t start = platform::floor_char_boundary(text, end - 1);
        if (!platform::is_white_space(platform::decode_char(text, start).code_point)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

struct WhoamiRun {
    bool succeeded = false;
    std::string output;
};

// A missing program is reported as the OS text for ENOENT; other kinds use their own text.
std::string start_failure_text(const platform::SpawnError& error) {
    switch (error.kind) {
        case platform::SpawnError::Kind::ProgramNotFound:
            return platform::os_error_text(ENOENT);
        case platform::SpawnError::Kind::Os:
            return platform::os_error_text(error.os_code);
        default:
            return error.display();
    }
}

asio::awaitable<std::expected<WhoamiRun, std::string>> run_whoami(const std::string& distro,
                                                                  const WslLookup& lookup) {
    core::EnvironmentChanges changes;
    core::set_wslenv(changes, daemon_session());
    platform::SpawnOptions options;
    options.argv = {lookup.program, "-d", distro, "--", "bash", "-lc", "whoami"};
    // A change without a value is unset in the child instead of set.
    for (auto& [name, value] : changes) {
        if (value) {
            options.env.emplace_back(name, std::move(*value));
        } else {
            options.unset.push_back(name);
        }
    }

    auto child = platform::spawn_process(options);
    if (!child) co_return std::unexpected(start_failure_text(child.error()));

    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor out(executor, child->take_stdout().release());
    asio::posix::stream_descriptor err(executor, child->take_stderr().release());
    // Duplicated because the asio descriptor below closes the descriptor it owns, and it must not
    // close the one the child handle holds.
    const int pidfd_copy = ::fcntl(child->pidfd(), F_DUPFD_CLOEXEC, 0);
    // Kills and waits for the child before returning, so no unreaped process is left behind.
    if (pidfd_copy < 0) {
        const auto error = platform::OsError::last();
        (void)child->kill();
        (void)child->wait();
        co_return std::unexpected(error.display());
    }
    asio::posix::stream_descriptor pidfd(executor, pidfd_copy);
    asio::steady_timer timer(executor, lookup.time_limit);

    std::string output;
    std::string errors;
    const auto finished =
        co_await ((drain(out, output) && drain(err, errors) && exited(pidfd)) || expired(timer));
    // Index 1 means the timer won.
    if (finished.index() == 1) {
        (void)child->kill();
        // SIGKILL ends it at once; reaping it must not wait on its descendants.
        asio::steady_timer reap(executor, std::chrono::seconds(1));
        // Waits at most one second for the exit before trying to reap.
        co_await (exited(pidfd) || expired(reap));
        (void)child->try_wait();
        co_return std::unexpected(platform::os_error_text(ETIMEDOUT));
    }
    // The pidfd has signalled exit, so a non-blocking reap is enough.
    auto status = child->try_wait();
    if (!status) co_return std::unexpected(status.error().display());
    // An empty status means the child was not reaped, reported as the ECHILD text.
    if (!*status) co_return std::unexpected(platform::os_error_text(ECHILD));
    // Only exit code 0 counts as success; stderr is drained but not used.
    co_return WhoamiRun{(*status)->code == 0, std::move(output)};
}

}  // namespace

// Unset or not valid UTF-8 gives none.
std::optional<std::string> daemon_session() {
    const char* value = std::getenv("CW_SESSION");
    if (value == nullptr || !platform::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::filesystem::path wsl_socket_path(const std::string& distro, const std::string& user) {
    return fmt::format(R"(\\wsl.localhost\{}\home\{}\.local\share\cinderwickd\cinderwickd.sock)", distro,
                       user);
}

asio::awaitable<std::expected<std::filesystem::path, std::string>> wsl_runner_socket(std::string distro,
                                                                                     WslLookup lookup) {
    // Refused before anything is spawned.
    if (distro.empty()) co_return std::unexpected(std::string("empty WSL distro name"));
    auto run = co_await run_whoami(distro, lookup);
    if (!run) co_return std::unexpected(fmt::format("wsl whoami: {}", run.error()));
    if (!run->succeeded) co_return std::unexpected(fmt::format("wsl whoami failed for distro '{}'", distro));
    // The name is decoded lossily, so invalid bytes cannot break the character-wise trimming.
    const std::string user = trim_white_space(platform::to_utf8_lossy(run->output));
    if (user.empty()) co_return std::unexpected(std::string("empty WSL username"));
    auto socket = wsl_socket_path(distro, user);
    struct stat info {};
    // Only existence is checked; the kind of file and its access are not.
    if (::stat(socket.c_str(), &info) != 0) {
        co_return std::unexpected(fmt::format(
            "runner socket not found for distro '{}'; run npm install -g cinderwick inside WSL", distro));
    }
    co_return socket;
}

}  // namespace cw::daemon::environment
