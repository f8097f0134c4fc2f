/*
 * Builds a Boost.Asio io_context for one command body, spawns the body on it as a coroutine and
 * drives the context until the body completes. The completion handler writes the body's result
 * into an optional<int> that lives in the runner's stack frame. If the handler never sets it, the
 * status falls back to 1. A body that throws is reported on standard error and also yields 1,
 * while a context that cannot be built yields 2.
 */
#include "cli/runtime.h"

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "cli/output.h"
#include "cli/run.h"

namespace cw::cli {
namespace asio = boost::asio;

namespace {

void report_build_failure(const std::exception& error) {
    (void)write_all(stderr, std::string("cinderwick: asio runtime build failed: ") + error.what() + "\n");
}

/// Starts `body` on `context`; the result lands in `status` when it completes.
void spawn(asio::io_context& context, const CommandBody& body, std::optional<int>& status) {
    // The handler captures status by reference; the runners read status only after context->run()
    // has returned.
    asio::co_spawn(context, body(), [&status](std::exception_ptr failure, int result) {
        if (!failure) {
            status = result;
            return;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            (void)write_all(stderr, std::string("cinderwick: runtime error: ") + error.what() + "\n");
        }
        status = kExitFailure;
    });
}

}  // namespace

int run_single_threaded(const CommandBody& body) {
    std::optional<asio::io_context> context;
    try {
        context.emplace(1);
    } catch (const std::exception& error) {
        report_build_failure(error);
        return kExitUsage;
    }
    std::optional<int> status;
    spawn(*context, body, status);
    context->run();
    return status.value_or(kExitFailure);
}

int run_multi_threaded(const CommandBody& body) {
    std::optional<asio::io_context> context;
    // hardware_concurrency can return 0; max keeps at least one thread, and the count is also the
    // context's concurrency hint.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    try {
        context.emplace(static_cast<int>(threads));
        workers.reserve(threads);
    } catch (const std::exception& error) {
        report_build_failure(error);
        return kExitUsage;
    }
    std::optional<int> status;
    spawn(*context, body, status);
    try {
        // Starts at 1 because the calling thread is the last runner: with 4 threads, 3 workers are
        // started and the caller is the fourth.
        for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&context] { context->run(); });
    } catch (const std::exception&) {
        // Fewer workers than asked: the calling thread still drives the runtime.
    }
    context->run();
    // Workers leave run() once the context has no work left, so joining them follows the caller's
    // own run().
    for (auto& worker : workers) worker.join();
    return status.value_or(kExitFailure);
}

}  // namespace cw::cli
