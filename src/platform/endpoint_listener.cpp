/*
 * Serves an endpoint. `bind_endpoint` secures the directory, takes the endpoint lock, clears a
 * stale socket and binds a fresh one, in that order, and hands the result to an EndpointListener.
 * The listener keeps the lock descriptor and the device and inode of the file it bound. Its
 * destructor, move assignment and `serves_its_path` use these to tell its own socket file from one
 * that replaced it. `rebind` repeats the bind steps under the same lock, and `accept_connection`
 * turns accept4 failures into decisions for the accept loop.
 */
#include "platform/endpoint_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/file_lock.h"
#include "platform/unix_socket.h"

namespace cw::platform {
namespace {

using EndpointKind = EndpointError::Kind;

EndpointError already_served(std::string path) {
    return EndpointError{EndpointKind::AlreadyExists, EADDRINUSE, os_error_text(EADDRINUSE), std::move(path)};
}

// With the endpoint lock held: clears the way for bind. A socket file whose connect is refused was
// left by a listener that died; anything that answers, or is not a socket, is not ours to remove.
std::expected<void, EndpointError> remove_stale_socket(const EndpointLocation& location) {
    const std::string& path = location.socket_path;
    struct stat info {};
    // lstat judges a symlink at the path as itself: it is not a socket, so it is refused below
    // instead of followed.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(EndpointError::from_os(errno, path));
    }
    if (!S_ISSOCK(info.st_mode)) {
        return std::unexpected(EndpointError{EndpointKind::AlreadyExists, EEXIST,
                                             fmt::format("{} exists and is not a socket", path), path});
    }
    auto probe = connect_unix_socket(path);
    // A successful probe connection closes when `probe` leaves scope; EAGAIN means a full backlog,
    // which still proves a live listener.
    if (probe || probe.error().code == EAGAIN) return std::unexpected(already_served(path));
    // The file vanished between lstat and connect, so the path is already clear.
    if (probe.error().code == ENOENT) return {};
    if (probe.error().code != ECONNREFUSED)
        return std::unexpected(EndpointError::from_os(probe.error().code, path));
    // ENOENT here means the file was removed meanwhile, which leaves the same clear path.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(EndpointError::from_os(errno, path));
    return {};
}

// Device and inode identify the file this bind created, so a later removal can leave alone any
// file put at the path after it.
struct BoundSocket {
    UniqueFd socket;
    dev_t device = 0;
    ino_t inode = 0;
};

// With the endpoint lock held and the path cleared: a new listening socket file at the path, 0600.
std::expected<BoundSocket, EndpointError> bind_socket_file(const EndpointLocation& location,
                                                           const BindOptions& options) {
    auto address = unix_address(location.socket_path);
    if (!address) return std::unexpected(EndpointError::from_os(address.error().code, location.socket_path));
    auto socket = unix_stream_socket();
    if (!socket) return std::unexpected(EndpointError::from_os(socket.error().code, location.socket_path));

    // On Linux the socket file takes the socket inode's mode less the umask: setting it first means
    // the file never exists with wider permissions. The chmod after bind restores owner bits that a
    // strict umask may have removed.
    if (::fchmod(socket->get(), 0600) != 0) {
        return std::unexpected(EndpointError::from_os(errno, location.socket_path));
    }
    if (::bind(socket->get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0) {
        if (errno == EADDRINUSE) return std::unexpected(already_served(location.socket_path));
        return std::unexpected(EndpointError::from_os(errno, location.socket_path));
    }
    // Once bind succeeds the socket file exists, so each later failure unlinks it before
    // reporting; the descriptor closes when `socket` leaves scope.
    auto fail_bound = [&](int code) {
        ::unlink(location.socket_path.c_str());
        return std::unexpected(EndpointError::from_os(code, location.socket_path));
    };
    if (::chmod(location.socket_path.c_str(), 0600) != 0) return fail_bound(errno);
    struct stat info {};
    if (::lstat(location.socket_path.c_str(), &info) != 0) return fail_bound(errno);
    // The resulting mode is checked rather than assumed: a file that is not a socket at exactly
    // 0600 is refused as EPERM, and listening starts only after this check.
    if (!S_ISSOCK(info.st_mode) || (info.st_mode & 07777) != 0600) return fail_bound(EPERM);
    if (::listen(socket->get(), options.backlog) != 0) return fail_bound(errno);
    return BoundSocket{std::move(*socket), info.st_dev, info.st_ino};
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

EndpointListener::EndpointListener(EndpointLocation location, UniqueFd socket, UniqueFd lock, dev_t device,
                                   ino_t inode) noexcept
    : location_(std::move(location)),
      socket_(std::move(socket)),
      lock_(std::move(lock)),
      device_(device),
      inode_(inode) {}

// The target first gives up its own socket file and lock, as its destructor would; the moved-from
// source is left without a lock, so its destructor does nothing.
EndpointListener& EndpointListener::operator=(EndpointListener&& other) noexcept {
    if (this != &other) {
        remove_socket_file();
        location_ = std::move(other.location_);
        socket_ = std::move(other.socket_);
        lock_ = std::move(other.lock_);
        device_ = other.device_;
        inode_ = other.inode_;
    }
    return *this;
}

EndpointListener::~EndpointListener() {
    remove_socket_file();
}

void EndpointListener::remove_socket_file() noexcept {
    if (!lock_) return;  // moved from
    struct stat info {};
    // The file is unlinked only while device and inode still match, so a socket that another
    // listener bound at the path after a removal is kept.
    if (::lstat(location_.socket_path.c_str(), &info) == 0 && info.st_dev == device_ &&
        info.st_ino == inode_) {
        ::unlink(location_.socket_path.c_str());
    }
    // The socket file goes before the lock is released, so a listener that takes the lock next
    // does not find this one's file.
    socket_.reset();
    lock_.reset();
}

std::expected<EndpointListener, EndpointError> bind_endpoint(const EndpointLocation& location,
                                                             const EndpointEnvironment& environment,
                                                             const BindOptions& options) {
    if (auto secured = secure_endpoint_directory(location, environment); !secured) {
        return std::unexpected(secured.error());
    }

    // The lock comes before any removal or bind, so of two listeners starting together only the
    // holder touches the socket path; the other gets AlreadyExists on the lock path.
    LockAttempt lock = try_lock_file(location.lock_path);
    if (lock.outcome == LockAttempt::Outcome::Contended) {
        return std::unexpected(already_served(location.lock_path));
    }
    if (lock.outcome == LockAttempt::Outcome::Failed) {
        return std::unexpected(EndpointError::from_os(lock.error.code, location.lock_path));
    }

    if (auto cleared = remove_stale_socket(location); !cleared) return std::unexpected(cleared.error());
    auto bound = bind_socket_file(location, options);
    if (!bound) return std::unexpected(bound.error());
    // On each earlier failure `lock` is destroyed with this frame, which releases the lock and
    // leaves the lock file in place.
    return EndpointListener(location, std::move(bound->socket), std::move(lock.handle), bound->device,
                            bound->inode);
}

// False when the path is gone, cannot be examined, or names a different file from the one bound.
bool EndpointListener::serves_its_path() const noexcept {
    struct stat info {};
    return ::lstat(location_.socket_path.c_str(), &info) == 0 && info.st_dev == device_ &&
           info.st_ino == inode_;
}

std::expected<void, EndpointError> EndpointListener::rebind(const EndpointEnvironment& environment,
                                                            const BindOptions& options) {
    if (auto secured = secure_endpoint_directory(location_, environment); !secured) {
        return std::unexpected(secured.error());
    }
    // The lock must still be the one at the lock path: a listener that found the lock file gone and
    // made a new one would otherwise bind this endpoint beside us.
    struct stat held {};
    struct stat named {};
    if (::fstat(lock_.get(), &held) != 0)
        return std::unexpected(EndpointError::from_os(errno, location_.lock_path));
    // A missing or different file at the lock path means the held lock no longer excludes anyone,
    // so the lock is taken again on the file now there; Contended means another listener already
    // holds it.
    if (::lstat(location_.lock_path.c_str(), &named) != 0 || !same_file(held, named)) {
        LockAttempt lock = try_lock_file(location_.lock_path);
        if (lock.outcome == LockAttempt::Outcome::Contended) {
            return std::unexpected(already_served(location_.lock_path));
        }
        if (lock.outcome == LockAttempt::Outcome::Failed) {
            return std::unexpected(EndpointError::from_os(lock.error.code, location_.lock_path));
        }
        lock_ = std::move(lock.handle);
    }
    if (auto cleared = remove_stale_socket(location_); !cleared) return std::unexpected(cleared.error());
    auto bound = bind_socket_file(location_, options);
    if (!bound) return std::unexpected(bound.error());
    socket_ = std::move(bound->socket);
    // Recording the new device and inode makes the destructor and `serves_its_path` follow the new
    // file.
    device_ = bound->device;
    inode_ = bound->inode;
    return {};
}

std::expected<UniqueFd, AcceptError> accept_connection(int listen_fd) {
    // The flags make the connection non-blocking and close-on-exec in the same call, with no gap
    // before a separate fcntl.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return UniqueFd(fd);
    AcceptError error;
    // errno is read at once, before any other call can change it.
    error.os = OsError::last();
    switch (error.os.code) {
        case EAGAIN:
            error.kind = AcceptError::Kind::WouldBlock;
            break;
        case ECONNABORTED:
        case EPROTO:
        case EINTR:
            error.kind = AcceptError::Kind::Aborted;
            break;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            error.kind = AcceptError::Kind::Resource;
            break;
        default:
            error.kind = AcceptError::Kind::Other;
            break;
    }
    return std::unexpected(error);
}

}  // namespace cw::platform
