#pragma once

// The daemon sessions under a data root, as the client's session commands see them: the default
// session (the data root itself) and every sub-directory that holds a pid file, whatever CW_SESSION
// says. Reading them changes nothing; the one change offered is deleting a pid file that still names
// a given pid.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/system.h"
#include "supervisor/locations.h"
#include "supervisor/pidfile.h"

namespace cw::supervisor {

inline constexpr std::string_view kDefaultSessionToken = "default";

/// One session found under the data root.
struct SessionEntry {
    std::string token;  ///< "default", or the sub-directory's name (invalid UTF-8 replaced)
    std::filesystem::path state_dir;
    RunningDaemon daemon;  ///< the pid file's record as read, without a liveness test
    /// The pid runs and the caller's check accepted it.
    bool alive = false;

    friend bool operator==(const SessionEntry&, const SessionEntry&) = default;
};

/// The caller's judgement of a live pid recorded in a state directory.
using SessionCheck = std::function<bool(std::uint32_t pid, const std::filesystem::path& state_dir)>;

/// The pid file's record when the file is readable UTF-8 and parses; no liveness test.
std::optional<RunningDaemon> read_pidfile_raw(const std::filesystem::path& state_dir,
                                              platform::System& system = platform::real_system());

/// The entry of one state directory; none without a readable, parsable pid file. `check` is asked
/// only for a pid that runs.
std::optional<SessionEntry> session_entry(const std::filesystem::path& state_dir, std::string token,
                                          const SessionCheck& check,
                                          platform::System& system = platform::real_system());

/// The default session first (when it has a pid file), then every sub-directory (links followed)
/// holding one, in directory order. Whatever cannot be read is left out.
std::vector<SessionEntry> list_sessions(const std::filesystem::path& data_root, const SessionCheck& check,
                                        platform::System& system = platform::real_system());

/// Deletes the pid file when it names `pid` (a deletion failure is ignored) and says whether it did
/// so; a file that names another pid, is gone or unreadable is left alone.
bool remove_pidfile_if_pid(const std::filesystem::path& state_dir, std::uint32_t pid,
                           platform::System& system = platform::real_system());

namespace ensure {

/// The health probe reduced to its answer: a health reply, with or without idle seconds.
boost::asio::awaitable<bool> is_reachable(EndpointKind endpoint);

}  // namespace ensure
}  // namespace cw::supervisor
