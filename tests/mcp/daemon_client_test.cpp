// The pipe client and the daemon client against a small fake server on a socket path, and the
// daemon client's resend and re-probe rules over a scripted exchange.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "ipc/frame_codec.h"
#include "ipc/pipe_client.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mcp/daemon_client.h"

namespace cw::mcp {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using ipc::IpcErrorCode;
using ipc::IpcRequest;
using ipc::Method;
using ipc::pipe_client::Exchange;
using ipc::pipe_client::Failure;
using ipc::pipe_client::Step;

/// A listening socket served by one thread; `reply` decides what each accepted connection gets
/// (the request's correlation id and method in, raw bytes out; `hold` keeps the connection open
/// without answering until the client leaves).
class FakeServer {
  public:
    // What the script tells a worker to do with one accepted connection; empty `bytes` sends
    // nothing at all.
    struct Reply {
        std::string bytes;
        bool hold = false;
    };
    using Script = std::function<Reply(std::uint64_t id, const std::string& method)>;

    explicit FakeServer(Script script) : script_(std::move(script)) {
        // The directory name joins the process id with a per-process counter, so tests running in
        // parallel processes and successive servers within one process each get their own socket
        // path.
        dir_ = std::filesystem::temp_directory_path() /
               ("cw-fake-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "s.sock").string();
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The copy stops one byte short of `sun_path`, so the zero-initialized address always
        // keeps a terminating null even when the path is too long.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 64), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // Setting `stopping_` and then shutting the listener down makes the blocked `accept4` fail,
    // which ends `serve`. Workers are joined only after that thread, since only `serve` adds to
    // `workers_`. A worker told to hold returns only once its client has closed the connection.
    ~FakeServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        for (auto& worker : workers_) worker.join();
        ::close(listener_);
        std::filesystem::remove_all(dir_);
    }
    const std::string& path() const { return path_; }
    int requests() const { return requests_.load(); }
    // Workers append to `methods_` concurrently, so it is counted under the same mutex they take.
    int requests_of(const std::string& method) {
        std::lock_guard guard(mutex_);
        return static_cast<int>(std::count(methods_.begin(), methods_.end(), method));
    }

    // A frame is the 4-byte length written by `write_frame_length` followed by the payload, the
    // layout the client reads back with `read_frame_length`.
    static std::string frame(const std::string& payload) {
        std::string out(4, '\0');
        ipc::write_frame_length(out.data(), static_cast<std::uint32_t>(payload.size()));
        return out + payload;
    }
    static std::string health_reply(std::uint64_t id) {
        return frame(
            R"({"correlation_id":)" + std::to_string(id) +
            R"(,"result":{"kind":"ok","response":{"method":"health","uptime_secs":1,"idle_secs":0}}})");
    }
    // `code` and `message` are pasted into the JSON unescaped, so they may not contain quotes or
    // backslashes.
    static std::string error_reply(std::uint64_t id, const std::string& code, const std::string& message) {
        return frame(R"({"correlation_id":)" + std::to_string(id) +
                     R"(,"result":{"kind":"err","error":{"code":")" + code + R"(","message":")" + message +
                     R"("}}})");
    }

  private:
    // Each connection gets its own worker thread, so a connection held open never blocks the next
    // accept; this is what lets the concurrent tests reach the server at all.
    void serve() {
        while (!stopping_) {
            int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept, as happens after the destructor's shutdown, ends the loop for good.
            if (connection < 0) return;
            workers_.emplace_back([this, connection] { answer(connection); });
        }
    }
    // Reads the length prefix, then exactly that many payload bytes, then records the request's
    // method before asking the script for a reply. A client that closes before sending a whole
    // frame is dropped without being counted.
    void answer(int connection) {
        unsigned char prefix[4];
        if (!read_all(connection, prefix, 4)) return close_it(connection);
        std::string payload(ipc::read_frame_length(prefix), '\0');
        if (!read_all(connection, payload.data(), payload.size())) return close_it(connection);
        auto request = json::parse(payload);
        std::uint64_t id = request->find("correlation_id")->as_unsigned();
        std::string method = request->find("request")->find("method")->as_string();
        {
            std::lock_guard guard(mutex_);
            methods_.push_back(method);
        }
        requests_.fetch_add(1);
        Reply reply = script_(id, method);
        // A failed or partial write is ignored; the client's own read then reports the failure.
        if (!reply.bytes.empty()) (void)!::write(connection, reply.bytes.data(), reply.bytes.size());
        // Holding drains reads until end of stream or an error, so the connection stays open with
        // no reply until the client gives up, which is how the deadline cases are produced.
        if (reply.hold) {
            char sink;
            while (::read(connection, &sink, 1) > 0) {
            }
        }
        close_it(connection);
    }
    // Loops over short reads until `size` bytes have arrived; end of stream (0) or an error
    // (negative) before then returns false.
    static bool read_all(int fd, void* data, std::size_t size) {
        auto* bytes = static_cast<char*>(data);
        while (size > 0) {
            ssize_t n = ::read(fd, bytes, size);
            if (n <= 0) return false;
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    static void close_it(int fd) { ::close(fd); }

    // Shared by every instance so that paths stay unique within this process.
    static inline std::atomic<int> counter_{0};
    Script script_;
    std::filesystem::path dir_;
    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::vector<std::string> methods_;
    std::thread thread_;
    std::vector<std::thread> workers_;
};

/// Runs an awaitable on a small pool and waits for it.
template <typename T>
T run(asio::awaitable<T> operation) {
    // Three threads run the context; each `io.run` returns once the spawned operation and
    // everything it started have finished, and `future.get` then yields the result or rethrows the
    // operation's exception.
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
    for (auto& thread : threads) thread.join();
    return future.get();
}

// A status that says a daemon is already running at this endpoint, with no process id.
supervisor::EnsureOutcome running(const std::string& endpoint) {
    return supervisor::AlreadyRunning{supervisor::endpoint_kind(endpoint), std::nullopt};
}
// A status that says the endpoint could not be reached and no spawn was made; calls made while it
// holds go through the re-probe path.
supervisor::EnsureOutcome unavailable(const std::string& endpoint) {
    supervisor::Unavailable outcome;
    outcome.endpoint = supervisor::endpoint_kind(endpoint);
    outcome.reason = supervisor::EnsureError::EndpointBindFailed;
    outcome.last_error = "endpoint unreachable; spawn disabled";
    return outcome;
}

DaemonCallConfig config_for(const std::string& endpoint, supervisor::EnsureOutcome status,
                            std::chrono::nanoseconds timeout = 5s) {
    DaemonCallConfig config;
    config.endpoint = endpoint;
    config.timeout = timeout;
    config.client.emplace(std::move(status));
    return config;
}

// A command start, a request absent from the catalogue's resend-safe set, used wherever a resend
// must be refused.
IpcRequest command_start() {
    ipc::CommandStartParams params;
    params.argv = {"true"};
    return IpcRequest::make<Method::command_start_combed>(std::move(params));
}

/// The failure as the adapter words it; empty for a reply.
std::string error_text(const ipc::pipe_client::Result& result) {
    // Uses the adapter's wording, which for a transport failure carries the `transport: ` prefix
    // seen in the expected texts below.
    return result ? "" : daemon_client::reported_error(result.error()).message;
}

TEST(PipeClient, RepliesAndFailuresOfOneExchange) {
    struct Case {
        const char* name;
        // Builds the server's bytes from the request's correlation id, which lets the "another id"
        // case answer with a mismatching id.
        std::function<FakeServer::Reply(std::uint64_t)> reply;
        std::optional<Failure> failure;  ///< none: an ok health reply
    };
    const std::vector<Case> cases = {
        {"health", [](std::uint64_t id) { return FakeServer::Reply{FakeServer::health_reply(id)}; },
         std::nullopt},
        {"daemon err",
         [](std::uint64_t id) {
             return FakeServer::Reply{FakeServer::error_reply(id, "unknown_job", "no job")};
         },
         Failure::daemon({IpcErrorCode::UnknownJob, "no job"})},
        {"daemon err worded like a failure of ours",
         [](std::uint64_t id) {
             return FakeServer::Reply{FakeServer::error_reply(id, "internal", "transport: read length: x")};
         },
         Failure::daemon({IpcErrorCode::Internal, "transport: read length: x"})},
        {"closes inside the length", [](std::uint64_t) { return FakeServer::Reply{std::string("\0\0", 2)}; },
         Failure::local(Step::ReadLength, "read length: early eof")},
        {"closes inside the payload",
         [](std::uint64_t) { return FakeServer::Reply{std::string("\0\0\0\x10{\"co", 8)}; },
         Failure::local(Step::ReadPayload, "read payload: early eof")},
        {"oversized announced length",
         [](std::uint64_t) { return FakeServer::Reply{std::string("\0\x04\0\x01", 4)}; },
         Failure::local(Step::ReplyTooLarge, "frame 262145 bytes > MAX_FRAME_BYTES 262144")},
        {"another id",
         [](std::uint64_t) { return FakeServer::Reply{FakeServer::error_reply(0, "malformed_json", "x")}; },
         Failure::local(Step::Correlation, "correlation mismatch: expected 7 got 0")},
        {"never answers",
         [](std::uint64_t) {
             return FakeServer::Reply{"", true};
         },
         Failure::local(Step::Deadline, "request timed out")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server([&c](std::uint64_t id, const std::string&) { return c.reply(id); });
        // A 400 ms deadline keeps the hold case short; id 7 is the correlation id the mismatch
        // text expects.
        Exchange exchange = run(ipc::pipe_client::request(server.path(), 400ms, IpcRequest{}, 7));
        if (!c.failure) {
            ASSERT_TRUE(exchange.result.has_value()) << error_text(exchange.result);
            EXPECT_TRUE(std::holds_alternative<ipc::HealthResponse>(*exchange.result));
            continue;
        }
        ASSERT_FALSE(exchange.result.has_value());
        EXPECT_EQ(exchange.result.error(), *c.failure);
        // In every failing case the server received the full request, so the exchange must report
        // it as written; the resend rules depend on this flag.
        EXPECT_TRUE(exchange.request_written);
    }
}

// A zero-length reply decodes as an empty payload, which must be a decode failure and not a
// transport one.
TEST(PipeClient, ZeroLengthReplyIsADecodeFailure) {
    FakeServer server(
        [](std::uint64_t, const std::string&) { return FakeServer::Reply{std::string(4, '\0')}; });
    Exchange exchange = run(ipc::pipe_client::request(server.path(), 2s, IpcRequest{}, 1));
    ASSERT_FALSE(exchange.result.has_value());
    const auto* local = exchange.result.error().local_failure();
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->step, Step::Decode);
    EXPECT_TRUE(local->text.starts_with("decode: ")) << local->text;
    EXPECT_FALSE(local->transport());
}

// Connecting to a path in a directory that does not exist fails at connect, counts as transport,
// and writes nothing.
TEST(PipeClient, NobodyServingFailsBeforeAnythingIsWritten) {
    auto missing = (std::filesystem::temp_directory_path() / "cw-no-such-dir" / "s.sock").string();
    Exchange exchange = run(ipc::pipe_client::request(missing, 2s, IpcRequest{}, 1));
    ASSERT_FALSE(exchange.result.has_value());
    const auto* local = exchange.result.error().local_failure();
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->step, Step::Connect);
    EXPECT_TRUE(local->text.starts_with("pipe connect: ")) << local->text;
    EXPECT_TRUE(local->transport());
    EXPECT_FALSE(exchange.request_written);
}

// A 300,000-byte query pushes the encoded request past the frame cap, so it is refused locally:
// nothing is written and the server parses no request.
TEST(PipeClient, OversizedRequestIsRefusedUnsent) {
    FakeServer server(
        [](std::uint64_t id, const std::string&) { return FakeServer::Reply{FakeServer::health_reply(id)}; });
    ipc::FileSearchParams params;
    params.path = "/tmp/x";
    params.query = std::string(300'000, 'q');
    Exchange exchange =
        run(ipc::pipe_client::request(server.path(), 2s, IpcRequest::make<Method::file_search>(params), 1));
    ASSERT_FALSE(exchange.result.has_value());
    const auto* local = exchange.result.error().local_failure();
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->step, Step::RequestTooLarge);
    EXPECT_TRUE(local->text.starts_with("payload ")) << local->text;
    EXPECT_FALSE(exchange.request_written);
    EXPECT_EQ(server.requests(), 0);
}

// The same exchange through the blocking entry point, with no coroutine of the test's own.
TEST(PipeClient, BlockingFormGivesTheSameExchange) {
    FakeServer server(
        [](std::uint64_t id, const std::string&) { return FakeServer::Reply{FakeServer::health_reply(id)}; });
    Exchange exchange = ipc::pipe_client::request_blocking(server.path(), 2s, IpcRequest{}, 3);
    EXPECT_TRUE(exchange.result.has_value());
}

// The server holds every connection open unanswered, so the call hits its 300 ms deadline after
// the request was written.
TEST(DaemonClient, AWrittenRequestThatTimedOutIsNeverSentTwice) {
    FakeServer server([](std::uint64_t, const std::string&) { return FakeServer::Reply{"", true}; });
    auto config = config_for(server.path(), running(server.path()), 300ms);
    auto result = run(config.client->call(config, command_start(), ResendSafe::no)).result;
    EXPECT_EQ(error_text(result), "transport: request timed out");
    EXPECT_EQ(server.requests_of("command_start_combed"), 1);
    // A total of one request means not even a health probe followed; a written request that is not
    // resend-safe is left alone.
    EXPECT_EQ(server.requests(), 1);
}

// The same silent server for a resend-safe read: the call is sent twice with one health probe
// between, three requests in all.
TEST(DaemonClient, AReadThatTimedOutIsResentOnce) {
    FakeServer server([](std::uint64_t, const std::string&) { return FakeServer::Reply{"", true}; });
    auto config = config_for(server.path(), running(server.path()), 300ms);
    ipc::CommandStatusParams params;
    auto result =
        run(config.client->call(config, IpcRequest::make<Method::command_status>(params), ResendSafe::yes))
            .result;
    EXPECT_EQ(error_text(result), "transport: request timed out");
    EXPECT_EQ(server.requests_of("command_status"), 2);
    // A daemon that went silent mid-call is probed before the resend, whatever the status said.
    EXPECT_EQ(server.requests_of("health"), 1);
    // After a silent mid-call failure the client still wants recovery before its next call.
    EXPECT_TRUE(config.client->must_recover());
}

// An error reply from the daemon is the daemon's answer even when its message starts with
// `transport:`, so it is not resent and maps as a daemon error.
TEST(DaemonClient, ADaemonErrWordedLikeATransportFailureIsTheDaemonsAndNotResent) {
    FakeServer server([](std::uint64_t id, const std::string&) {
        return FakeServer::Reply{FakeServer::error_reply(id, "internal", "transport: upstream gone")};
    });
    auto config = config_for(server.path(), running(server.path()));
    auto read =
        run(config.client->call(config, IpcRequest::make<Method::runtime_state>(), ResendSafe::yes)).result;
    EXPECT_EQ(server.requests_of("runtime_state"), 1);
    ASSERT_FALSE(read.has_value());
    const McpError mapped = daemon_client::ipc_error_to_mcp(read.error());
    // -32603 is the JSON-RPC internal error code.
    EXPECT_EQ(mapped.code, -32603);
    EXPECT_EQ(mapped.message, "daemon ipc error [Internal]: transport: upstream gone");
}

TEST(DaemonClient, ReprobeLockSendsOneHealthForManyWaiters) {
    FakeServer server(
        [](std::uint64_t id, const std::string&) { return FakeServer::Reply{FakeServer::health_reply(id)}; });
    auto config = config_for(server.path(), unavailable(server.path()));
    // The lambda gets its own copy of the config; the checks after the run read the original, so
    // they pass only if the copies' clients share their state.
    auto all = [](DaemonCallConfig config) -> asio::awaitable<int> {
        std::vector<std::future<bool>> answers;
        auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < 16; ++i) {
            // Sixteen re-probes start together against an unavailable status, and all of them must
            // get the answer of one shared health exchange.
            answers.push_back(asio::co_spawn(executor, config.client->reprobe(config), asio::use_future));
        }
        int yes = 0;
        for (auto& answer : answers) {
            // Wait without blocking the pool's progress: each answer comes on another thread.
            while (answer.wait_for(0s) != std::future_status::ready) {
                asio::steady_timer pause(executor, 5ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
            yes += answer.get() ? 1 : 0;
        }
        co_return yes;
    };
    EXPECT_EQ(run(all(config)), 16);
    EXPECT_EQ(server.requests_of("health"), 1);
    // A health answer turns the unavailable status into already-running, with no process id known.
    EXPECT_FALSE(config.client->is_unavailable());
    const auto status = config.client->status_snapshot();
    ASSERT_TRUE(std::holds_alternative<supervisor::AlreadyRunning>(status));
    EXPECT_EQ(std::get<supervisor::AlreadyRunning>(status).pid, std::nullopt);
}

TEST(DaemonClient, SixteenConcurrentFailingCallsEndAndLeaveTheStatusAlone) {
    auto missing = (std::filesystem::temp_directory_path() / "cw-no-such-dir" / "s.sock").string();
    // Nothing listens at this path, so every exchange fails at connect and none is ever written.
    auto config = config_for(missing, unavailable(missing));
    auto all = [](DaemonCallConfig config) -> asio::awaitable<int> {
        std::vector<std::future<CallResult>> results;
        auto executor = co_await asio::this_coro::executor;
        const IpcRequest request = command_start();  // read by the spawned calls until they end
        for (int i = 0; i < 16; ++i) {
            results.push_back(asio::co_spawn(executor, config.client->call(config, request, ResendSafe::no),
                                             asio::use_future));
        }
        int transport = 0;
        for (auto& result : results) {
            while (result.wait_for(0s) != std::future_status::ready) {
                asio::steady_timer pause(executor, 5ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
            auto value = result.get().result;
            const auto* local = value ? nullptr : value.error().local_failure();
            transport += (local != nullptr && local->transport()) ? 1 : 0;
        }
        co_return transport;
    };
    EXPECT_EQ(run(all(config)), 16);
    // Never written, so each was sent twice; a re-probe between is shared by every call that failed
    // before it finished, so there is at least one and at most one per call.
    EXPECT_GE(config.client->exchanges_sent(), 33u);
    EXPECT_LE(config.client->exchanges_sent(), 48u);
    // Every probe failed, so the status stays unavailable.
    EXPECT_TRUE(config.client->is_unavailable());
}

/// A scripted exchange: records the ids and methods, answers from a list.
struct Script {
    std::vector<std::pair<std::uint64_t, Method>> seen;
    std::vector<Exchange> answers;
    PipeExchange exchange() {
        return [this](const std::string&, std::chrono::nanoseconds, const IpcRequest& request,
                      std::uint64_t id) {
            seen.emplace_back(id, request.method());
            Exchange answer = answers.at(seen.size() - 1);
            return ready(std::move(answer));
        };
    }
    // Wraps an already-known exchange as an awaitable that completes at once.
    static asio::awaitable<Exchange> ready(Exchange exchange) { co_return exchange; }
};

// A connect failure with nothing written, the one kind of failure that may be resent whatever the
// request.
Exchange refused() {
    return Exchange{std::unexpected(Failure::local(Step::Connect, "pipe connect: refused")), false};
}

// The first send is refused, the probe is answered, and the resend succeeds; each exchange takes
// the next correlation id, 1, 2 and 3, in that order.
TEST(DaemonClient, FirstSendHealthAndResendTakeFreshIdsInOrder) {
    Script script;
    script.answers = {refused(), Exchange{ipc::HealthResponse{}, true},
                      Exchange{ipc::HealthResponse{}, true}};
    DaemonCallConfig config;
    config.endpoint = "unused";
    config.client.emplace(unavailable("unused"), script.exchange());
    auto result = run(config.client->call(config, command_start(), ResendSafe::no)).result;
    EXPECT_TRUE(result.has_value());
    ASSERT_EQ(script.seen.size(), 3u);
    EXPECT_EQ(script.seen[0], (std::pair{std::uint64_t{1}, Method::command_start_combed}));
    EXPECT_EQ(script.seen[1], (std::pair{std::uint64_t{2}, Method::health}));
    EXPECT_EQ(script.seen[2], (std::pair{std::uint64_t{3}, Method::command_start_combed}));
    EXPECT_FALSE(config.client->is_unavailable());
}

/// A restorer that brings "a daemon" back after a pause (on a timer, so the other calls of a burst
/// reach the re-probe lock meanwhile) and counts how often it ran.
struct FakeRestorer {
    int runs = 0;
    // The status the restorer reports as its outcome once it has run.
    supervisor::EnsureOutcome outcome = supervisor::Started{
        "/s/logs/cinderwickd.log", supervisor::EndpointKind::unix_socket("/s/d.sock"), 42};
    Restorer restorer() {
        return [this]() -> asio::awaitable<supervisor::EnsureOutcome> {
            // The 20 ms pause keeps the restorer busy long enough for the rest of a burst to queue
            // behind the re-probe lock.
            asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
            co_await pause.async_wait(asio::use_awaitable);
            ++runs;
            co_return outcome;
        };
    }
};

/// Runs `count` copies of one call at once on a single thread and counts the successes.
asio::awaitable<int> burst(DaemonCallConfig config, IpcRequest request, int count) {
    std::vector<std::future<CallResult>> results;
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < count; ++i) {
        results.push_back(asio::co_spawn(executor, config.client->call(config, request, ResendSafe::yes),
                                         asio::use_future));
    }
    int ok = 0;
    for (auto& result : results) {
        while (result.wait_for(0s) != std::future_status::ready) {
            asio::steady_timer pause(executor, 1ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        ok += result.get().result.has_value() ? 1 : 0;
    }
    co_return ok;
}

TEST(DaemonClient, ADaemonThatNoLongerAnswersIsBroughtBackOnceForABurstOfCalls) {
    // Every exchange is refused until the restorer has run; then every one is answered.
    FakeRestorer restorer;
    int refused_sends = 0;
    int health_probes = 0;
    DaemonCallConfig config;
    config.endpoint = "unused";
    config.client.emplace(
        running("unused"),
        [&](const std::string&, std::chrono::nanoseconds, const IpcRequest& request,
            std::uint64_t) -> asio::awaitable<Exchange> {
            if (request.method() == Method::health) ++health_probes;
            // Until the restorer has run, every exchange, the probe included, is refused without
            // being written.
            if (restorer.runs == 0) {
                ++refused_sends;
                co_return refused();
            }
            co_return Exchange{ipc::RuntimeStateResponse{}, true};
        },
        restorer.restorer());
    asio::io_context io;
    auto answered =
        asio::co_spawn(io, burst(config, IpcRequest::make<Method::runtime_state>(), 8), asio::use_future);
    io.run();
    EXPECT_EQ(answered.get(), 8);
    // Eight refused calls lead to a single probe and a single restore; the other calls wait for
    // that outcome instead of starting their own.
    EXPECT_EQ(restorer.runs, 1);
    EXPECT_EQ(health_probes, 1);
    EXPECT_EQ(refused_sends, 9) << "eight first sends and the probe";
    // After the restore, the restorer's outcome becomes the client's status and no recovery is
    // pending.
    EXPECT_EQ(config.client->status_snapshot(), restorer.outcome);
    EXPECT_FALSE(config.client->must_recover());
}

// The first answer is a timeout after writing, the second a refused connect, which here falls to
// the health probe.
TEST(DaemonClient, AWrittenStateChangeIsNotResentButTheNextCallRecoversFirst) {
    Script script;
    script.answers = {
        Exchange{std::unexpected(Failure::local(Step::Deadline, "request timed out")), true},
        Exchange{std::unexpected(Failure::local(Step::Connect, "pipe connect: refused")), false}};
    FakeRestorer restorer;
    restorer.outcome = unavailable("unused");
    DaemonCallConfig config;
    config.endpoint = "unused";
    config.client.emplace(running("unused"), script.exchange(), restorer.restorer());
    auto started = run(config.client->call(config, command_start(), ResendSafe::no)).result;
    EXPECT_EQ(error_text(started), "transport: request timed out");
    ASSERT_EQ(script.seen.size(), 1u) << "never sent twice";
    // A timeout on a written request does not mark the daemon unavailable, but it does leave
    // recovery pending for the next call.
    EXPECT_FALSE(config.client->is_unavailable());
    EXPECT_TRUE(config.client->must_recover());

    // The readiness step of the next call: a probe, then the restorer, whose outcome is the status.
    EXPECT_FALSE(run(config.client->reprobe(config)));
    ASSERT_EQ(script.seen.size(), 2u);
    EXPECT_EQ(script.seen[1].second, Method::health);
    EXPECT_EQ(restorer.runs, 1);
    EXPECT_EQ(config.client->status_snapshot(), restorer.outcome);
}

// The error of a call whose transport failed says what was done: a resend where it is harmless; else
// that the request was not sent again, or that the resend itself may have run it, and how to look.
TEST(DaemonClient, ATransportFailureSaysWhetherTheRequestWasResentAndMayHaveRun) {
    const Exchange timed_out{std::unexpected(Failure::local(Step::Deadline, "request timed out")), true};
    const Exchange closed{std::unexpected(Failure::local(Step::ReadLength, "read length: early eof")), true};
    const std::string resent = "auto-recovery (health re-probe + one retry) was attempted";
    const std::string not_resent = "not retried: the request had been sent and running it twice is not safe";
    const std::string retry =
        "the daemon was unavailable; retry the tool -- the adapter re-establishes the daemon on the next "
        "call";
    const std::string look =
        "the request may have run in the daemon: before calling the tool again, look for it with probe_list "
        "or runtime_state, or in the audit log (cinderwick audit, the audit_since rows) -- the adapter "
        "re-establishes the daemon on the next call";
    // The text fields refer to the strings above, which outlive the loop.
    const struct {
        const char* label;
        std::vector<Exchange> answers;
        ResendSafe resend;
        Recovery recovery;
        std::size_t sent;
        const std::string& recovery_text;
        const std::string& remedy;
    } cases[] = {
        {"written, not safe to resend",
         {timed_out},
         ResendSafe::no,
         Recovery::NotResent,
         1,
         not_resent,
         look},
        {"written, safe to resend",
         {closed, Exchange{ipc::HealthResponse{}, true}, timed_out},
         ResendSafe::yes,
         Recovery::Resent,
         3,
         resent,
         retry},
        {"never written, then written by the resend",
         {refused(), Exchange{ipc::HealthResponse{}, true}, timed_out},
         ResendSafe::no,
         Recovery::ResentMayHaveRun,
         3,
         resent,
         look},
        {"never written either time",
         {refused(), Exchange{ipc::HealthResponse{}, true}, refused()},
         ResendSafe::no,
         Recovery::Resent,
         3,
         resent,
         retry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Script script;
        script.answers = c.answers;
        DaemonCallConfig config;
        config.endpoint = "unused";
        config.client.emplace(unavailable("unused"), script.exchange());
        const CallResult call = run(config.client->call(config, command_start(), c.resend));
        EXPECT_EQ(script.seen.size(), c.sent);
        ASSERT_FALSE(call.result.has_value());
        EXPECT_EQ(call.recovery, c.recovery);
        // Passing the recovery makes the error data carry matching recovery and remedy texts for
        // each of the four cases.
        const McpError mapped = daemon_client::ipc_error_to_mcp(call.result.error(), call.recovery);
        EXPECT_EQ(mapped.code, -32603);
        EXPECT_EQ(mapped.message, "daemon_unavailable");
        ASSERT_TRUE(mapped.data.has_value());
        EXPECT_EQ(json::to_text(*mapped.data),
                  R"({"code":"daemon_unavailable","details":{"phase":"mid_call_transport","recovery":")" +
                      c.recovery_text + R"(","remedy":")" + c.remedy +
                      R"("},"message":"cinderwickd became unreachable mid-call"})");
    }
}

// A written call that times out while the probe is answered is taken to mean the daemon is busy:
// two exchanges, no resend, and no recovery pending.
TEST(DaemonClient, AWrittenCallThatTimedOutWhileHealthIsAnsweredIsBusyAndNotResent) {
    const Exchange timed_out{std::unexpected(Failure::local(Step::Deadline, "request timed out")), true};
    const Exchange answered{ipc::HealthResponse{}, true};
    const struct {
        const char* label;
        ResendSafe resend;
        std::vector<Exchange> answers;
        std::size_t sent;
        Recovery recovery;
        const char* message;  // none: the resend was answered
    } cases[] = {
        {"safe to resend, health answered: busy",
         ResendSafe::yes,
         {timed_out, answered},
         2,
         Recovery::Busy,
         "daemon_busy"},
        // Not safe to run twice: sent once and worded as one that may have run, as before.
        {"not safe to resend", ResendSafe::no, {timed_out}, 1, Recovery::NotResent, "daemon_unavailable"},
        // No health answer: a daemon brought back takes the resend.
        {"health unanswered, a daemon brought back",
         ResendSafe::yes,
         {timed_out, refused(), answered},
         3,
         Recovery::Resent,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Script script;
        script.answers = c.answers;
        FakeRestorer restorer;
        DaemonCallConfig config;
        config.endpoint = "unused";
        config.client.emplace(running("unused"), script.exchange(), restorer.restorer());
        const CallResult call = run(config.client->call(config, command_start(), c.resend));
        EXPECT_EQ(script.seen.size(), c.sent);
        EXPECT_EQ(call.recovery, c.recovery);
        if (!c.message) {
            EXPECT_TRUE(call.result.has_value());
            continue;
        }
        ASSERT_FALSE(call.result.has_value());
        const McpError mapped = daemon_client::ipc_error_to_mcp(call.result.error(), call.recovery);
        EXPECT_EQ(mapped.code, -32603);
        EXPECT_EQ(mapped.message, c.message);
        // Only the busy case checks the pending-recovery flag and the full error data.
        if (c.recovery != Recovery::Busy) continue;
        EXPECT_FALSE(config.client->must_recover());
        ASSERT_TRUE(mapped.data.has_value());
        EXPECT_EQ(
            json::to_text(*mapped.data),
            R"({"code":"daemon_busy","details":{"phase":"mid_call_deadline","recovery":"not retried: a )"
            R"(health re-probe was answered, so the daemon runs; a resend would wait again","remedy":)"
            R"("retry the tool once a connection is free: running requests (long bucket_wait or )"
            R"(subscription_pull calls) hold every connection the daemon serves at once"},"message":)"
            R"("cinderwickd is busy: it answers health but gave this call no reply within its limit, )"
            R"(as at its connection cap, where a call waits for a connection to come free"})");
    }
}

// The probe counts only a health reply: another response type, a daemon error or a refused connect
// all answer false and leave the status unavailable.
TEST(DaemonClient, ReprobeAnswersFalseForAnythingButAHealthReply) {
    for (Exchange answer :
         {Exchange{ipc::PolicyStatusResponse{}, true},
          Exchange{std::unexpected(Failure::daemon({IpcErrorCode::ShuttingDown, "bye"})), true}, refused()}) {
        Script script;
        script.answers = {answer};
        DaemonCallConfig config;
        config.client.emplace(unavailable("x"), script.exchange());
        EXPECT_FALSE(run(config.client->reprobe(config)));
        EXPECT_TRUE(config.client->is_unavailable());
    }
}

// UnknownJob and the local size and decode failures map to -32602, the JSON-RPC invalid-params
// code. Every other daemon error and the encode failure map to -32603. Deadline, connect and
// correlation failures become `daemon_unavailable`, with the recovery text used when no recovery
// is passed.
TEST(DaemonClient, ErrorsMapToJsonRpcErrors) {
    struct Case {
        Failure failure;
        std::int64_t code;
        std::string message;
        std::string data;
    };
    const std::string unavailable_data =
        R"({"code":"daemon_unavailable","details":{"phase":"mid_call_transport","recovery":"auto-recovery (health re-probe + one retry) was attempted","remedy":"the daemon was unavailable; retry the tool -- the adapter re-establishes the daemon on the next call"},"message":"cinderwickd became unreachable mid-call"})";
    const std::vector<Case> cases = {
        {Failure::daemon({IpcErrorCode::UnknownJob, "unknown job job_1"}), -32602,
         "daemon ipc error [UnknownJob]: unknown job job_1", R"({"ipc_code":"UnknownJob"})"},
        {Failure::daemon({IpcErrorCode::Internal, "boom"}), -32603, "daemon ipc error [Internal]: boom",
         R"({"ipc_code":"Internal"})"},
        {Failure::daemon({IpcErrorCode::ShuttingDown, "x"}), -32603, "daemon ipc error [ShuttingDown]: x",
         R"({"ipc_code":"ShuttingDown"})"},
        {Failure::daemon({IpcErrorCode::PeerCredentialFailure, "x"}), -32603,
         "daemon ipc error [PeerCredentialFailure]: x", R"({"ipc_code":"PeerCredentialFailure"})"},
        {Failure::daemon({IpcErrorCode::Internal, "transport: request timed out"}), -32603,
         "daemon ipc error [Internal]: transport: request timed out", R"({"ipc_code":"Internal"})"},
        {Failure::local(Step::RequestTooLarge, "payload 300000 bytes > MAX_FRAME_BYTES 262144"), -32602,
         "daemon ipc error [FrameTooLarge]: payload 300000 bytes > MAX_FRAME_BYTES 262144",
         R"({"ipc_code":"FrameTooLarge"})"},
        {Failure::local(Step::ReplyTooLarge, "frame 262145 bytes > MAX_FRAME_BYTES 262144"), -32602,
         "daemon ipc error [FrameTooLarge]: frame 262145 bytes > MAX_FRAME_BYTES 262144",
         R"({"ipc_code":"FrameTooLarge"})"},
        {Failure::local(Step::Decode, "decode: EOF while parsing a value"), -32602,
         "daemon ipc error [MalformedJson]: decode: EOF while parsing a value",
         R"({"ipc_code":"MalformedJson"})"},
        {Failure::local(Step::Encode, "serialize: path contains invalid UTF-8"), -32603,
         "daemon ipc error [Internal]: serialize: path contains invalid UTF-8", R"({"ipc_code":"Internal"})"},
        {Failure::local(Step::Deadline, "request timed out"), -32603, "daemon_unavailable", unavailable_data},
        {Failure::local(Step::Connect, "pipe connect: No such file or directory (os error 2)"), -32603,
         "daemon_unavailable", unavailable_data},
        {Failure::local(Step::Correlation, "correlation mismatch: expected 1 got 0"), -32603,
         "daemon_unavailable", unavailable_data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        McpError mapped = daemon_client::ipc_error_to_mcp(c.failure);
        EXPECT_EQ(mapped.code, c.code);
        EXPECT_EQ(mapped.message, c.message);
        ASSERT_TRUE(mapped.data.has_value());
        EXPECT_EQ(json::to_text(*mapped.data), c.data);
    }
}

TEST(DaemonClient, LongPollDeadlineCoversItsWait) {
    DaemonCallConfig config;
    auto wait = [](std::optional<std::uint64_t> ms) {
        ipc::BucketWaitParams params;
        params.timeout_ms = ms;
        return IpcRequest::make<Method::bucket_wait>(params);
    };
    // A bucket wait with no timeout gets 7 s, a 60,000 ms wait 32 s, and a 100 ms wait 5 s;
    // `with_timeout(12s)` sets 12 s for an ordinary request.
    EXPECT_EQ(call_timeout(config, wait(std::nullopt)), 7s);
    EXPECT_EQ(call_timeout(config, wait(60'000)), 32s);
    EXPECT_EQ(call_timeout(config, wait(100)), 5s);
    EXPECT_EQ(call_timeout(config.with_timeout(12s), IpcRequest{}), 12s);
}

}  // namespace
}  // namespace cw::mcp
