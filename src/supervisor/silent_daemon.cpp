#include "supervisor/silent_daemon.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <string>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/endpoint.h"
#include "supervisor/probe.h"
#include "supervisor/process.h"

namespace cw::supervisor {
namespace asio = boost::asio;

namespace {

std::vector<std::string_view> words_of(std::string_view line) {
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

template <typename T>
bool parse_number(std::string_view text, T& out, int base) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return error == std::errc() && end == text.data() + text.size();
}

/// "MAJ:MIN:INODE" with the device numbers in hexadecimal, as /proc/locks writes them.
bool names_file(std::string_view text, dev_t device, ino_t inode) {
    const auto first = text.find(':');
    const auto second = text.find(':', first == std::string_view::npos ? first : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) return false;
    unsigned int major_number = 0;
    unsigned int minor_number = 0;
    unsigned long long inode_number = 0;
    return parse_number(text.substr(0, first), major_number, 16) &&
           parse_number(text.substr(first + 1, second - first - 1), minor_number, 16) &&
           parse_number(text.substr(second + 1), inode_number, 10) && major_number == major(device) &&
           minor_number == minor(device) && inode_number == inode;
}

asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

std::optional<std::uint32_t> lock_holder_in(std::string_view proc_locks, dev_t device, ino_t inode) {
    while (!proc_locks.empty()) {
        const auto end = proc_locks.find('\n');
        const std::string_view line = proc_locks.substr(0, end);
        proc_locks.remove_prefix(end == std::string_view::npos ? proc_locks.size() : end + 1);
        // "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE START END"; a waiter has "->" after "N:".
        const auto words = words_of(line);
        if (words.size() < 6 || words[1] != "FLOCK") continue;
        std::uint32_t pid = 0;
        if (names_file(words[5], device, inode) && parse_number(words[4], pid, 10) && pid != 0) return pid;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> lock_holder(const std::filesystem::path& path, platform::System& system) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    auto locks = system.read_file("/proc/locks");
    if (!locks) return std::nullopt;
    return lock_holder_in(*locks, info.st_dev, info.st_ino);
}

std::optional<std::uint32_t> endpoint_holder(const EnsureOptions& options, platform::System& system) {
    auto location = platform::locate_endpoint(options.endpoint.endpoint_text());
    if (!location) return std::nullopt;
    auto holder = lock_holder(location->lock_path, system);
    if (!holder || *holder == system.own_pid()) return std::nullopt;
    if (!replace::is_daemon_of(*holder, options.state_dir, system)) return std::nullopt;
    return holder;
}

asio::awaitable<SilentDaemon> watch_silent_daemon(EnsureOptions options, SilenceWatch watch,
                                                  platform::System* system) {
    using Verdict = SilentDaemon::Verdict;
    const auto started = system->now();
    const auto holder = endpoint_holder(options, *system);
    if (!holder) co_return SilentDaemon{Verdict::NotHeld, 0};
    for (;;) {
        if (co_await ensure::probe(options.endpoint)) co_return SilentDaemon{Verdict::Answered, *holder};
        if (endpoint_holder(options, *system) != holder) co_return SilentDaemon{Verdict::NotHeld, 0};
        if (system->now() - started >= watch.silence) co_return SilentDaemon{Verdict::Wedged, *holder};
        co_await pause_for(watch.pause);
    }
}

}  // namespace cw::supervisor
