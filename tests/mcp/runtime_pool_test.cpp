// The adapter's runtime pool: where calls are placed, and a session on the pool keeping a call on the
// thread that read it unless calls overlap.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "mcp/adapter_server.h"
#include "mcp/runtime_pool.h"

namespace cw::mcp {
namespace {
namespace asio = boost::asio;

/// The index of the pool's context that `place` names.
unsigned context_of(RuntimePool& pool, const CallPlace& place) {
    for (unsigned i = 0; i < pool.size(); ++i) {
        if (place.executor == pool.executor(i)) return i;
    }
    ADD_FAILURE() << "a place outside the pool";
    return pool.size();
}

/// Runs `body` on the pool's context `index` and returns what it returns.
template <typename Body>
auto on_context(RuntimePool& pool, unsigned index, Body body) {
    std::packaged_task<decltype(body())()> task(std::move(body));
    auto result = task.get_future();
    asio::post(pool.executor(index), [&task] { task(); });
    EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return result.get();
}

TEST(RuntimePool, ACallStaysOnItsThreadWhileThatRunsNoOtherAndOverlapsSpreadToTheFewestCalls) {
    RuntimePool pool(3);
    ASSERT_EQ(pool.size(), 3u);
    std::vector<CallPlace> held;
    // From context 1's own thread: its context while it is idle, then the others, then the fewest calls.
    const std::vector<unsigned> order = on_context(pool, 1, [&] {
        std::vector<unsigned> placed;
        for (int i = 0; i < 6; ++i) {
            held.push_back(pool.place());
            placed.push_back(context_of(pool, held.back()));
        }
        return placed;
    });
    ASSERT_EQ(order.size(), 6u);
    EXPECT_EQ(order[0], 1u);
    EXPECT_EQ(std::set<unsigned>(order.begin(), order.begin() + 3), (std::set<unsigned>{0, 1, 2}));
    EXPECT_EQ(std::set<unsigned>(order.begin() + 3, order.end()), (std::set<unsigned>{0, 1, 2}));
    EXPECT_EQ(pool.calls_per_context(), (std::vector<unsigned>{2, 2, 2}));

    // Released holds count no more; an idle own context is taken again.
    held.clear();
    EXPECT_EQ(pool.calls_per_context(), (std::vector<unsigned>{0, 0, 0}));
    EXPECT_EQ(on_context(pool, 2, [&] { return context_of(pool, pool.place()); }), 2u);

    // A thread outside the pool gets the context with the fewest calls.
    auto busy0 = on_context(pool, 0, [&] { return pool.place(); });
    auto busy2 = on_context(pool, 2, [&] { return pool.place(); });
    EXPECT_EQ(context_of(pool, pool.place()), 1u);
    EXPECT_EQ(pool.calls_per_context(), (std::vector<unsigned>{1, 0, 1}));
}

/// A tool that notes the thread it runs on and answers after `delay_ms`.
struct ThreadNotingTools {
    std::mutex mutex;
    std::vector<std::thread::id> threads;

    tools::ToolDispatch dispatch() {
        return [this](const tools::ToolRow&, std::optional<json::Value> arguments) {
            return run(this, std::move(arguments));
        };
    }
    static asio::awaitable<Answer> run(ThreadNotingTools* self, std::optional<json::Value> arguments) {
        {
            std::lock_guard guard(self->mutex);
            self->threads.push_back(std::this_thread::get_id());
        }
        const std::uint64_t delay = arguments->find("delay_ms")->as_unsigned();
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(delay));
        boost::system::error_code error;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
        co_return std::string("done");
    }
};

std::string call_line(int id, int delay_ms) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"health","arguments":{"delay_ms":)" +
           std::to_string(delay_ms) + "}}}\n";
}

std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

TEST(RuntimePool, ASessionRunsEachCallOnTheReadingThreadUnlessCallsOverlap) {
    int input[2];
    int output[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    RuntimePool pool(3);
    const std::thread::id reader = on_context(pool, 0, [] { return std::this_thread::get_id(); });
    ThreadNotingTools tools;
    AdapterServer server(tools.dispatch());
    auto ended =
        asio::co_spawn(pool.executor(0),
                       serve_session(pool.executor(0), input[0], std::make_shared<LineWriter>(output[1]),
                                     server.handler(), [&pool] { return pool.place(); }),
                       asio::use_future);
    auto send = [&](const std::string& text) {
        ASSERT_EQ(::write(input[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
         "\n");
    EXPECT_NE(read_line(output[0]).find("serverInfo"), std::string::npos);
    // One call at a time: each answer comes before the next line is sent.
    constexpr int kSequential = 4;
    for (int i = 1; i <= kSequential; ++i) {
        send(call_line(i, 1));
        EXPECT_NE(read_line(output[0]).find("done"), std::string::npos);
    }
    // Two calls in one write: the second is read while the first runs, and goes to another thread.
    send(call_line(10, 300) + call_line(11, 300));
    EXPECT_NE(read_line(output[0]).find("done"), std::string::npos);
    EXPECT_NE(read_line(output[0]).find("done"), std::string::npos);
    ::close(input[1]);
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(ended.get().kind, SessionEnd::Kind::InputClosed);
    pool.stop();
    ::close(input[0]);
    ::close(output[0]);
    ::close(output[1]);

    ASSERT_EQ(tools.threads.size(), static_cast<std::size_t>(kSequential + 2));
    for (int i = 0; i < kSequential; ++i) EXPECT_EQ(tools.threads[i], reader) << "call " << i + 1;
    // The overlapping pair starts in either order: one on the reading thread, one elsewhere.
    EXPECT_EQ(std::count(tools.threads.end() - 2, tools.threads.end(), reader), 1);
}

}  // namespace
}  // namespace cw::mcp
