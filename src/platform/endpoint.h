#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace cw::platform {

// The local endpoint: how a named-pipe endpoint text becomes an AF_UNIX stream socket.
//
//   `\\.\pipe\NAME`  ->  <pipe dir>/NAME.sock, lock file <pipe dir>/NAME.sock.lock
//   any other text   ->  a socket at that file-system path, lock file <path>.lock
//
// The pipe dir depends on the effective uid alone, so every program of one user finds the same one
// whatever its environment: `<run_user_root>/<euid>/cinderwick` when `<run_user_root>/<euid>` is a
// real directory owned by the euid, else `<temp_root>/cinderwick-<euid>`. It is created 0700 and
// verified (owner, mode, not a symlink) before a socket is bound in it.
//
// Security on this platform is: the verified private directory, the socket at 0600, and an admission
// check on every accepted connection (peer uid is our euid or 0, see peer_credentials.h); a client
// checks the server's uid the same way (endpoint_client.h).

/// The file-system and identity facts the endpoint layer depends on. Tests hand in their own roots
/// and uid; programs use the defaults.
struct EndpointEnvironment {
    std::string run_user_root = "/run/user";
    std::string temp_root = "/tmp";
    uid_t euid = ::geteuid();
};

/// Where one endpoint lives on this machine. Computed by `locate_endpoint` without creating anything.
struct EndpointLocation {
    enum class Kind {
        Pipe,  ///< `\\.\pipe\NAME`: a socket in the private pipe directory
        Path,  ///< a file-system path: the socket is exactly there
    };
    Kind kind = Kind::Pipe;
    std::string endpoint;     ///< the endpoint text as given
    std::string directory;    ///< the pipe directory (Pipe) or the socket's parent directory (Path)
    std::string socket_path;  ///< fits `sun_path` (at most 107 bytes)
    std::string lock_path;    ///< `socket_path` + ".lock"; held by the serving process
    bool hashed = false;      ///< NAME was replaced by its hash (too long for `sun_path`, or holds '/')
};

/// A failure of the endpoint layer. `kind` is what a caller decides on; `os_code` is the errno behind
/// it (0 when the failure is not an OS error: an untrusted directory, a wrong server uid); `text` is
/// the OS error text ("<strerror> (os error N)") for OS errors and a sentence of its own otherwise;
/// `path` is the file concerned, when there is one.
struct EndpointError {
    enum class Kind {
        InvalidName,      ///< the endpoint text cannot name a socket (empty pipe name, NUL, path too long)
        AccessDenied,     ///< EACCES / EPERM / EROFS on the socket, its lock or its directory
        UnsafeDirectory,  ///< the pipe directory is a symlink, not ours, or not 0700: fail closed
        AlreadyExists,    ///< another listener holds the endpoint (lock held, or a live socket answers)
        Resource,         ///< EMFILE, ENFILE, ENOBUFS, ENOMEM: may pass; retry later
        NotServing,       ///< client side: no socket (ENOENT) or nobody listens (ECONNREFUSED)
        Busy,             ///< client side: the listener's backlog is full (EAGAIN); retry shortly
        UntrustedServer,  ///< client side: the socket is served by a uid other than ours or root
        Other,            ///< any other OS error
    };
    Kind kind = Kind::Other;
    int os_code = 0;
    std::string text;
    std::string path;

    /// The error of an OS call that failed with `code`, classified into AccessDenied, Resource,
    /// InvalidName (ENAMETOOLONG) or Other.
    static EndpointError from_os(int code, std::string path = {});
};

/// The pipe directory for `environment` (see the top of this file). Looks at the file system
/// (lstat of `<run_user_root>/<euid>`) but creates nothing.
std::string pipe_directory(const EndpointEnvironment& environment = {});

/// Classifies `endpoint` and computes its socket and lock paths. A pipe NAME that would make the
/// socket path exceed `sun_path`, or that holds '/', is replaced by 32 hex digits of its SHA-1 name
/// hash (so no NAME can reach outside the pipe directory); a NAME that is not valid UTF-8 is taken in
/// its lossy rendering, as everywhere else. Errors (kind InvalidName): empty endpoint, empty pipe
/// name, a NUL byte, a path endpoint longer than `sun_path` allows, a pipe directory so long that
/// even the hashed name does not fit.
std::expected<EndpointLocation, EndpointError> locate_endpoint(std::string_view endpoint,
                                                               const EndpointEnvironment& environment = {});

/// The socket a pipe-name endpoint stands for (what a person is shown beside the name); none for a
/// file-system path, which is its own socket, or for a text that names no socket.
std::optional<std::string> pipe_socket_path(std::string_view endpoint,
                                            const EndpointEnvironment& environment = {});

/// For a Pipe location: creates the pipe directory 0700 if missing and verifies it (owner
/// `environment.euid`, mode 0700, not a symlink). UnsafeDirectory when it cannot be trusted (the
/// listener then refuses to bind: fail closed); an OS error kind when it cannot be created. For a Path
/// location nothing is checked: the user chose that directory. `bind_endpoint` runs this itself; a
/// listener may call it first to report a directory failure apart from a bind failure.
std::expected<void, EndpointError> secure_endpoint_directory(const EndpointLocation& location,
                                                             const EndpointEnvironment& environment = {});

}  // namespace cw::platform
