#pragma once

#include <sys/types.h>

#include <expected>

#include "platform/endpoint.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace cw::platform {

// Serving an endpoint with an event loop: `bind_endpoint` once (it is the "first instance": a second
// listener fails AlreadyExists), keep the EndpointListener for the whole serving life, give
// `take_socket()` to the loop, wait for readability, then `accept_connection` until WouldBlock; close
// every connection whose `peer_credentials` are missing or not `is_admitted` before reading from it.

struct BindOptions {
    /// listen(2) backlog. Once it is full, connecting clients see EAGAIN: "busy".
    int backlog = 64;
};

/// A bound, listening endpoint socket together with the endpoint's lock. While this object lives it
/// holds the exclusive flock on `location().lock_path`, so no second listener can bind the same
/// endpoint. Destruction unlinks the socket file (only while it is still the inode this listener
/// bound) and then releases the lock; the lock file itself stays, so every listener locks the same
/// inode. Moving is allowed; the socket descriptor may be taken out (`take_socket`) for an event
/// loop while this object keeps the lock.
class EndpointListener {
  public:
    EndpointListener(EndpointLocation location, UniqueFd socket, UniqueFd lock, dev_t device,
                     ino_t inode) noexcept;
    EndpointListener(EndpointListener&&) noexcept = default;
    EndpointListener& operator=(EndpointListener&&) noexcept;
    ~EndpointListener();

    const EndpointLocation& location() const noexcept { return location_; }
    /// The listening socket: AF_UNIX, SOCK_STREAM, non-blocking, close-on-exec; -1 once taken.
    int socket_fd() const noexcept { return socket_.get(); }
    /// Hands the listening socket to its next owner (e.g. an Asio acceptor via `assign`).
    UniqueFd take_socket() noexcept { return std::move(socket_); }

    /// Whether the socket path still names the socket file this listener bound (not removed, not
    /// replaced by another file).
    bool serves_its_path() const noexcept;

    /// Binds a new listening socket at the same path after the file there was removed or replaced,
    /// keeping the endpoint's lock (taken again when its lock file was replaced too): the private
    /// directory is secured again, a stale socket at the path is removed (one that answers, or a file
    /// that is not a socket, is AlreadyExists and left alone), and the new socket is bound and listening
    /// as by `bind_endpoint`. On success it is this listener's socket (`take_socket`), and the old
    /// listening socket, which nobody can reach by the path any more, is its owner's to close.
    std::expected<void, EndpointError> rebind(const EndpointEnvironment& environment = {},
                                              const BindOptions& options = {});

  private:
    void remove_socket_file() noexcept;

    EndpointLocation location_;
    UniqueFd socket_;
    UniqueFd lock_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

/// Binds `location` as the endpoint's one listener:
///  1. `secure_endpoint_directory` (Pipe: create/verify the private directory; UnsafeDirectory fails);
///  2. takes the lock (`try_lock_file` on `lock_path`); held by another: AlreadyExists, os_code
///     EADDRINUSE (the first listener wins; a second one on the same endpoint fails);
///  3. a socket file left at `socket_path` is removed only when a connect to it was refused (a stale
///     socket of a listener that died); one that accepts or is busy is AlreadyExists; a file there that
///     is not a socket is AlreadyExists and is left alone;
///  4. socket(SOCK_CLOEXEC | SOCK_NONBLOCK), bind with the file at mode 0600 whatever the umask,
///     listen(`options.backlog`).
/// Errors name the step's OS error (see EndpointError::Kind); nothing is left behind on failure but
/// the directory and the lock file.
std::expected<EndpointListener, EndpointError> bind_endpoint(const EndpointLocation& location,
                                                             const EndpointEnvironment& environment = {},
                                                             const BindOptions& options = {});

/// Why `accept_connection` produced no connection, and what the accept loop should do about it.
struct AcceptError {
    enum class Kind {
        WouldBlock,  ///< nothing pending (EAGAIN): wait for readability again
        Aborted,     ///< the client went away before it was taken (ECONNABORTED, EPROTO, EINTR): go on
        Resource,    ///< EMFILE, ENFILE, ENOBUFS, ENOMEM: back off, then go on
        Other,       ///< anything else (EBADF, EINVAL, ...): the listening socket is unusable
    };
    Kind kind = Kind::Other;
    OsError os;
};

/// accept4(SOCK_CLOEXEC | SOCK_NONBLOCK) on the listening socket `listen_fd`. The connection is not
/// yet admitted: check `peer_credentials` + `is_admitted` before reading from it.
std::expected<UniqueFd, AcceptError> accept_connection(int listen_fd);

}  // namespace cw::platform
