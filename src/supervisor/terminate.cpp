#include "supervisor/terminate.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/unique_fd.h"

namespace cw::supervisor {
namespace {

int pidfd_send(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace

std::expected<platform::KillResult, platform::OsError> terminate_process(
    std::uint32_t pid, const std::function<bool(const platform::ProcessFacts&)>& accept,
    std::chrono::milliseconds wait_for_exit, platform::System& system) {
    using platform::KillResult;
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        return KillResult::Refused;
    }
    platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (!pidfd) {
        if (errno == ESRCH) return KillResult::Refused;
        return std::unexpected(platform::OsError::last());
    }
    auto facts = system.process_facts(pid);
    // Still alive through the pidfd after the facts were read: they are the held process's.
    if (!facts || pidfd_send(pidfd.get(), 0) != 0 || !accept(*facts)) return KillResult::Refused;
    if (pidfd_send(pidfd.get(), SIGTERM) != 0) {
        if (errno == ESRCH) return KillResult::Refused;
        return std::unexpected(platform::OsError::last());
    }
    pollfd ready{pidfd.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + wait_for_exit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int timeout = static_cast<int>(
            std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, std::numeric_limits<int>::max()));
        const int rc = ::poll(&ready, 1, timeout);
        if (rc > 0) return KillResult::Exited;
        if (rc == 0) return KillResult::Signalled;
        if (errno != EINTR) return std::unexpected(platform::OsError::last());
    }
}

}  // namespace cw::supervisor
