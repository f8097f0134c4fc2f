/*
 * Maps an endpoint text to its socket, lock and directory paths and classifies OS failures.
 * `locate_endpoint` is string work apart from the lstat in `pipe_directory`.
 * `secure_endpoint_directory` is the step that creates and checks on disk, and only for pipe
 * endpoints. Failures go through EndpointError, whose `from_os` turns an errno into a kind;
 * `pipe_socket_path` is a display-only view of `locate_endpoint`.
 */
#include "platform/endpoint.h"

#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>

#include <fmt/format.h>
#include <boost/uuid/name_generator_sha1.hpp>

#include "platform/private_dir.h"
#include "platform/utf8.h"

namespace cw::platform {
namespace {

constexpr std::string_view pipe_prefix = R"(\\.\pipe\)";
// sun_path must also hold the terminating NUL, so one byte less than its size is usable: 107 where
// sun_path is 108 bytes.
constexpr std::size_t max_socket_path = sizeof(sockaddr_un{}.sun_path) - 1;

EndpointError invalid_name(std::string text, std::string path = {}) {
    return EndpointError{EndpointError::Kind::InvalidName, 0, std::move(text), std::move(path)};
}

// A fixed namespace keeps the hash of a name the same in every program and every version.
std::string hashed_name(std::string_view name) {
    static const boost::uuids::uuid name_space = {
        {0x8f, 0x4c, 0x21, 0x0e, 0x5b, 0x7a, 0x4d, 0x93, 0xa1, 0x6e, 0x3c, 0x52, 0xd9, 0x07, 0xb4, 0x18}};
    boost::uuids::name_generator_sha1 generate(name_space);
    // A name-based SHA-1 UUID depends only on the namespace and the name's bytes; its 16 bytes
    // give 32 lowercase hex digits, so a hashed socket name is always 38 bytes with its slash and
    // ".sock".
    const boost::uuids::uuid id = generate(name.data(), name.size());
    std::string hex;
    for (auto byte : id) hex += fmt::format("{:02x}", byte);
    return hex;
}

}  // namespace

EndpointError EndpointError::from_os(int code, std::string path) {
    Kind kind = Kind::Other;
    switch (code) {
        case EACCES:
        case EPERM:
        case EROFS:
            kind = Kind::AccessDenied;
            break;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            kind = Kind::Resource;
            break;
        case ENAMETOOLONG:
            kind = Kind::InvalidName;
            break;
        default:
            break;
    }
    return EndpointError{kind, code, os_error_text(code), std::move(path)};
}

std::string pipe_directory(const EndpointEnvironment& environment) {
    const std::string run_user = fmt::format("{}/{}", environment.run_user_root, environment.euid);
    struct stat info {};
    // lstat, not stat, so a symlink at `<run_user_root>/<euid>` does not count as a directory, and
    // one owned by another uid is passed over too; with euid 1000 and the defaults this gives
    // "/run/user/1000/cinderwick", else "/tmp/cinderwick-1000".
    if (::lstat(run_user.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == environment.euid) {
        return run_user + "/cinderwick";
    }
    return fmt::format("{}/cinderwick-{}", environment.temp_root, environment.euid);
}

std::expected<EndpointLocation, EndpointError> locate_endpoint(std::string_view endpoint,
                                                               const EndpointEnvironment& environment) {
    if (endpoint.empty()) return std::unexpected(invalid_name("the endpoint is empty"));
    // A NUL would cut the path short once it reaches the OS as a C string.
    if (endpoint.find('\0') != std::string_view::npos) {
        return std::unexpected(invalid_name("the endpoint holds a NUL byte"));
    }
    EndpointLocation location;
    location.endpoint = std::string(endpoint);

    if (endpoint.starts_with(pipe_prefix)) {
        location.kind = EndpointLocation::Kind::Pipe;
        const std::string name = to_utf8_lossy(endpoint.substr(pipe_prefix.size()));
        if (name.empty()) return std::unexpected(invalid_name("the pipe name is empty"));
        location.directory = pipe_directory(environment);
        location.socket_path = location.directory + "/" + name + ".sock";
        // Example: in a 25-byte directory a 77-byte NAME gives 25+1+77+5 = 108 bytes, over 107, so
        // it is hashed to 25+38 = 63 bytes; a NAME holding '/' is hashed whatever its length, so
        // it cannot name a subdirectory.
        if (name.find('/') != std::string::npos || location.socket_path.size() > max_socket_path) {
            location.hashed = true;
            location.socket_path = location.directory + "/" + hashed_name(name) + ".sock";
            // Only a directory longer than 107-38 = 69 bytes fails here.
            if (location.socket_path.size() > max_socket_path) {
                return std::unexpected(invalid_name(
                    fmt::format("the pipe directory {} is too long for a socket path", location.directory),
                    location.directory));
            }
        }
    } else {
        location.kind = EndpointLocation::Kind::Path;
        location.socket_path = std::string(endpoint);
        if (location.socket_path.size() > max_socket_path) {
            return std::unexpected(
                invalid_name(fmt::format("the socket path is {} bytes long; at most {} fit",
                                         location.socket_path.size(), max_socket_path),
                             location.socket_path));
        }
        // "s.sock" has directory ".", "/s.sock" has "/", and "/a/b/s.sock" has "/a/b".
        const auto slash = location.socket_path.find_last_of('/');
        if (slash == std::string::npos) {
            location.directory = ".";
        } else {
            location.directory = slash == 0 ? "/" : location.socket_path.substr(0, slash);
        }
    }
    location.lock_path = location.socket_path + ".lock";
    return location;
}

std::optional<std::string> pipe_socket_path(std::string_view endpoint,
                                            const EndpointEnvironment& environment) {
    auto location = locate_endpoint(endpoint, environment);
    // A failed location and a Path location both give nullopt, so the caller cannot tell them
    // apart.
    if (!location || location->kind != EndpointLocation::Kind::Pipe) return std::nullopt;
    return std::move(location->socket_path);
}

std::expected<void, EndpointError> secure_endpoint_directory(const EndpointLocation& location,
                                                             const EndpointEnvironment& environment) {
    if (location.kind != EndpointLocation::Kind::Pipe) return {};
    auto directory = ensure_private_dir(location.directory, environment.euid);
    if (directory) return {};
    const PrivateDirError& error = directory.error();
    // Only I/O failures carry an errno into from_os; every other private-directory failure becomes
    // UnsafeDirectory with os_code 0 and the directory error's own text.
    if (error.kind == PrivateDirError::Kind::Io)
        return std::unexpected(EndpointError::from_os(error.os.code, error.path));
    return std::unexpected(
        EndpointError{EndpointError::Kind::UnsafeDirectory, 0, error.display(), error.path});
}

}  // namespace cw::platform
