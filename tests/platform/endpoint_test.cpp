/*
 * Tests how endpoint texts map to Unix socket locations, how a listener binds there and how
 * clients connect and are checked. EndpointTest points /run/user and /tmp at directories inside a
 * private temporary tree through EndpointEnvironment, so a pipe-style name (\\.\pipe\...) resolves
 * into a per-uid directory the test controls. Its locate and bind wrap locate_endpoint and
 * bind_endpoint and record a failure instead of aborting. The cases cover directory choice,
 * hashing of long or slashed names, invalid names, modes and peer credentials, lock and
 * stale-socket handling, and uid checks. The uid cases fork a child that drops to uid 65534 and
 * are skipped unless run as root.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/endpoint.h"
#include "platform/endpoint_client.h"
#include "platform/endpoint_listener.h"
#include "platform/peer_credentials.h"
#include "platform/unix_socket.h"
#include "support/temp_dir.h"

namespace cw::platform {
namespace {

using ErrorKind = EndpointError::Kind;
// The uid and gid the forked children drop to; the UntrustedServer message spells out 65534.
constexpr uid_t nobody = 65534;
// The prefix is matched case-sensitively: `\\.\PIPE\x` is taken as a plain path.
const std::string pipe_prefix = R"(\\.\pipe\)";

// Uses lstat, so a symlink reports its own mode; only permission and special bits are kept, and an
// unreadable path gives 0, which fails any mode check.
mode_t mode_of(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// lstat also counts a dangling symlink as existing.
bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Leaves a socket file behind that nobody listens on, as a listener that died would.
void make_stale_socket(const std::string& path) {
    // A failed ASSERT here returns from this helper only, not from the calling test.
    auto socket = unix_stream_socket();
    ASSERT_TRUE(socket);
    auto address = unix_address(path);
    ASSERT_TRUE(address);
    // bind creates the socket file, but without listen a connect to it is refused.
    ASSERT_EQ(::bind(socket->get(), reinterpret_cast<const sockaddr*>(&address->address), address->length),
              0);
}

// Pipe endpoints resolved against a private copy of /run/user and /tmp.
class EndpointTest : public ::testing::Test {
  protected:
    // The tmp root gets 01777 like a real /tmp; the run-user root has no per-uid directory, so
    // pipe_directory falls back to tmp until a test makes one.
    EndpointTest() {
        environment_.run_user_root = temp_.sub("run-user");
        environment_.temp_root = temp_.sub("tmp");
        ::mkdir(environment_.run_user_root.c_str(), 0755);
        ::mkdir(environment_.temp_root.c_str(), 01777);
    }

    // The fallback pipe directory, "<tmp>/cinderwick-<euid>".
    std::string tmp_pipe_dir() const {
        return environment_.temp_root + "/cinderwick-" + std::to_string(euid());
    }
    std::string run_user_dir() const { return environment_.run_user_root + "/" + std::to_string(euid()); }
    // The euid held by the environment, which is what locate_endpoint and pipe_directory use.
    uid_t euid() const { return environment_.euid; }

    // On failure a default location is returned after a non-fatal failure, so the test goes on
    // with empty paths.
    EndpointLocation locate(const std::string& endpoint) {
        auto location = locate_endpoint(endpoint, environment_);
        EXPECT_TRUE(location) << endpoint << ": " << location.error().text;
        return location.value_or(EndpointLocation{});
    }

    // The error text is recorded before value() is taken from the result.
    EndpointListener bind(const EndpointLocation& location, BindOptions options = {}) {
        auto listener = bind_endpoint(location, environment_, options);
        if (!listener) ADD_FAILURE() << listener.error().text;
        return std::move(listener.value());
    }

    test_support::TempDir temp_;
    EndpointEnvironment environment_;
};

// Only a real directory owned by the environment's euid under the run-user root is used; a symlink
// there, or a directory of another uid, falls back to tmp.
TEST_F(EndpointTest, PipeDirectoryDependsOnTheUidAlone) {
    EXPECT_EQ(pipe_directory(environment_), tmp_pipe_dir()) << "no /run/user/<euid>";

    ASSERT_EQ(::mkdir(temp_.sub("elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(temp_.sub("elsewhere").c_str(), run_user_dir().c_str()), 0);
    EXPECT_EQ(pipe_directory(environment_), tmp_pipe_dir()) << "a symlinked /run/user/<euid> is not ours";
    ASSERT_EQ(::unlink(run_user_dir().c_str()), 0);

    ASSERT_EQ(::mkdir(run_user_dir().c_str(), 0700), 0);
    EXPECT_EQ(pipe_directory(environment_), run_user_dir() + "/cinderwick");

    // The directory for euid+1 is made by this process, so its owner is not other.euid and it is
    // rejected.
    EndpointEnvironment other = environment_;
    other.euid = euid() + 1;
    ASSERT_EQ(::mkdir((environment_.run_user_root + "/" + std::to_string(other.euid)).c_str(), 0700), 0);
    EXPECT_EQ(pipe_directory(other), environment_.temp_root + "/cinderwick-" + std::to_string(other.euid))
        << "a /run/user/<euid> owned by someone else is not used";
}

// Pipe names keep their text plus ".sock": ".." gives "...sock", and the byte 0xFF becomes the
// UTF-8 replacement character EF BF BD. Path endpoints are used as given, and each lock file is
// the socket path plus ".lock".
TEST_F(EndpointTest, EndpointTextsMapToSocketPaths) {
    const std::string dir = tmp_pipe_dir();
    struct Case {
        std::string endpoint;
        EndpointLocation::Kind kind;
        std::string socket_path;
    };
    const Case cases[] = {
        {pipe_prefix + "cinderwick-alice", EndpointLocation::Kind::Pipe, dir + "/cinderwick-alice.sock"},
        {pipe_prefix + "cinderwick-", EndpointLocation::Kind::Pipe, dir + "/cinderwick-.sock"},
        {pipe_prefix + "..", EndpointLocation::Kind::Pipe, dir + "/...sock"},
        {pipe_prefix + "a\xFF", EndpointLocation::Kind::Pipe, dir + "/a\xEF\xBF\xBD.sock"},
        {"/var/run/cw.sock", EndpointLocation::Kind::Path, "/var/run/cw.sock"},
        {"relative.sock", EndpointLocation::Kind::Path, "relative.sock"},
        {R"(\\.\PIPE\x)", EndpointLocation::Kind::Path, R"(\\.\PIPE\x)"},
    };
    for (const auto& c : cases) {
        EndpointLocation location = locate(c.endpoint);
        EXPECT_EQ(location.kind, c.kind) << c.endpoint;
        EXPECT_EQ(location.socket_path, c.socket_path) << c.endpoint;
        EXPECT_EQ(location.lock_path, c.socket_path + ".lock") << c.endpoint;
        EXPECT_FALSE(location.hashed) << c.endpoint;
    }
    EXPECT_EQ(locate("/var/run/cw.sock").directory, "/var/run");
    EXPECT_EQ(locate("relative.sock").directory, ".");
}

// 200 bytes cannot fit the socket path limit, and slashes could leave the directory, so these
// names are hashed into one file directly inside the pipe directory.
TEST_F(EndpointTest, NamesThatDoNotFitOrHoldSlashesAreHashed) {
    const std::string long_a = pipe_prefix + std::string(200, 'a');
    const std::string long_b = pipe_prefix + std::string(199, 'a') + "b";
    const std::string slashed = pipe_prefix + "../../etc/evil";
    for (const auto& endpoint : {long_a, long_b, slashed}) {
        EndpointLocation location = locate(endpoint);
        EXPECT_TRUE(location.hashed) << endpoint;
        // A Unix socket address holds 108 bytes, leaving 107 for the path and its NUL.
        EXPECT_LE(location.socket_path.size(), 107u);
        EXPECT_EQ(location.socket_path.rfind(tmp_pipe_dir() + "/", 0), 0u) << location.socket_path;
        EXPECT_EQ(location.socket_path.find('/', tmp_pipe_dir().size() + 1), std::string::npos);
    }
    EXPECT_EQ(locate(long_a).socket_path, locate(long_a).socket_path)
        << "every program finds the same socket";
    // Names differing only in their last byte hash to different paths.
    EXPECT_NE(locate(long_a).socket_path, locate(long_b).socket_path);

    // The hashed name must also work end to end.
    EndpointListener listener = bind(locate(long_a));
    EXPECT_TRUE(connect_endpoint(long_a, environment_));
}

// An empty name, the prefix with no name, an embedded NUL (the string is built with an explicit
// length of 8 so the NUL survives) and a 121-byte path are all invalid names.
TEST_F(EndpointTest, UnusableEndpointTextsAreInvalidNames) {
    const std::string cases[] = {
        "",
        pipe_prefix,
        std::string("/tmp/a\0b", 8),
        "/" + std::string(120, 'p'),
    };
    for (const auto& endpoint : cases) {
        auto location = locate_endpoint(endpoint, environment_);
        ASSERT_FALSE(location) << endpoint;
        EXPECT_EQ(location.error().kind, ErrorKind::InvalidName) << endpoint;
    }
    EndpointEnvironment deep = environment_;
    // With a 101-byte tmp root not even a hashed name fits, so the pipe name is invalid as well.
    deep.temp_root = "/" + std::string(100, 'd');
    auto location = locate_endpoint(pipe_prefix + "x", deep);
    ASSERT_FALSE(location);
    EXPECT_EQ(location.error().kind, ErrorKind::InvalidName);
}

TEST_F(EndpointTest, BoundEndpointIsPrivateAndIdentifiesBothEnds) {
    const std::string endpoint = pipe_prefix + "cinderwick-test";
    // With umask 0 the modes 0700 and 0600 can only come from bind setting them itself; the mask
    // is restored right after.
    const mode_t old_mask = ::umask(0);  // the modes must not depend on the umask
    EndpointListener listener = bind(locate(endpoint));
    ::umask(old_mask);
    const EndpointLocation& location = listener.location();
    EXPECT_EQ(mode_of(location.directory), 0700u);
    EXPECT_EQ(mode_of(location.socket_path), 0600u);
    EXPECT_TRUE(::fcntl(listener.socket_fd(), F_GETFD) & FD_CLOEXEC);

    auto client = connect_endpoint(endpoint, environment_);
    ASSERT_TRUE(client) << client.error().text;
    // The client is queued, so accept returns it at once; the accepted fd is both close-on-exec
    // and nonblocking.
    auto accepted = accept_connection(listener.socket_fd());
    ASSERT_TRUE(accepted) << accepted.error().os.display();
    EXPECT_TRUE(::fcntl(accepted->get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(accepted->get(), F_GETFL) & O_NONBLOCK);

    // Both ends belong to this process, so each side sees our euid, egid and pid.
    const PeerCredentials self{static_cast<std::uint32_t>(::geteuid()),
                               static_cast<std::uint32_t>(::getegid()),
                               static_cast<std::uint32_t>(::getpid())};
    EXPECT_EQ(peer_credentials(accepted->get()), self);
    EXPECT_EQ(peer_credentials(client->get()), self);

    // With nothing queued, accept reports WouldBlock instead of hanging the test.
    auto nothing = accept_connection(listener.socket_fd());
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().kind, AcceptError::Kind::WouldBlock);
}

TEST_F(EndpointTest, SecondListenerOnTheSameEndpointFails) {
    const EndpointLocation location = locate(pipe_prefix + "cinderwick-once");
    {
        EndpointListener first = bind(location);
        // The second bind fails with EADDRINUSE, errno 98 on Linux, and the first listener keeps
        // serving.
        auto second = bind_endpoint(location, environment_);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind, ErrorKind::AlreadyExists);
        EXPECT_EQ(second.error().os_code, EADDRINUSE);
        EXPECT_EQ(second.error().text, "Address already in use (os error 98)");
        EXPECT_TRUE(connect_endpoint(location, euid())) << "the first listener still serves";
    }
    // Leaving the scope ends the first listener: its socket is removed, the lock file stays, and
    // binding again works.
    EXPECT_FALSE(exists(location.socket_path)) << "a listener removes its socket when it ends";
    EXPECT_TRUE(exists(location.lock_path)) << "the lock file stays";
    EndpointListener again = bind(location);
    EXPECT_TRUE(connect_endpoint(location, euid()));
}

TEST_F(EndpointTest, StaleSocketIsReplacedButALiveOneOrAFileIsNot) {
    const EndpointLocation stale = locate("" + temp_.sub("stale.sock"));
    // A socket file nobody listens on: connect is refused, and bind replaces it.
    make_stale_socket(stale.socket_path);
    {
        auto refused = connect_endpoint(stale, euid());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::NotServing);
        EXPECT_EQ(refused.error().os_code, ECONNREFUSED);
    }
    EndpointListener listener = bind(stale);
    EXPECT_TRUE(connect_endpoint(stale, euid()));

    // A server that does not use the lock still answers: its socket is left alone.
    const EndpointLocation live = locate(temp_.sub("live.sock"));
    // A listener bound without the lock file still answers, so bind refuses with AlreadyExists and
    // leaves its socket in place.
    auto foreign = unix_stream_socket();
    ASSERT_TRUE(foreign);
    auto address = unix_address(live.socket_path);
    ASSERT_EQ(::bind(foreign->get(), reinterpret_cast<const sockaddr*>(&address->address), address->length),
              0);
    ASSERT_EQ(::listen(foreign->get(), 4), 0);
    auto refused_live = bind_endpoint(live, environment_);
    ASSERT_FALSE(refused_live);
    EXPECT_EQ(refused_live.error().kind, ErrorKind::AlreadyExists);
    EXPECT_TRUE(exists(live.socket_path));

    const EndpointLocation file = locate(temp_.sub("file.sock"));
    // A regular file at the socket path is refused as well and keeps its 4 bytes.
    std::ofstream(file.socket_path) << "data";
    auto refused_file = bind_endpoint(file, environment_);
    ASSERT_FALSE(refused_file);
    EXPECT_EQ(refused_file.error().kind, ErrorKind::AlreadyExists);
    EXPECT_EQ(std::filesystem::file_size(file.socket_path), 4u) << "a file that is not a socket is kept";
}

// Each case prepares the pipe directory badly: a symlink to a decoy, a foreign owner, or
// group-writable 0770. Bind must fail with UnsafeDirectory before making a lock file or a socket
// in the decoy.
TEST_F(EndpointTest, UntrustedPipeDirectoryFailsClosed) {
    const EndpointLocation location = locate(pipe_prefix + "cinderwick-x");
    ASSERT_EQ(::mkdir(temp_.sub("decoy").c_str(), 0700), 0);

    struct Case {
        const char* name;
        std::function<void(const std::string&)> prepare;
    };
    const Case cases[] = {
        {"symlink",
         [&](const std::string& dir) { ASSERT_EQ(::symlink(temp_.sub("decoy").c_str(), dir.c_str()), 0); }},
        {"foreign owner",
         [](const std::string& dir) {
             ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
             ASSERT_EQ(::chown(dir.c_str(), nobody, nobody), 0);
         }},
        {"group writable",
         [](const std::string& dir) {
             ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
         }},
    };
    for (const auto& c : cases) {
        // chown to another uid needs root, so this case is skipped otherwise.
        if (std::string(c.name) == "foreign owner" && ::geteuid() != 0) continue;  // chown needs root
        // remove_all removes a symlink itself, not its target, so each case starts from nothing
        // and the decoy survives.
        std::filesystem::remove_all(location.directory);
        c.prepare(location.directory);
        auto listener = bind_endpoint(location, environment_);
        ASSERT_FALSE(listener) << c.name;
        EXPECT_EQ(listener.error().kind, ErrorKind::UnsafeDirectory)
            << c.name << ": " << listener.error().text;
        EXPECT_FALSE(exists(location.lock_path)) << c.name;
        EXPECT_FALSE(exists(temp_.sub("decoy/cinderwick-x.sock"))) << c.name;
    }
}

TEST_F(EndpointTest, ClientTellsNobodyServingFromBusy) {
    auto missing = connect_endpoint(pipe_prefix + "nobody-here", environment_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotServing);
    EXPECT_EQ(missing.error().os_code, ENOENT);

    // Nobody accepts: the backlog fills and the next client is told "busy".
    EndpointListener listener = bind(locate(pipe_prefix + "full"), BindOptions{.backlog = 1});
    std::vector<UniqueFd> queued;
    std::expected<UniqueFd, EndpointError> attempt;
    for (int i = 0; i < 16; ++i) {
        attempt = connect_endpoint(listener.location(), euid());
        if (!attempt) break;
        queued.push_back(std::move(*attempt));
    }
    ASSERT_FALSE(attempt);
    EXPECT_EQ(attempt.error().kind, ErrorKind::Busy);
    EXPECT_EQ(attempt.error().os_code, EAGAIN);
}

TEST(AdmissionTest, OnlyOwnUidAndRootAreAdmitted) {
    struct Case {
        std::uint32_t peer;
        uid_t own;
        bool admitted;
    };
    const Case cases[] = {
        {1000, 1000, true}, {0, 1000, true}, {1001, 1000, false}, {0, 0, true}, {65534, 0, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(is_admitted(PeerCredentials{c.peer, 0, std::nullopt}, c.own), c.admitted)
            << c.peer << "/" << c.own;
    }
}

// Runs `body` in a child that has dropped to uid/gid nobody; the child's exit status is the result.
template <typename Body>
int run_as_nobody(Body body) {
    pid_t child = ::fork();
    if (child == 0) {
        // Supplementary groups and the gid go first, because once the uid is dropped the gid can
        // no longer be changed; exit 99 marks a failed drop.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0) {
            _exit(99);
        }
        // _exit skips the parent's exit handlers and destructors in the child; body's return is
        // truncated to 0 to 255 by the exit status.
        _exit(body());
    }
    int status = 0;
    // -1 when the child did not exit normally.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(EndpointTest, ConnectionFromAnotherUidIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another uid";
    const std::string endpoint = pipe_prefix + "cinderwick-guarded";
    EndpointListener listener = bind(locate(endpoint));
    const std::string socket_path = listener.location().socket_path;

    // The private directory and the 0600 socket already keep another uid out.
    EXPECT_EQ(run_as_nobody([&] {
                  auto socket = connect_unix_socket(socket_path);
                  return socket ? 0 : socket.error().code;
              }),
              EACCES);

    // With the file permissions opened up, the admission check still refuses the peer.
    ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(environment_.temp_root.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(listener.location().directory.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(socket_path.c_str(), 0666), 0);
    EXPECT_EQ(run_as_nobody([&] { return connect_unix_socket(socket_path) ? 0 : 1; }), 0);
    auto accepted = accept_connection(listener.socket_fd());
    ASSERT_TRUE(accepted) << accepted.error().os.display();
    auto peer = peer_credentials(accepted->get());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->uid, nobody);
    // The peer credentials show uid 65534, which is_admitted refuses.
    EXPECT_FALSE(is_admitted(*peer, ::geteuid()));
}

TEST_F(EndpointTest, ServerOfAnotherUidIsNotTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another uid";
    const std::string dir = temp_.sub("nobody");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
    const std::string socket_path = dir + "/impostor.sock";

    // ready tells the parent the impostor is listening; done keeps the child alive until the
    // parent has connected.
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0) {
            _exit(99);
        }
        auto socket = unix_stream_socket();
        auto address = unix_address(socket_path);
        if (!socket || !address ||
            ::bind(socket->get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) !=
                0 ||
            ::listen(socket->get(), 4) != 0) {
            _exit(98);
        }
        char byte = 'r';
        // One byte once the socket is listening; exit 97 if it cannot be written.
        if (::write(ready[1], &byte, 1) != 1) _exit(97);
        (void)::read(done[0], &byte, 1);
        // The child's read returns when the parent closes done[1], and only then does it exit.
        _exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char byte = 0;
    // The parent has closed its own write end, so if the child exits early this read gets 0 and
    // fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the impostor did not come up";

    // The path endpoint is checked against our euid, 0, while the socket is served by uid 65534.
    auto client = connect_endpoint(locate(socket_path), ::geteuid());
    ::close(done[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, ErrorKind::UntrustedServer);
    // The message names the serving uid and the uids that would have been trusted.
    EXPECT_EQ(client.error().text, socket_path + " is served by uid 65534, not by uid 0 or root");
}

}  // namespace
}  // namespace cw::platform
