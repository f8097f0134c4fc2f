// cinderwickd: parse the command line, settle the configuration, run one command.

#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "args/unsigned.h"
#include "daemon/host/config.h"
#include "daemon/host/invocation.h"
#include "daemon/host/runtime.h"
#include "daemon/host/self_check.h"
#include "daemon/host/update.h"
#include "platform/signals.h"
#include "platform/utf8.h"
#include "supervisor/locations.h"

namespace {

namespace asio = boost::asio;
using cw::daemon::DaemonConfig;

// Flushes after every line, so each message is out before the process returns an exit code.
void write_line(std::FILE* stream, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

/// A variable's value when it is set, valid UTF-8 and not empty.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    // An empty or non-UTF-8 value counts as unset, so the value from the config stays.
    if (value == nullptr || *value == '\0' || !cw::platform::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// Precedence, from lowest to highest, is the config file or the defaults, then `--data-dir`, then
// `CW_SOCKET` and `CW_IDLE_TTL_SECS`. Without `--config`, the defaults are built around
// `--data-dir` or the supervisor's default state directory. Only a file that fails to load returns
// none.
std::optional<DaemonConfig> settle_config(const cw::daemon::Cli& cli) {
    DaemonConfig config;
    if (cli.config) {
        auto loaded = cw::daemon::load_config_file(*cli.config);
        if (!loaded) {
            write_line(stderr, "cinderwickd: config load error: " + loaded.error().display());
            return std::nullopt;
        }
        config = std::move(*loaded);
        if (cli.data_dir) config.daemon.data_dir = *cli.data_dir;
    } else {
        config = DaemonConfig::defaults(cli.data_dir ? *cli.data_dir
                                                     : cw::supervisor::default_state_dir().string());
    }
    if (auto socket = env_text("CW_SOCKET")) config.daemon.socket_path = *socket;
    // An unparsable value is reported and ignored; `CW_IDLE_TTL_SECS=0` parses and turns the idle
    // reaper off.
    if (auto ttl = env_text("CW_IDLE_TTL_SECS")) {
        if (auto parsed = cw::args::parse_unsigned(*ttl)) {
            config.daemon.idle_ttl_secs = *parsed;
        } else {
            write_line(stderr, "cinderwickd: ignoring invalid CW_IDLE_TTL_SECS=" + *ttl + ": " +
                                   std::string(cw::args::unsigned_error_text(parsed.error())) +
                                   " (keeping idle_ttl_secs=" + std::to_string(config.daemon.idle_ttl_secs) +
                                   ")");
        }
    }
    return config;
}

/// Runs `operation` to completion on a multi-threaded event loop, then stops the loop (ending every
/// task still spawned on it) before returning the result.
template <typename Result, typename Make>
std::optional<Result> run_on_runtime(Make make) {
    // The context is held in an optional so that a failing constructor can be caught, and so that
    // the context can be destroyed explicitly after its threads are joined.
    std::optional<asio::io_context> context;
    try {
        context.emplace();
    } catch (const std::exception& error) {
        write_line(stderr,
                   std::string("cinderwickd: failed to build the asynchronous runtime: ") + error.what());
        return std::nullopt;
    }
    std::promise<Result> promise;
    auto result = promise.get_future();
    asio::co_spawn(*context, make(), [&promise](std::exception_ptr failure, Result value) {
        if (failure) {
            promise.set_exception(failure);
        } else {
            promise.set_value(std::move(value));
        }
    });
    // hardware_concurrency may report 0, and the clamp still gives 2 threads; a machine reporting
    // 8 gets 4.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    std::vector<std::thread> workers;
    try {
        for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&context] { context->run(); });
    } catch (const std::exception& error) {
        context->stop();
        for (auto& worker : workers) worker.join();
        write_line(stderr,
                   std::string("cinderwickd: failed to build the asynchronous runtime: ") + error.what());
        return std::nullopt;
    }
    std::optional<Result> value;
    try {
        // Blocks until the coroutine completes; an exception it threw is rethrown here, and a
        // std::exception turns into an empty result.
        value = result.get();
    } catch (const std::exception& error) {
        write_line(stderr, std::string("cinderwickd: runtime error: ") + error.what());
    }
    // Stopping abandons any tasks still pending, such as the detached idle reaper; the context is
    // reset only after every worker has left `run`.
    context->stop();
    for (auto& worker : workers) worker.join();
    context.reset();
    return value;
}

int run_start(DaemonConfig config, std::optional<cw::daemon::StartMode> mode) {
    using Result = std::expected<void, cw::daemon::RuntimeError>;
    const bool foreground = mode == cw::daemon::StartMode::ForegroundIdle;
    // `make` is called inside `run_on_runtime` before that function returns, so capturing `config`
    // by reference is enough for the move into the coroutine.
    auto result = run_on_runtime<Result>([&config, foreground]() -> asio::awaitable<Result> {
        return foreground ? cw::daemon::run_foreground_idle(std::move(config))
                          : cw::daemon::run_ipc_server(std::move(config));
    });
    // Exit codes are 0 on success or on a clean exit that leaves another daemon serving, 1 for a
    // failed bootstrap self-check, and 2 for a runtime that could not be built or any other error.
    if (!result) return 2;
    if (*result) return 0;
    const auto& error = result->error();
    if (error.kind == cw::daemon::RuntimeError::Kind::SelfCheck) {
        write_line(stderr, "cinderwickd: bootstrap self-check failed: " + error.text);
        return 1;
    }
    write_line(stderr, "cinderwickd: runtime error: " + error.display());
    return 2;
}

int run_check(DaemonConfig config) {
    // Runs synchronously without an event loop; on success the result holds the built daemon and
    // its report.
    auto checked = cw::daemon::bootstrap_self_check(std::move(config));
    if (!checked) {
        write_line(stderr, "cinderwickd: self-check failed: " + checked.error().display());
        return 1;
    }
    write_line(stderr, checked->second.render());
    (void)checked->first.store().shutdown();
    return 0;
}

}  // namespace

// SIGPIPE is ignored before anything else, so writing to a closed pipe or socket reports an error
// instead of ending the process.
int main(int argc, char** argv) {
    (void)cw::platform::ignore_sigpipe();
    const cw::daemon::Cli cli = cw::daemon::parse_cli_or_exit(argc, argv);
    auto config = settle_config(cli);
    if (!config) return 1;

    // After the three checks below, the variant can hold only `UpdateCommand`, so the `std::get`
    // further down cannot throw.
    if (std::holds_alternative<cw::daemon::CheckCommand>(cli.command)) return run_check(std::move(*config));
    if (std::holds_alternative<cw::daemon::PrintConfigCommand>(cli.command)) {
        write_line(stdout, config->to_toml());
        return 0;
    }
    if (const auto* start = std::get_if<cw::daemon::StartCommand>(&cli.command)) {
        return run_start(std::move(*config), start->mode);
    }
    const bool force = std::get<cw::daemon::UpdateCommand>(cli.command).force;
    auto code = run_on_runtime<int>(
        [&config, force]() -> asio::awaitable<int> { return cw::daemon::ensure_or_replace(*config, force); });
    // A runtime that could not be built, or a thrown exception, gives exit code 2.
    return code.value_or(2);
}
