#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/server/listener.h"
#include "server_fixture.h"
#include "store/database.h"

namespace cw::daemon {
namespace {

using cw::ipc::IpcRequest;
using cw::ipc::Method;
using testing::Received;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

/// A listener on `\\.\pipe\cw-test` whose pipe directory lives in a fresh temporary folder.
struct ListenerFixture : ::testing::Test {
    fs::path root;
    platform::EndpointEnvironment environment;
    std::string endpoint = R"(\\.\pipe\cw-test)";
    testing::IoPool pool{2};
    std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
    std::mutex lines_mutex;
    std::vector<std::string> lines;

    void SetUp() override {
        char pattern[] = "/tmp/cw-pipe-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        environment.run_user_root = (root / "run").string();
        environment.temp_root = root.string();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    ServeOptions options() {
        ServeOptions o;
        o.environment = environment;
        o.diagnostics = [this](std::string_view line) {
            std::lock_guard lock(lines_mutex);
            lines.emplace_back(line);
        };
        return o;
    }
    std::vector<std::string> printed() {
        std::lock_guard lock(lines_mutex);
        return lines;
    }

    platform::EndpointLocation location() { return *platform::locate_endpoint(endpoint, environment); }

    ListenerHandle start(ServeOptions o) {
        return serve(pool.io.get_executor(), endpoint, state, std::move(o));
    }

    /// Connects (retrying while the listener binds) and checks that a health request is answered.
    platform::UniqueFd served_client() {
        auto fd = testing::connect_to(location().socket_path);
        EXPECT_TRUE(fd.valid());
        EXPECT_TRUE(
            testing::send_all(fd.get(), testing::request_frame(1, IpcRequest::make<Method::health>())));
        auto reply = testing::receive(fd.get());
        EXPECT_EQ(reply.kind, Received::Kind::Frame);
        return fd;
    }
};

TEST_F(ListenerFixture, ServesOnAPrivateSocketAndCleansUp) {
    auto handle = start(options());  // returns before anything is bound: the client retries
    auto client = served_client();
    struct stat dir_stat {};
    struct stat sock_stat {};
    ASSERT_EQ(::lstat(location().directory.c_str(), &dir_stat), 0);
    ASSERT_EQ(::lstat(location().socket_path.c_str(), &sock_stat), 0);
    EXPECT_EQ(dir_stat.st_mode & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(sock_stat.st_mode));
    EXPECT_EQ(sock_stat.st_mode & 07777, 0600u);

    handle.stop.raise();
    EXPECT_TRUE(handle.task->wait_for(std::chrono::seconds(30)));  // an idle connection ends at once
    EXPECT_EQ(testing::receive(client.get()).kind, Received::Kind::End);
    EXPECT_FALSE(fs::exists(location().socket_path));
    EXPECT_TRUE(printed().empty());
}

TEST_F(ListenerFixture, StaleSocketIsRecovered) {
    ASSERT_TRUE(platform::secure_endpoint_directory(location(), environment));
    {
        platform::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        location().socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }  // closed without unlinking: nobody listens there any more
    auto handle = start(options());
    served_client();
    handle.stop.raise();
    EXPECT_TRUE(handle.task->wait_for(std::chrono::seconds(30)));
}

TEST_F(ListenerFixture, SecondListenerOnTheSameEndpointFailsOnce) {
    auto first = start(options());
    served_client();
    auto second = start(options());
    EXPECT_TRUE(second.task->wait_for(std::chrono::seconds(30)));
    auto lines = printed();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("cinderwickd: pipe create failed (fatal, os=", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("; stopping accept loop"), std::string::npos);
    served_client();  // the first one still serves
    first.stop.raise();
    EXPECT_TRUE(first.task->wait_for(std::chrono::seconds(30)));
}

TEST_F(ListenerFixture, DrainCancelsABlockedRequestAtTheDeadline) {
    state->methods.set(
        Method::bucket_wait,
        [](const IpcRequest&, const RequestContext&) -> boost::asio::awaitable<cw::ipc::IpcResult> {
            boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor,
                                           std::chrono::seconds(60));
            co_await wait.async_wait(boost::asio::use_awaitable);
            co_return cw::ipc::ShutdownAck{false};
        });
    auto o = options();
    o.drain_deadline = std::chrono::milliseconds(500);
    auto handle = start(o);
    auto blocked = testing::connect_to(location().socket_path);
    ASSERT_TRUE(
        testing::send_all(blocked.get(), testing::request_frame(2, IpcRequest::make<Method::bucket_wait>())));
    served_client();  // the blocked request does not hold up other connections
    handle.stop.raise();
    EXPECT_TRUE(handle.task->wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(testing::receive(blocked.get()).kind, Received::Kind::End);
}

/// True when `fd` has nothing to read and is still open, checked without waiting.
bool quiet(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

TEST_F(ListenerFixture, SilentClientsAtTheCapAreEvictedLongestIdleFirst) {
    auto handle = start(options());  // the daemon's cap of 255 and its 10 s / 60 s deadlines
    // The listener takes connections in the order they came and each is idle from then on, so the
    // order of the connects is the order of idleness.
    std::vector<platform::UniqueFd> silent;
    silent.push_back(testing::connect_to(location().socket_path));  // retried until the listener binds
    ASSERT_TRUE(silent.back().valid());
    for (int i = 1; i < 255; ++i) {
        silent.push_back(testing::connect_to(location().socket_path));
        ASSERT_TRUE(silent.back().valid());
        // Every other one sends half a length prefix and stalls.
        if (i % 2 == 0) {
            ASSERT_TRUE(testing::send_all(silent.back().get(), std::string("\0\0", 2)));
        }
    }
    // Served well before any deadline could have freed a slot: the cap evicted a connection. (A
    // health probe would be answered from the reserve without taking a slot; an ordinary request
    // takes one.)
    std::vector<platform::UniqueFd> newcomers;  // kept open, so that each one arrives at the cap
    for (std::uint64_t id = 1; id <= 2; ++id) {
        auto& fresh = newcomers.emplace_back(testing::connect_to(location().socket_path));
        ASSERT_TRUE(testing::send_all(fresh.get(),
                                      testing::request_frame(id, IpcRequest::make<Method::policy_status>())));
        auto reply = testing::receive(fresh.get(), std::chrono::seconds(5));
        ASSERT_EQ(reply.kind, Received::Kind::Frame) << id;
        EXPECT_EQ(testing::decoded(reply).correlation_id, id);
        // The connections idle the longest went first, one per newcomer.
        EXPECT_EQ(testing::receive(silent[id - 1].get()).kind, Received::Kind::End) << id;
    }
    for (std::size_t i = 2; i < silent.size(); ++i) EXPECT_TRUE(quiet(silent[i].get())) << i;
    handle.stop.raise();
    EXPECT_TRUE(handle.task->wait_for(std::chrono::seconds(10)));
}

TEST_F(ListenerFixture, RequestsInFlightAreNeverEvicted) {
    ChangeSignal release;
    std::atomic<int> in_flight{0};
    state->methods.set(
        Method::bucket_wait,
        [&](const IpcRequest&, const RequestContext&) -> boost::asio::awaitable<cw::ipc::IpcResult> {
            ++in_flight;
            co_await release.wait_change(0);
            co_return cw::ipc::ShutdownAck{false};
        });
    const auto wait_in_flight = [&](int count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (in_flight.load() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    auto o = options();
    o.max_connections = 2;
    auto handle = start(o);
    auto long_poll = [&](std::uint64_t id) {
        auto fd = testing::connect_to(location().socket_path);
        EXPECT_TRUE(
            testing::send_all(fd.get(), testing::request_frame(id, IpcRequest::make<Method::bucket_wait>())));
        return fd;
    };

    auto first = long_poll(1);
    ASSERT_TRUE(wait_in_flight(1));
    auto idle = served_client();
    // An ordinary request takes the idle one's place, not the long poll's (a health probe would be
    // answered from the reserve).
    auto newcomer = testing::connect_to(location().socket_path);
    ASSERT_TRUE(testing::send_all(newcomer.get(),
                                  testing::request_frame(9, IpcRequest::make<Method::policy_status>())));
    EXPECT_EQ(testing::receive(newcomer.get()).kind, Received::Kind::Frame);
    EXPECT_EQ(testing::receive(idle.get()).kind, Received::Kind::End);
    EXPECT_TRUE(quiet(first.get()));

    // Both slots busy: the next ordinary request waits (in the reserve) until a request ends, while
    // a health probe is answered at once from the reserve.
    newcomer.reset();
    auto second = long_poll(2);
    ASSERT_TRUE(wait_in_flight(2));
    auto waiting = testing::connect_to(location().socket_path);
    ASSERT_TRUE(testing::send_all(waiting.get(),
                                  testing::request_frame(3, IpcRequest::make<Method::policy_status>())));
    EXPECT_EQ(testing::receive(waiting.get(), std::chrono::milliseconds(500)).kind, Received::Kind::Timeout);
    auto probe = testing::connect_to(location().socket_path);
    ASSERT_TRUE(
        testing::send_all(probe.get(), testing::request_frame(4, IpcRequest::make<Method::health>())));
    auto answered = testing::receive(probe.get());
    ASSERT_EQ(answered.kind, Received::Kind::Frame);
    EXPECT_EQ(testing::decoded(answered).correlation_id, 4u);
    EXPECT_EQ(testing::receive(probe.get()).kind, Received::Kind::End)
        << "one request per reserve connection";
    EXPECT_TRUE(quiet(first.get()));

    release.notify();
    for (auto* fd : {&first, &second}) ASSERT_EQ(testing::receive(fd->get()).kind, Received::Kind::Frame);
    auto reply = testing::receive(waiting.get());
    ASSERT_EQ(reply.kind, Received::Kind::Frame);
    EXPECT_EQ(testing::decoded(reply).correlation_id, 3u);
    handle.stop.raise();
    EXPECT_TRUE(handle.task->wait_for(std::chrono::seconds(10)));
}

TEST_F(ListenerFixture, ARemovedEndpointIsBoundAgainButNeverTakenFromAnotherListener) {
    const auto profile_served = [&] {
        auto fd = testing::connect_to(location().socket_path, std::chrono::milliseconds(0));
        if (!fd.valid() || !testing::send_all(fd.get(), testing::request_frame(
                                                            1, IpcRequest::make<Method::policy_status>())))
            return std::string("(nobody)");
        auto reply = testing::receive(fd.get());
        if (reply.kind != Received::Kind::Frame) return std::string("(no reply)");
        return std::get<cw::ipc::PolicyStatusResponse>(*testing::decoded(reply).result).profile;
    };
    const auto served_within = [&](const std::string& profile) {
        for (int i = 0; i < 1000 && profile_served() != profile; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return profile_served() == profile;
    };
    state->policy_profile_name = "RepoOnly";
    auto o = options();
    o.endpoint_check = std::chrono::milliseconds(20);
    auto first = start(o);
    ASSERT_TRUE(served_within("RepoOnly"));

    // Another listener's socket and held lock put in place of the endpoint's, each by one rename: the
    // first one finds the path naming another socket and the lock held by someone else.
    auto other_state = std::make_shared<ServerState>();
    other_state->policy_profile_name = "AdminDebug";
    auto elsewhere = o;
    elsewhere.endpoint_check = std::chrono::hours(1);
    const std::string other_endpoint = R"(\\.\pipe\cw-other)";
    auto other = serve(pool.io.get_executor(), other_endpoint, other_state, elsewhere);
    const auto other_location = *platform::locate_endpoint(other_endpoint, environment);
    ASSERT_TRUE(testing::connect_to(other_location.socket_path).valid());
    fs::rename(other_location.lock_path, location().lock_path);
    fs::rename(other_location.socket_path, location().socket_path);
    ASSERT_EQ(profile_served(), "AdminDebug");
    // The first one leaves them to their owner.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(profile_served(), "AdminDebug");

    // Once the other one is gone (its socket file left behind, stale), the first binds the path again.
    other.stop.raise();
    ASSERT_TRUE(other.task->wait_for(std::chrono::seconds(10)));
    EXPECT_TRUE(served_within("RepoOnly"));
    EXPECT_TRUE(printed().empty()) << printed().front();

    first.stop.raise();
    EXPECT_TRUE(first.task->wait_for(std::chrono::seconds(10)));
    EXPECT_FALSE(fs::exists(location().socket_path));
}

TEST_F(ListenerFixture, StoreHeldByAnotherWriterBlocksNoIoThread) {
    auto store = store::StoreClient::spawn(root / "cinderwick.db");
    ASSERT_TRUE(store.has_value()) << store.error().display();
    ASSERT_TRUE(store->ensure_audit().has_value());
    auto audit = std::make_shared<store::PersistentAudit>(*store);
    state->audit = audit;
    state->audit_count = store_audit_count(*store);
    // Another writer holds the database's write lock: every store write now waits in its busy handler.
    auto writer = store::open_database(root / "cinderwick.db");
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->execute_batch("BEGIN IMMEDIATE").has_value());

    auto handle = start(options());  // two I/O threads
    std::vector<platform::UniqueFd> audited;
    for (std::uint64_t id = 1; id <= 8; ++id) {
        audited.push_back(testing::connect_to(location().socket_path));
        ASSERT_TRUE(testing::send_all(audited.back().get(),
                                      testing::request_frame(id, IpcRequest::make<Method::policy_status>())));
    }
    auto checking = testing::connect_to(location().socket_path);
    ASSERT_TRUE(
        testing::send_all(checking.get(), testing::request_frame(9, IpcRequest::make<Method::self_check>())));
    // Well inside the store's 5 s busy timeout: the eight requests and the count wait for the store,
    // but none holds one of the two I/O threads, so a request without a row is answered meanwhile.
    auto probe = testing::connect_to(location().socket_path);
    ASSERT_TRUE(
        testing::send_all(probe.get(), testing::request_frame(10, IpcRequest::make<Method::health>())));
    ASSERT_EQ(testing::receive(probe.get(), std::chrono::seconds(4)).kind, Received::Kind::Frame);
    // A reply follows its stored row.
    for (auto& fd : audited) EXPECT_TRUE(quiet(fd.get()));
    EXPECT_TRUE(quiet(checking.get()));  // its count waits behind the rows, off the I/O threads

    ASSERT_TRUE(writer->execute_batch("ROLLBACK").has_value());
    for (auto& fd : audited) ASSERT_EQ(testing::receive(fd.get()).kind, Received::Kind::Frame);
    ASSERT_EQ(testing::receive(checking.get()).kind, Received::Kind::Frame);
    // Every request answered so far has its row stored: the eight and the first count's own.
    auto recount = testing::connect_to(location().socket_path);
    ASSERT_TRUE(
        testing::send_all(recount.get(), testing::request_frame(11, IpcRequest::make<Method::self_check>())));
    auto checked = testing::receive(recount.get());
    ASSERT_EQ(checked.kind, Received::Kind::Frame);
    const auto envelope = testing::decoded(checked);
    const auto& report = std::get<cw::ipc::SelfCheckResponse>(*envelope.result).report;
    EXPECT_TRUE(report.ends_with("\naudit_count: 9")) << report;
    auto rows = audit->since(store::AuditQuery{});
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(std::count_if(rows->begin(), rows->end(),
                            [](const store::AuditRow& row) { return row.action == "ipc_policy_status"; }),
              8);
    handle.stop.raise();
    EXPECT_TRUE(handle.task->wait_for(std::chrono::seconds(10)));
    EXPECT_TRUE(store->shutdown().has_value());
}

TEST_F(ListenerFixture, UntrustedPipeDirectoryFailsClosed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another owner";
    const fs::path dir = location().directory;
    struct Case {
        std::string name;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"symlink",
         [&] {
             fs::create_directory(root / "elsewhere");
             fs::permissions(root / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
             fs::create_directory_symlink(root / "elsewhere", dir);
         }},
        {"foreign owner",
         [&] {
             fs::create_directory(dir);
             fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
             ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
         }},
        {"open mode",
         [&] {
             fs::create_directory(dir);
             fs::permissions(dir, fs::perms::all, fs::perm_options::replace);
         }},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        fs::remove_all(root / "elsewhere", ignored);
        lines.clear();
        c.prepare();
        auto handle = start(options());
        EXPECT_TRUE(handle.task->wait_for(std::chrono::seconds(30))) << c.name;
        auto lines = printed();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].rfind("cinderwickd: SDDL build failed: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("; refusing to bind named pipe (fail-closed)"), std::string::npos)
            << lines[0];
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir).type() == fs::file_type::symlink
                                    ? root / "elsewhere" / "cw-test.sock"
                                    : dir / "cw-test.sock"))
            << c.name;
    }
}

TEST_F(ListenerFixture, ConnectionFromAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    // A path endpoint in an open directory with the socket opened up, so that only the admission
    // check stands between the other user and the daemon.
    const fs::path open_dir = root / "open";
    fs::create_directory(open_dir);
    fs::permissions(open_dir, fs::perms::all, fs::perm_options::replace);
    fs::permissions(root, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec,
                    fs::perm_options::replace);
    endpoint = (open_dir / "cw.sock").string();
    auto handle = start(options());
    served_client();
    ASSERT_EQ(::chmod(location().socket_path.c_str(), 0666), 0);

    // The child of a multi-threaded process may only make async-signal-safe calls: everything it
    // needs (the address, the request's bytes) is made here, and it does system calls alone.
    const std::string frame = testing::request_frame(1, IpcRequest::make<Method::health>());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    location().socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ::_exit(11);
        for (std::size_t sent = 0; sent < frame.size();) {
            const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // refused while sending is refused too
            sent += static_cast<std::size_t>(n);
        }
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 10'000) != 1) ::_exit(13);
        char byte;
        ::_exit(::recv(fd, &byte, 1, 0) <= 0 ? 0 : 12);  // closed (or reset) unanswered
    }
    // Bounded, so a child that hangs fails the test instead of stalling it.
    int status = 0;
    pid_t waited = 0;
    for (int i = 0; i < 600 && (waited = ::waitpid(child, &status, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waited == 0) {
        ::kill(child, SIGKILL);
        (void)::waitpid(child, &status, 0);
        FAIL() << "the other user's client did not end within 30 s";
    }
    ASSERT_EQ(waited, child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10: could not drop privileges, 11: no connect, 12: was served, 13: neither served nor closed";
    served_client();  // the daemon goes on serving its own user
    handle.stop.raise();
    EXPECT_TRUE(handle.task->wait_for(std::chrono::seconds(30)));
}

TEST(CreateErrorPolicy, FatalTransientAndExhausted) {
    using K = platform::EndpointError::Kind;
    const std::chrono::milliseconds pause(100);
    const platform::EndpointError exists{K::AlreadyExists, 98, "Address already in use (os error 98)", ""};
    const platform::EndpointError other{K::Other, 5, "Input/output error (os error 5)", ""};
    const platform::EndpointError no_code{K::Other, 0, "strange", ""};
    EXPECT_EQ(classify_create_error(exists, true, 1, pause).line,
              "cinderwickd: pipe create failed (fatal, os=98): Address already in use (os error 98); "
              "stopping accept loop");
    EXPECT_TRUE(classify_create_error(exists, true, 1, pause).stop);
    EXPECT_FALSE(classify_create_error(exists, false, 1, pause).stop);
    auto transient = classify_create_error(other, false, 29, pause);
    EXPECT_FALSE(transient.stop);
    EXPECT_EQ(transient.line,
              "cinderwickd: pipe create transient error (29/30, os=5): Input/output error (os error 5); "
              "retrying in 100ms");
    auto exhausted = classify_create_error(no_code, false, 30, pause);
    EXPECT_TRUE(exhausted.stop);
    EXPECT_EQ(exhausted.line,
              "cinderwickd: pipe create failed after 30 retries (os=?): strange; stopping accept loop");
    EXPECT_TRUE(classify_create_error({K::AccessDenied, 13, "x", ""}, false, 1, pause).stop);
}

}  // namespace
}  // namespace cw::daemon
