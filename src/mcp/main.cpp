// cinderwick-mcp: parse the command line, settle the start-up settings, run the adapter on a
// multi-threaded runtime until the MCP session ends.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "args/parser.h"
#include "mcp/startup.h"
#include "platform/signals.h"

namespace {

namespace asio = boost::asio;

void write_error_line(const std::string& line) {
    std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
}

std::optional<std::filesystem::path> own_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    return path;
}

int run(cw::mcp::StartupSettings settings) {
    std::optional<asio::io_context> context;
    std::vector<std::thread> workers;
    std::promise<int> promise;
    auto status = promise.get_future();
    try {
        context.emplace();
        asio::co_spawn(*context, cw::mcp::async_main(std::move(settings), STDIN_FILENO, STDOUT_FILENO),
                       [&promise](std::exception_ptr failure, int value) {
                           if (failure) {
                               promise.set_exception(failure);
                           } else {
                               promise.set_value(value);
                           }
                       });
        const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
        for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&context] { context->run(); });
    } catch (const std::exception& error) {
        if (context) context->stop();
        for (auto& worker : workers) worker.join();
        write_error_line(std::string("cinderwick-mcp: failed to build the asynchronous runtime: ") +
                         error.what());
        return 2;
    }
    int result = 2;
    try {
        result = status.get();
    } catch (const std::exception& error) {
        write_error_line(std::string("cinderwick-mcp: stdio serve failed: ") + error.what());
    }
    context->stop();
    for (auto& worker : workers) worker.join();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    (void)cw::platform::ignore_sigpipe();
    const cw::args::Command command = cw::mcp::adapter_command();
    const cw::args::Matches matches = cw::args::parse_or_exit(command, argc, argv);
    auto settings =
        cw::mcp::settings_from(matches, own_executable(), std::getenv("CW_SUPERVISOR_ALLOW_SPAWN"));
    return run(std::move(settings));
}
