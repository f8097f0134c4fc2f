/*
 * Reads the pid files under a data root into session entries, and deletes a pid file only while it
 * still names a given pid. read_pidfile_raw is the single reader and the other functions build on
 * it. session_entry adds the liveness test and list_sessions walks the root and its
 * sub-directories. remove_pidfile_if_pid rereads the file just before deleting, so a record
 * written by a newer daemon stays.
 */
#include "supervisor/sessions.h"

#include "platform/utf8.h"
#include "supervisor/probe.h"

namespace cw::supervisor {

std::optional<RunningDaemon> read_pidfile_raw(const std::filesystem::path& state_dir,
                                              platform::System& system) {
    auto text = system.read_file(state_dir / kPidFileName);
    if (!text) return std::nullopt;
    return parse_pidfile(*text);
}

std::optional<SessionEntry> session_entry(const std::filesystem::path& state_dir, std::string token,
                                          const SessionCheck& check, platform::System& system) {
    auto daemon = read_pidfile_raw(state_dir, system);
    if (!daemon) return std::nullopt;
    // The short-circuit keeps `check` from being called for a dead pid, and an empty std::function
    // counts as a rejection instead of being invoked.
    const bool alive = system.pid_alive(daemon->pid) && check && check(daemon->pid, state_dir);
    return SessionEntry{std::move(token), state_dir, std::move(*daemon), alive};
}

std::vector<SessionEntry> list_sessions(const std::filesystem::path& data_root, const SessionCheck& check,
                                        platform::System& system) {
    std::vector<SessionEntry> sessions;
    // The data root itself is the default session and comes first, and it is read even when the
    // directory listing below fails.
    if (auto own = session_entry(data_root, std::string(kDefaultSessionToken), check, system)) {
        sessions.push_back(std::move(*own));
    }
    auto names = system.list_directory(data_root);
    if (!names) return sessions;
    for (const std::string& name : *names) {
        const std::filesystem::path dir = data_root / name;
        if (system.path_kind(dir) != platform::PathKind::Directory) continue;
        // This skips the read for directories with no pid file at all; one that exists but cannot
        // be read or parsed is still dropped by session_entry.
        if (system.path_kind(dir / kPidFileName) == platform::PathKind::Missing) continue;
        if (auto entry = session_entry(dir, platform::to_utf8_lossy(name), check, system)) {
            sessions.push_back(std::move(*entry));
        }
    }
    return sessions;
}

bool remove_pidfile_if_pid(const std::filesystem::path& state_dir, std::uint32_t pid,
                           platform::System& system) {
    auto daemon = read_pidfile_raw(state_dir, system);
    if (!daemon || daemon->pid != pid) return false;
    (void)system.remove_file(state_dir / kPidFileName);
    return true;
}

namespace ensure {

boost::asio::awaitable<bool> is_reachable(EndpointKind endpoint) {
    co_return co_await probe(std::move(endpoint));
}

}  // namespace ensure
}  // namespace cw::supervisor
