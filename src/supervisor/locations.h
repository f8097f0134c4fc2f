#pragma once

// Where a daemon lives and how it is reached, computed from the process environment at each call
// (nothing is cached, nothing is created), so the daemon, the adapter and the client agree without
// talking to each other. A variable "holds text" when it is set and valid UTF-8; any other value counts
// as unset.

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cw::supervisor {

/// A classified endpoint text: a name in the pipe namespace (`\\.\pipe\NAME`, reached as a socket in
/// the per-user pipe directory) or a socket path taken as it is.
struct EndpointKind {
    enum class Kind { WindowsPipe, UnixSocket };
    Kind kind = Kind::WindowsPipe;
    /// WindowsPipe: the pipe name (valid UTF-8); UnixSocket: the path's bytes as given.
    std::string value;

    static EndpointKind windows_pipe(std::string name) { return {Kind::WindowsPipe, std::move(name)}; }
    static EndpointKind unix_socket(std::string path) { return {Kind::UnixSocket, std::move(path)}; }

    std::filesystem::path socket_path() const { return value; }
    /// The pipe name, or the path with invalid UTF-8 replaced by U+FFFD.
    std::string display_text() const;
    /// What a started daemon gets in CW_SOCKET: the pipe name, or the path unchanged.
    const std::string& endpoint_text() const { return value; }

    friend bool operator==(const EndpointKind&, const EndpointKind&) = default;
};

/// The endpoint chosen by the environment before the per-user default.
struct EndpointOverride {
    enum class Kind { Explicit, Session, None };
    Kind kind = Kind::None;
    std::string text;  ///< Explicit: the CW_SOCKET text; Session: the token

    friend bool operator==(const EndpointOverride&, const EndpointOverride&) = default;
};

/// The pipe-name prefix of every default endpoint.
inline constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";
inline constexpr std::string_view kDefaultPipePrefix = R"(\\.\pipe\cinderwick-)";

/// CW_DATA (non-empty), else LOCALAPPDATA (empty allowed) joined with cinderwickd/state, else
/// XDG_STATE_HOME (absolute) or ~/.local/state joined with cinderwickd/state.
std::filesystem::path default_data_root();
/// The data root, joined with the session token when the override is a session.
std::filesystem::path default_state_dir();
/// <state dir>/logs/cinderwickd.log.
std::filesystem::path daemon_log_path();
/// CW_SOCKET when non-empty; else a valid CW_SESSION token; else none. A malformed non-empty
/// CW_SESSION writes one warning line to standard error at every call.
EndpointOverride endpoint_override();
/// The explicit endpoint, or `\\.\pipe\cinderwick-` and the token, USERNAME, USER or "default".
std::string default_endpoint();
/// 1..64 bytes of [A-Za-z0-9._-], at least one letter or digit, not "default" in any case.
bool is_valid_session_token(std::string_view token);
/// WindowsPipe when the text (rendered as UTF-8, lossily) begins with `\\.\pipe\`; else UnixSocket.
EndpointKind endpoint_kind(std::string_view endpoint);
/// The (name, value) of every given variable that holds text, empty values included, in order.
std::vector<std::pair<std::string, std::string>> present_env_vars(std::span<const std::string_view> names);
/// What a supervisor adds to a started daemon's environment: CW_WSL_DISTRO when it holds text, and
/// WSLENV=CW_SESSION/u when CW_SESSION is non-empty. Ordered by name.
std::map<std::string, std::string> session_env();

}  // namespace cw::supervisor
