/*
 * Works out from the environment where a daemon's state, logs and endpoint live, drawing on
 * CW_DATA, LOCALAPPDATA, XDG_STATE_HOME, HOME or the password entry, and TMPDIR. CW_SOCKET names
 * an explicit endpoint, while a valid CW_SESSION adds a per-session state subdirectory and pipe
 * suffix. Values that are not valid UTF-8 count as unset, and most lookups treat an empty value as
 * unset too.
 */
#include "supervisor/locations.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/ascii.h"
#include "platform/utf8.h"

namespace cw::supervisor {
namespace {

constexpr std::string_view kMalformedSession =
    "cinderwick: ignoring malformed CW_SESSION (must be [A-Za-z0-9._-], 1..=64 chars); using per-user "
    "default\n";

std::optional<std::string> text_of(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string_view text(value);
    // A value that is not valid UTF-8 reads as unset, so callers fall through to their next
    // source.
    if (!platform::is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> non_empty_text_of(const char* name) {
    auto text = text_of(name);
    if (text && text->empty()) return std::nullopt;
    return text;
}

std::filesystem::path home_directory() {
    if (auto home = non_empty_text_of("HOME")) return *home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it defines no limit, and 16384 bytes are used then.
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return found->pw_dir;
    }
    return {};
}

std::filesystem::path state_base() {
    // A relative XDG_STATE_HOME is ignored.
    if (auto xdg = non_empty_text_of("XDG_STATE_HOME"); xdg && xdg->front() == '/') return *xdg;
    std::filesystem::path home = home_directory();
    if (!home.empty()) return home / ".local" / "state";
    // No home at all: the user's own folder under the temporary directory.
    std::filesystem::path temp = non_empty_text_of("TMPDIR").value_or("/tmp");
    // For example, euid 1000 with TMPDIR unset gives /tmp/cinderwick-1000.
    return temp / ("cinderwick-" + std::to_string(::geteuid()));
}

bool is_ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string EndpointKind::display_text() const {
    return kind == Kind::WindowsPipe ? value : platform::to_utf8_lossy(value);
}

std::filesystem::path default_data_root() {
    if (auto data = non_empty_text_of("CW_DATA")) return *data;
    // LOCALAPPDATA is read with text_of, so even an empty value is taken, which yields the
    // relative path cinderwickd/state.
    if (auto local = text_of("LOCALAPPDATA")) return std::filesystem::path(*local) / "cinderwickd" / "state";
    return state_base() / "cinderwickd" / "state";
}

std::filesystem::path default_state_dir() {
    std::filesystem::path root = default_data_root();
    EndpointOverride endpoint = endpoint_override();
    // The session token, already checked to hold only [A-Za-z0-9._-], becomes a subdirectory of
    // the root.
    if (endpoint.kind == EndpointOverride::Kind::Session) return root / endpoint.text;
    return root;
}

std::filesystem::path daemon_log_path() {
    return default_state_dir() / "logs" / "cinderwickd.log";
}

EndpointOverride endpoint_override() {
    // CW_SOCKET takes precedence over CW_SESSION.
    if (auto socket = non_empty_text_of("CW_SOCKET")) return {EndpointOverride::Kind::Explicit, *socket};
    auto session = non_empty_text_of("CW_SESSION");
    if (!session) return {};
    if (is_valid_session_token(*session)) return {EndpointOverride::Kind::Session, *session};
    // Written on every call that finds a malformed token, after which the token is ignored.
    std::fwrite(kMalformedSession.data(), 1, kMalformedSession.size(), stderr);
    std::fflush(stderr);
    return {};
}

std::string default_endpoint() {
    EndpointOverride endpoint = endpoint_override();
    if (endpoint.kind == EndpointOverride::Kind::Explicit) return endpoint.text;
    std::string suffix;
    if (endpoint.kind == EndpointOverride::Kind::Session) {
        suffix = endpoint.text;
    } else if (auto username = text_of("USERNAME")) {
        suffix = *username;
    } else if (auto user = text_of("USER")) {
        suffix = *user;
    } else {
        suffix = "default";
    }
    return std::string(kDefaultPipePrefix) + suffix;
}

bool is_valid_session_token(std::string_view token) {
    // "default" is refused in any letter case, for example "Default".
    if (token.size() == 7 && platform::equals_ignoring_ascii_case(token, "default")) return false;
    if (token.empty() || token.size() > 64) return false;
    bool has_alnum = false;
    for (char c : token) {
        if (is_ascii_alnum(c)) {
            has_alnum = true;
        } else if (c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    // A token needs at least one letter or digit, so "..." and "-_" fail while "a.b" passes.
    return has_alnum;
}

EndpointKind endpoint_kind(std::string_view endpoint) {
    std::string rendered = platform::to_utf8_lossy(endpoint);
    // Only the pipe-prefix test uses the lossy UTF-8 rendering; a socket path keeps its original
    // bytes.
    if (rendered.starts_with(kPipePrefix)) return EndpointKind::windows_pipe(std::move(rendered));
    return EndpointKind::unix_socket(std::string(endpoint));
}

std::vector<std::pair<std::string, std::string>> present_env_vars(std::span<const std::string_view> names) {
    std::vector<std::pair<std::string, std::string>> present;
    for (std::string_view name : names) {
        if (auto value = text_of(std::string(name).c_str())) present.emplace_back(name, std::move(*value));
    }
    return present;
}

std::map<std::string, std::string> session_env() {
    constexpr std::string_view kNames[] = {"CW_WSL_DISTRO"};
    std::map<std::string, std::string> env;
    for (auto& [name, value] : present_env_vars(kNames)) env.emplace(std::move(name), std::move(value));
    // Set whenever CW_SESSION is non-empty, whether or not the token is valid.
    if (non_empty_text_of("CW_SESSION")) env["WSLENV"] = "CW_SESSION/u";
    return env;
}

}  // namespace cw::supervisor
