/*
 * Checks that a listener handed many pending connections at once answers each client on its own
 * connection. A first round trip confirms the socket is bound. Both I/O threads are then parked on
 * a shared gate, so 24 clients, each with two pipelined health requests, wait in the backlog.
 * After release, each client must receive both replies in order under its own correlation ids, and
 * every connection must see end of stream once the listener stops.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "daemon/server/listener.h"
#include "server_fixture.h"

namespace cw::daemon {
namespace {

using cw::ipc::IpcRequest;
using cw::ipc::Method;
using testing::Received;
namespace fs = std::filesystem;

TEST(ListenerBurst, EveryClientOfABacklogBurstIsAnsweredOnItsOwnConnection) {
    char pattern[] = "/tmp/cw-burst-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    platform::EndpointEnvironment environment;
    environment.run_user_root = (root / "run").string();
    environment.temp_root = root.string();
    // A named-pipe style endpoint: locate_endpoint maps it to a socket path under the
    // environment's temporary roots.
    const std::string endpoint = R"(\\.\pipe\cw-burst)";
    const std::string path = platform::locate_endpoint(endpoint, environment)->socket_path;

    // Two threads, matching the two blocking tasks posted below, so that no thread is left free to
    // accept.
    testing::IoPool pool{2};
    ServeOptions options;
    options.environment = environment;
    auto handle = serve(pool.io.get_executor(), endpoint, std::make_shared<ServerState>(), options);
    {
        auto first = testing::connect_to(path);  // retries until the listener is bound
        ASSERT_TRUE(
            testing::send_all(first.get(), testing::request_frame(0, IpcRequest::make<Method::health>())));
        // This round trip proves the listener is bound before the threads are parked, so the later
        // connects land in the backlog instead of failing.
        ASSERT_EQ(testing::receive(first.get()).kind, Received::Kind::Frame);
    }

    // Both I/O threads held: the clients pile up in the backlog, each with its request (and a second
    // one pipelined behind it) already sent, and the listener takes them in one burst.
    std::promise<void> release;
    // Shared so that both parked tasks wait on one release.
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> held{0};
    for (int i = 0; i < 2; ++i) {
        boost::asio::post(pool.io, [gate, &held] {
            ++held;
            gate.wait();
        });
    }
    // Bounded at 30 s so a pool that never runs the tasks fails the test instead of hanging it.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (held.load() < 2 && std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(held.load(), 2);

    // Each client sends ids id and id + 100, distinct from every other client's, so a reply sent
    // on the wrong connection shows up as a wrong correlation id.
    constexpr std::uint64_t kClients = 24;
    std::vector<platform::UniqueFd> clients;
    for (std::uint64_t id = 1; id <= kClients; ++id) {
        clients.push_back(testing::connect_to(path));
        ASSERT_TRUE(clients.back().valid());
        ASSERT_TRUE(testing::send_all(
            clients.back().get(), testing::request_frame(id, IpcRequest::make<Method::health>()) +
                                      testing::request_frame(id + 100, IpcRequest::make<Method::health>())));
    }
    release.set_value();

    // Client id is stored at index id - 1, since ids start at 1.
    for (std::uint64_t id = 1; id <= kClients; ++id) {
        SCOPED_TRACE(id);
        for (const std::uint64_t expected : {id, id + 100}) {
            auto reply = testing::receive(clients[id - 1].get());
            ASSERT_EQ(reply.kind, Received::Kind::Frame);
            EXPECT_EQ(testing::decoded(reply).correlation_id, expected);
        }
    }
    handle.stop.raise();
    EXPECT_TRUE(handle.task->wait_for(std::chrono::seconds(30)));
    // After stopping, every client reads end of stream and nothing more.
    for (auto& client : clients) EXPECT_EQ(testing::receive(client.get()).kind, Received::Kind::End);
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace cw::daemon
