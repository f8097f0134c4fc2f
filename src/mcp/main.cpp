// cinderwick-mcp: parse the command line, settle the start-up settings, run the adapter on a pool of
// threads (one I/O context each) until the MCP session ends.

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

#include <boost/asio/co_spawn.hpp>

#include "args/parser.h"
#include "mcp/runtime_pool.h"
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
    std::optional<cw::mcp::RuntimePool> pool;
    std::promise<int> promise;
    auto status = promise.get_future();
    try {
        pool.emplace(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
        // Input is read on the first context; each request runs on the thread that read it while that
        // thread has no other call, else beside the others.
        asio::co_spawn(pool->executor(0),
                       cw::mcp::async_main(std::move(settings), STDIN_FILENO, STDOUT_FILENO,
                                           [&pool] { return pool->place(); }),
                       [&promise](std::exception_ptr failure, int value) {
                           if (failure) {
                               promise.set_exception(failure);
                           } else {
                               promise.set_value(value);
                           }
                       });
    } catch (const std::exception& error) {
        pool.reset();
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
    pool.reset();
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
