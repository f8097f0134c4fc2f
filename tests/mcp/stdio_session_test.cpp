// The JSON-RPC engine and the adapter's request handling over a pipe pair, with scripted lines and a
// fake tool dispatch.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "json/reader.h"
#include "json/writer.h"
#include "mcp/adapter_server.h"
#include "mcp/runtime_pool.h"
#include "mcp/stdio_server.h"
#include "mcp/tools/catalogue.h"

namespace cw::mcp {
namespace {
namespace asio = boost::asio;

/// A tool dispatch that answers after `delay_ms` and records what it saw.
struct FakeTools {
    // Counts calls whose timer wait ended with an error. The cancellation test reads it to tell a
    // stopped tool coroutine from one left to run. It is atomic because under the pool, calls may
    // run on several threads.
    std::atomic<int> aborted{0};
    // Incremented on every entry into run, so a test can tell which requests reached a tool at
    // all.
    std::atomic<int> calls{0};

    tools::ToolDispatch dispatch() {
        return [this](const tools::ToolRow& row, std::optional<json::Value> arguments) {
            // The row's name is copied into a shared_ptr before the coroutine starts, so the
            // coroutine holds its own copy across its suspension instead of a reference into row.
            return run(this, std::make_shared<std::string>(row.name), std::move(arguments));
        };
    }

    // A static coroutine taking self as a parameter: parameters are copied into the coroutine
    // frame, so the pointer stays usable after the lambda that made the call returns.
    static asio::awaitable<Answer> run(FakeTools* self, std::shared_ptr<std::string> name,
                                       std::optional<json::Value> arguments) {
        self->calls.fetch_add(1);
        // Absent arguments or an absent delay_ms both give a zero delay, and the call still goes
        // through one asynchronous timer wait.
        std::uint64_t delay = 0;
        if (arguments && arguments->find("delay_ms") != nullptr)
            delay = arguments->find("delay_ms")->as_unsigned();
        // The timer runs on the coroutine's own executor, so under the pool the wait happens on
        // whatever context the call was placed on.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(delay));
        boost::system::error_code error;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
        // redirect_error stores a failed wait's code instead of throwing. A set code means the
        // wait did not run its full delay; that is counted and answered as an internal error.
        if (error) {
            self->aborted.fetch_add(1);
            co_return std::unexpected(McpError::internal("aborted"));
        }
        // For example, health with delay_ms 0 answers "ran health after 0", which
        // MethodsAndProtocolErrors matches exactly.
        co_return "ran " + *name + " after " + std::to_string(delay);
    }
};

// The parsed output lines of one session, plus how the session ended.
struct Transcript {
    std::vector<json::Value> messages;  ///< in the order written
    SessionEnd end;

    // Compares the serialized text of each id, so 7 and "7" are different ids. Returns the first
    // match, or nullptr when none matches.
    const json::Value* by_id(const std::string& id_json) const {
        for (const auto& message : messages) {
            const json::Value* id = message.find("id");
            if (id != nullptr && json::to_text(*id) == id_json) return &message;
        }
        return nullptr;
    }
    std::vector<std::string> id_order() const {
        std::vector<std::string> order;
        // Assumes every message carries an id; find's result is dereferenced unchecked.
        for (const auto& message : messages) order.push_back(json::to_text(*message.find("id")));
        return order;
    }
};

// Parses each newline-terminated line as one JSON message. Text after the last newline is not
// parsed and fails the check below. For example, "a\nb\nc" parses two lines and stops with start 4
// against size 5.
std::vector<json::Value> parse_lines(const std::string& collected) {
    std::vector<json::Value> messages;
    std::size_t start = 0;
    for (std::size_t nl = collected.find('\n'); nl != std::string::npos; nl = collected.find('\n', start)) {
        auto parsed = json::parse(std::string_view(collected).substr(start, nl - start));
        EXPECT_TRUE(parsed.has_value()) << collected.substr(start, nl - start);
        if (parsed) messages.push_back(std::move(*parsed));
        start = nl + 1;
    }
    EXPECT_EQ(start, collected.size()) << "output ends inside a line";
    return messages;
}

// Every TEST_P in the suite runs once under each of these runtimes.
enum class Runtime { SharedContext, Pool };

/// Where a session is served: one context run by three threads, or the adapter's pool of three
/// single-threaded contexts with its call placement.
class SessionRuntime {
  public:
    // The pool path only builds a pool of three and returns. The shared path builds one context, a
    // work guard and three threads that all run it.
    explicit SessionRuntime(Runtime kind) {
        if (kind == Runtime::Pool) {
            pool_.emplace(3);
            return;
        }
        shared_.emplace();
        // Without the guard, run() would return as soon as the context had no work, and the
        // threads would exit before the session was spawned.
        guard_.emplace(asio::make_work_guard(*shared_));
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { shared_->run(); });
    }
    // Resetting the guard lets run() return once pending work is done, and joining waits for that.
    // Under the pool, guard and threads are empty, and the pool is torn down by its own
    // destructor.
    ~SessionRuntime() {
        guard_.reset();
        for (auto& thread : threads_) thread.join();
    }
    asio::any_io_executor executor() { return pool_ ? pool_->executor(0) : shared_->get_executor(); }
    std::future<SessionEnd> serve(int input_fd, std::shared_ptr<LineWriter> output, RequestHandler handler) {
        // The placer is left empty for the shared context. Only the pool supplies one, which asks
        // pool_.place() for a context for each call.
        CallPlacer placer;
        if (pool_) placer = [this] { return pool_->place(); };
        return asio::co_spawn(
            executor(),
            serve_session(executor(), input_fd, std::move(output), std::move(handler), std::move(placer)),
            asio::use_future);
    }
    // Valid only for Runtime::Pool, since it dereferences the optional unchecked.
    RuntimePool& pool() { return *pool_; }

  private:
    std::optional<asio::io_context> shared_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::vector<std::thread> threads_;
    std::optional<RuntimePool> pool_;
};

class StdioSession : public ::testing::TestWithParam<Runtime> {
  protected:
    /// Runs one session: writes `lines` (with pauses where a line is empty), closes the input, collects
    /// every output line.
    Transcript run_session(const std::vector<std::string>& lines, FakeTools& tools,
                           std::chrono::milliseconds pause = std::chrono::milliseconds(50)) {
        int input[2];
        int output[2];
        EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
        // Built after the pipes, so the runtime is destroyed at the end of this function, after
        // the session's future has been waited on.
        SessionRuntime runtime(GetParam());
        AdapterServer server(tools.dispatch());
        auto ended = runtime.serve(input[0], std::make_shared<LineWriter>(output[1]), server.handler());
        // An empty line stands for a pause, not a line to send. Closing the write end afterwards
        // is what the session sees as end of input.
        std::thread feeder([&] {
            for (const auto& line : lines) {
                if (line.empty()) {
                    std::this_thread::sleep_for(pause);
                    continue;
                }
                std::string whole = line + "\n";
                EXPECT_EQ(::write(input[1], whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
            }
            ::close(input[1]);
        });
        std::string collected;
        // Drains the output while the session runs, so its writes never block on a full pipe. The
        // loop ends only at end of file, after output[1] is closed.
        std::thread collector([&] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;) collected.append(buffer, n);
        });
        Transcript transcript;
        // Waits up to 30 seconds for the session to end; get() then blocks until the session's
        // result is ready.
        EXPECT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        transcript.end = ended.get();
        // output[1] is closed only after the session has ended and the feeder has finished, so
        // every answer is in the pipe before the collector sees end of file.
        feeder.join();
        ::close(output[1]);
        collector.join();
        ::close(input[0]);
        ::close(output[0]);

        // Parsing waits until the collector is joined, so collected is no longer written by
        // another thread.
        transcript.messages = parse_lines(collected);
        return transcript;
    }

    /// Serves one session over descriptors the caller feeds and drains; returns how it ended.
    SessionEnd serve_descriptors(int input_fd, int output_fd, FakeTools& tools) {
        // The caller owns both descriptors and reads the output itself; this only runs the session
        // and waits up to 30 seconds for its end.
        SessionRuntime runtime(GetParam());
        AdapterServer server(tools.dispatch());
        auto ended = runtime.serve(input_fd, std::make_shared<LineWriter>(output_fd), server.handler());
        EXPECT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return ended.get();
    }
};

// The lambda names each instance, so tests show up as Runtimes/StdioSession.Name/Pool and
// Runtimes/StdioSession.Name/SharedContext.
INSTANTIATE_TEST_SUITE_P(Runtimes, StdioSession, ::testing::Values(Runtime::SharedContext, Runtime::Pool),
                         [](const auto& info) {
                             return info.param == Runtime::Pool ? "Pool" : "SharedContext";
                         });

// Asks for a protocolVersion that differs from the one the server answers with, so
// InitializeAnswersTheFixedIdentityWhateverVersionIsAsked can show the request's version is
// ignored.
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// The id is pasted in as raw JSON, so a string id must bring its own quotes, as in
// request("\"slow\"", ...).
std::string request(const std::string& id, const std::string& method, const std::string& params = "{}") {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" + params + "}";
}

// Returns 0 for no message, no error, or a code that is not a negative integer. The Case table
// uses 0 to mean a result is expected.
std::int64_t error_code_of(const json::Value* message) {
    const json::Value* error = message ? message->find("error") : nullptr;
    if (error == nullptr) return 0;
    const json::Value* code = error->find("code");
    return code->kind() == json::Kind::negative_integer ? code->as_negative() : 0;
}
// Returns an empty string when there is no message or no error object.
std::string error_message_of(const json::Value* message) {
    const json::Value* error = message ? message->find("error") : nullptr;
    return error ? error->find("message")->as_string() : std::string();
}

TEST_P(StdioSession, InitializeAnswersTheFixedIdentityWhateverVersionIsAsked) {
    FakeTools tools;
    auto transcript = run_session(
        {kInitialize, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", request("1", "ping")},
        tools);
    // The notification gets no answer, so only initialize and ping do.
    ASSERT_EQ(transcript.messages.size(), 2u);
    const json::Value* init = transcript.by_id("0");
    ASSERT_NE(init, nullptr);
    // The whole result must equal the server's fixed identity text, not anything built from the
    // request.
    EXPECT_EQ(json::to_text(*init->find("result")), AdapterServer::server_info_json());
    EXPECT_EQ(init->find("result")->find("protocolVersion")->as_string(), "2024-11-05");
    EXPECT_EQ(json::to_text(*init->find("result")->find("capabilities")), R"({"logging":{},"tools":{}})");
    EXPECT_EQ(json::to_text(*transcript.by_id("1")->find("result")), "{}");
    EXPECT_EQ(transcript.end.kind, SessionEnd::Kind::InputClosed);
    EXPECT_TRUE(transcript.end.initialized);
}

TEST_P(StdioSession, MethodsAndProtocolErrors) {
    struct Case {
        std::string line;
        std::string id;
        std::int64_t code;  ///< 0: a result
        std::string message_or_result;
    };
    // Each case is one line, its expected id, code, and message or result text. Cases with id
    // "null" are lines the server cannot take an id from.
    const std::vector<Case> cases = {
        {request("1", "no/such"), "1", -32601, "no/such"},
        {request("2", "logging/setLevel", R"({"level":"info"})"), "2", -32601, "logging/setLevel"},
        {request("3", "resources/read"), "3", -32601, "resources/read"},
        {request("4", "resources/list", R"({"cursor":"x"})"), "4", 0, R"({"resources":[]})"},
        {request("5", "completion/complete"), "5", 0, R"({"completion":{"values":[]}})"},
        {request("6", "tools/call", R"({"name":"no_such_tool"})"), "6", -32602, "tool not found"},
        {request("7", "tools/call", R"({"name":"health","task":{}})"), "7", -32602,
         "Tool does not support task-based invocation"},
        {request("8", "tools/call", R"({"name":"no_such_tool","task":{}})"), "8", -32603,
         "Task processing not implemented"},
        {request("9", "tools/call", R"({"name":"health","arguments":{"delay_ms":0}})"), "9", 0,
         R"({"content":[{"type":"text","text":"ran health after 0"}],"isError":false})"},
        {R"({"jsonrpc":"2.0","id":10,"method":"ping")", "null", -32700, ""},
        {R"({"jsonrpc":"1.0","id":11,"method":"ping"})", "11", -32600, ""},
        {R"([{"jsonrpc":"2.0","id":12,"method":"ping"}])", "null", -32600, ""},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", "null", -32600, ""},
    };
    // All cases run in one session after a single initialize.
    std::vector<std::string> lines = {kInitialize};
    for (const auto& c : cases) lines.push_back(c.line);
    FakeTools tools;
    auto transcript = run_session(lines, tools);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const json::Value* answer = nullptr;
        if (c.id == "null") {
            for (const auto& m : transcript.messages) {
                // A null-id answer has no id to match, so it is found by its code. The parse error
                // (-32700) and the invalid requests (-32600) are told apart this way.
                if (m.find("id")->is_null() && error_code_of(&m) == c.code) answer = &m;
            }
        } else {
            answer = transcript.by_id(c.id);
        }
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(error_code_of(answer), c.code);
        if (c.code == 0) {
            EXPECT_EQ(json::to_text(*answer->find("result")), c.message_or_result);
        } else if (!c.message_or_result.empty()) {
            EXPECT_EQ(error_message_of(answer), c.message_or_result);
        }
    }
    // Unknown tools and task-based calls are rejected before dispatch, so calls must be exactly 1.
    EXPECT_EQ(tools.calls.load(), 1) << "only the well-formed call of a known tool reaches a tool";
}

TEST_P(StdioSession, ToolsListIsTheSortedCatalogueWithoutCursor) {
    FakeTools tools;
    // The cursor is ignored, and the answer has no nextCursor.
    auto transcript = run_session({kInitialize, request("1", "tools/list", R"({"cursor":"abc"})")}, tools);
    const json::Value* list = transcript.by_id("1");
    ASSERT_NE(list, nullptr);
    const auto& entries = list->find("result")->find("tools")->as_array();
    // The catalogue's size, with the first and last names checking sorted order.
    ASSERT_EQ(entries.size(), tools::kToolCount);
    EXPECT_EQ(entries.front().find("name")->as_string(), "bucket_events_since");
    EXPECT_EQ(entries.back().find("name")->as_string(), "system_discover");
    EXPECT_EQ(list->find("result")->find("nextCursor"), nullptr);
}

TEST_P(StdioSession, EveryIdKindIsEchoedExactly) {
    // A string, a positive, a negative, a fractional number, null, and the largest unsigned 64-bit
    // value. Each must come back with the same text.
    const std::vector<std::string> ids = {R"("text-id")", "7", "-3", "1.5", "null", "18446744073709551615"};
    std::vector<std::string> lines = {kInitialize};
    for (const auto& id : ids) lines.push_back(request(id, "ping"));
    FakeTools tools;
    auto transcript = run_session(lines, tools);
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        const json::Value* answer = transcript.by_id(id);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(json::to_text(*answer->find("result")), "{}");
    }
}

TEST_P(StdioSession, OverlappingCallsAnswerInTheOrderTheyFinish) {
    FakeTools tools;
    auto transcript = run_session(
        {kInitialize, request("1", "tools/call", R"({"name":"health","arguments":{"delay_ms":400}})"),
         request("2", "tools/call", R"({"name":"health","arguments":{"delay_ms":10}})")},
        tools);
    // Initialize runs beside the calls, so only the calls' order is fixed: the shorter one answers first.
    auto order = transcript.id_order();
    // Initialize runs alongside the calls, so its answer may fall anywhere in the output. It is
    // checked for presence and then removed.
    ASSERT_EQ(order.size(), 3u);
    EXPECT_NE(std::find(order.begin(), order.end(), "0"), order.end());
    std::erase(order, "0");
    // The 10 ms call finishes first and so answers first, though it was sent second.
    EXPECT_EQ(order, (std::vector<std::string>{"2", "1"}));
}

TEST_P(StdioSession, CancelledCallIsAbandonedAndNeverAnswered) {
    FakeTools tools;
    // The empty line is a 50 ms pause, so the slow call has started before its cancellation
    // arrives. Its 20000 ms delay would still fit in the 30-second wait if cancellation did not
    // stop it.
    auto transcript = run_session(
        {kInitialize,
         request("\"slow\"", "tools/call", R"({"name":"health","arguments":{"delay_ms":20000}})"), "",
         R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow","reason":"x"}})",
         request("1", "ping")},
        tools);
    EXPECT_EQ(transcript.by_id(R"("slow")"), nullptr);
    EXPECT_NE(transcript.by_id("1"), nullptr);
    // One aborted wait shows the tool coroutine was stopped, not just left unanswered.
    EXPECT_EQ(tools.aborted.load(), 1);
}

TEST_P(StdioSession, EndOfInputEndsCleanlyAfterRunningCallsAreAnswered) {
    FakeTools tools;
    auto transcript = run_session(
        {kInitialize, request("1", "tools/call", R"({"name":"health","arguments":{"delay_ms":200}})")},
        tools);
    // The 200 ms call outlives the input, yet is answered before the session reports InputClosed.
    EXPECT_NE(transcript.by_id("1"), nullptr);
    EXPECT_EQ(transcript.end.kind, SessionEnd::Kind::InputClosed);

    FakeTools idle;
    // With no lines, the input closes at once: no output, and initialized stays false.
    auto empty = run_session({}, idle);
    EXPECT_TRUE(empty.messages.empty());
    EXPECT_EQ(empty.end.kind, SessionEnd::Kind::InputClosed);
    EXPECT_FALSE(empty.end.initialized);
}

TEST_P(StdioSession, ARequestBeforeInitializeFailsTheSession) {
    FakeTools tools;
    // The ping before initialize is answered; a request other than ping or initialize ends the
    // session.
    auto transcript = run_session({request("1", "ping"), request("2", "tools/list")}, tools);
    EXPECT_EQ(transcript.end.kind, SessionEnd::Kind::InitializeFailed);
    EXPECT_EQ(transcript.end.error, "expected initialize request, got tools/list");
    EXPECT_NE(transcript.by_id("1"), nullptr);
    // The failing request itself is answered with -32600 before the session ends.
    EXPECT_EQ(error_code_of(transcript.by_id("2")), -32600);
}

TEST_P(StdioSession, InputThatCannotBeWaitedOnIsStillReadWhole) {
    // A regular file and /dev/null cannot be registered for readiness; each is read to its end, and the
    // input's file status flags are as they were.
    char path[] = "/tmp/cw-mcp-input-XXXXXX";
    // The file is unlinked right after creation, so it stays usable through its descriptor only.
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    // The last request has no trailing newline; it is still expected to be answered, since id 3 is
    // among the expected ids.
    const std::string script = kInitialize + "\n" + request("1", "ping") + "\n" + request("2", "tools/list") +
                               "\n" + request("3", "ping");
    // pwrite does not move the file offset, so the session reads from the start of the file.
    ASSERT_EQ(::pwrite(file, script.data(), script.size(), 0), static_cast<ssize_t>(script.size()));
    const int null_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_input, 0);
    struct Case {
        int fd;
        std::vector<std::string> ids;
    };
    // /dev/null reads as end of file at once, so no answers are expected, not even for initialize.
    for (const Case& c : {Case{file, {"0", "1", "2", "3"}}, Case{null_input, {}}}) {
        SCOPED_TRACE(c.fd == file ? "regular file" : "/dev/null");
        // Recorded before the session, so the check afterwards shows the session left the flags as
        // they were.
        const int flags = ::fcntl(c.fd, F_GETFL);
        int output[2];
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        std::string collected;
        std::thread collector([&] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;) collected.append(buffer, n);
        });
        FakeTools tools;
        const SessionEnd end = serve_descriptors(c.fd, output[1], tools);
        ::close(output[1]);
        collector.join();
        ::close(output[0]);
        EXPECT_EQ(end.kind, SessionEnd::Kind::InputClosed);
        std::vector<std::string> ids;
        for (const auto& message : parse_lines(collected)) ids.push_back(json::to_text(*message.find("id")));
        // Sorted so the check does not depend on answer order. String order matches here, since
        // the ids are "0" to "3".
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(::fcntl(c.fd, F_GETFL), flags);
        // F_GETFD fails on a closed descriptor, so success means the session did not close its
        // input.
        EXPECT_NE(::fcntl(c.fd, F_GETFD), -1) << "the session left its input open";
    }
    ::close(file);
    ::close(null_input);
}

TEST_P(StdioSession, AnOutputSharingTheInputsOpenFileLosesNoLine) {
    // One socket as both input and output, as a host may hand it over: reading it on the runtime makes
    // the output non-blocking too. With a small send buffer and a peer that reads late, answers
    // must wait for room, not be dropped.
    int pair[2];
    // pair[0] is the session's input and output alike; pair[1] is the test's end, writing the
    // script and reading the answers.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int small = 4096;
    // A small send buffer, so the eight tools/list answers overflow it before the reader starts.
    ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    constexpr int kLists = 8;
    std::string script = kInitialize + "\n";
    for (int i = 1; i <= kLists; ++i) script += request(std::to_string(i), "tools/list") + "\n";
    // The whole script goes in before the session starts. SHUT_WR then gives the session end of
    // input after the last line.
    ASSERT_EQ(::write(pair[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
    ASSERT_EQ(::shutdown(pair[1], SHUT_WR), 0);

    std::promise<void> release_reader;
    std::string collected;
    // The collector blocks on the promise before reading anything, so answers pile up in the
    // socket and the session must wait for room.
    std::thread collector([&, go = release_reader.get_future()] {
        go.wait();
        char buffer[4096];
        for (ssize_t n; (n = ::read(pair[1], buffer, sizeof buffer)) > 0;) collected.append(buffer, n);
    });
    FakeTools tools;
    std::thread late([&] {
        // Long enough for the answers to fill the socket; a slow machine only makes the test weaker.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        release_reader.set_value();
    });
    // The same descriptor serves as input and output.
    const SessionEnd end = serve_descriptors(pair[0], pair[0], tools);
    EXPECT_EQ(end.kind, SessionEnd::Kind::InputClosed);
    late.join();
    ::shutdown(pair[0], SHUT_WR);
    collector.join();
    const auto messages = parse_lines(collected);
    // Initialize plus eight lists; a dropped answer would leave fewer messages.
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(kLists + 1));
    for (const auto& message : messages) {
        if (json::to_text(*message.find("id")) == "0") continue;
        EXPECT_EQ(message.find("result")->find("tools")->as_array().size(), tools::kToolCount);
    }
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
}  // namespace cw::mcp
