/*
 * Turns the command line and the environment into settings, brings a daemon into service, then
 * serves an MCP session. `async_main` builds the ensure options and runs `settle_daemon`. That is
 * an ensure, followed by a stale-daemon replacement and a second ensure when a daemon was already
 * running. It then prints one outcome line and hands the outcome to the daemon client, with
 * `revive_daemon` as the restorer when spawning is allowed. Tool calls go through a shared tool
 * context that is frozen before serving. Notifications are written through the same line writer as
 * answers.
 */
#include "mcp/startup.h"

// Asio coroutine frames: g++ 12's false mismatched new/delete report (see src/daemon/CMakeLists.txt).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "json/describe.h"
#include "mcp/adapter_server.h"
#include "mcp/daemon_client.h"
#include "mcp/jsonrpc.h"
#include "mcp/revival.h"
#include "mcp/stdio_server.h"
#include "mcp/tools/router.h"
#include "supervisor/locations.h"
#include "supervisor/replace.h"

namespace cw::mcp {
namespace asio = boost::asio;

namespace {

// The line and its newline go out in one `fwrite`, flushed at once, so each line appears on
// standard error without waiting for more output.
void say_to_stderr(const std::string& line) {
    std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
}

// An already-finished awaitable, returned by the notification sender because its write completes
// before it returns.
asio::awaitable<void> nothing_to_wait_for() {
    co_return;
}

// Adapts a tool outcome to an answer: an error passes through unchanged, and a success keeps only
// its text.
asio::awaitable<ToolCallAnswer> dispatch_tool(std::shared_ptr<const tools::ToolContext> context,
                                              std::shared_ptr<const tools::ToolCall> call) {
    tools::ToolOutcome outcome = co_await tools::call_tool(context, call);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return std::move(outcome->text);
}

}  // namespace

args::Command adapter_command() {
    using args::Arg;
    using args::ValueKind;
    args::Command root;
    root.name = "cinderwick-mcp";
    root.version = std::string(kAdapterVersion);
    root.about = "Cinderwick MCP stdio adapter";
    root.long_about =
        "Thin MCP stdio adapter for the Cinderwick daemon.\n"
        "Serves the daemon tool surface over MCP and\n"
        "forwards every call to the daemon over its local IPC.\n"
        "Does NOT spawn commands, open network sockets, or read\n"
        "arbitrary files.";
    root.add(Arg::option(
        "socket", "socket", "SOCKET",
        "Explicit path to the daemon IPC endpoint. Overrides `CW_SOCKET` and the default location"));
    root.add(
        Arg::option("daemon_binary", "daemon-binary", "DAEMON_BINARY",
                    "Explicit path to the daemon binary. When omitted, the adapter looks for `cinderwickd` "
                    "next to its own executable")
            .kind_of_value(ValueKind::Path));
    root.add(Arg::option("state_dir", "state-dir", "STATE_DIR",
                         "Explicit state / data directory for the daemon. Defaults to the platform canonical "
                         "default matching the daemon")
                 .kind_of_value(ValueKind::Path));
    return root;
}

// Anything but exactly "0" allows spawning, so "00" or "false" still allow it.
bool spawn_allowed(const char* value) {
    return value == nullptr || std::string_view(value) != "0";
}

// Only exactly "1" enables notifications; "true" or an unset variable does not.
bool notify_enabled(const char* value) {
    return value != nullptr && std::string_view(value) == "1";
}

std::filesystem::path daemon_binary_beside(const std::optional<std::filesystem::path>& own_executable) {
    if (own_executable) {
        std::filesystem::path directory = own_executable->parent_path();
        // A bare program name has an empty parent, and "." turns it into a relative path. For
        // example, "cinderwick-mcp" gives "./cinderwickd".
        if (directory.empty()) directory = ".";
        std::filesystem::path beside = directory / kDaemonProgram;
        std::error_code error;
        // Any kind of entry counts, a dangling link included: starting it reports what is wrong.
        if (std::filesystem::symlink_status(beside, error).type() != std::filesystem::file_type::not_found &&
            !error) {
            return beside;
        }
    }
    return std::filesystem::path(kDaemonProgram);
}

StartupSettings settings_from(const args::Matches& matches,
                              const std::optional<std::filesystem::path>& own_executable,
                              const char* allow_spawn_value) {
    StartupSettings settings;
    auto socket = matches.value("socket");
    settings.endpoint = socket ? *socket : supervisor::default_endpoint();
    auto binary = matches.value("daemon_binary");
    settings.daemon_binary = binary ? std::filesystem::path(*binary) : daemon_binary_beside(own_executable);
    auto state = matches.value("state_dir");
    settings.state_dir = state ? std::filesystem::path(*state) : supervisor::default_state_dir();
    // The logs always go under the chosen state directory, and no option moves them.
    settings.log_dir = settings.state_dir / "logs";
    settings.allow_spawn = spawn_allowed(allow_spawn_value);
    return settings;
}

std::string outcome_line(const supervisor::EnsureOutcome& outcome) {
    if (std::holds_alternative<supervisor::AlreadyRunning>(outcome))
        return "cinderwick-mcp: daemon already running";
    if (const auto* started = std::get_if<supervisor::Started>(&outcome)) {
        return "cinderwick-mcp: daemon started; log: " + started->log_path.string();
    }
    const auto& unavailable = std::get<supervisor::Unavailable>(outcome);
    // An empty error prints None; otherwise the quoted text is wrapped in Some(...).
    const std::string last_error =
        unavailable.last_error.empty() ? "None" : "Some(" + json::debug_quote(unavailable.last_error) + ")";
    return fmt::format("cinderwick-mcp: daemon unavailable ({}); continuing in degraded mode. last_error: {}",
                       supervisor::display(unavailable.reason), last_error);
}

asio::awaitable<supervisor::EnsureOutcome> settle_daemon(supervisor::EnsureOptions options,
                                                         std::function<void(const std::string&)> say) {
    auto shared_options = std::make_shared<const supervisor::EnsureOptions>(std::move(options));
    supervisor::EnsureOutcome first = co_await supervisor::ensure::ensure(shared_options->clone());
    // Replacement is only tried against a daemon that was already there and only while spawning is
    // allowed. In every other case the first outcome stands unchanged.
    if (!shared_options->allow_spawn || !std::holds_alternative<supervisor::AlreadyRunning>(first))
        co_return first;

    supervisor::ReplaceOutcome replaced =
        co_await supervisor::replace::replace(shared_options->clone(), std::string(kAdapterVersion), false);
    if (const auto* skipped = std::get_if<supervisor::Skipped>(&replaced)) {
        say("cinderwick-mcp: stale-check skipped: " + skipped->reason);
        co_return first;
    }
    const auto* done = std::get_if<supervisor::Replaced>(&replaced);
    // Any other replace outcome keeps the first outcome and prints nothing.
    if (done == nullptr) co_return first;
    say(fmt::format("cinderwick-mcp: replaced stale daemon {} -> {}; respawning", done->old_version,
                    done->new_version));
    // The second outcome replaces the first, so the outcome line reports the respawn.
    supervisor::EnsureOutcome second = co_await supervisor::ensure::ensure(shared_options->clone());
    co_return second;
}

asio::awaitable<int> async_main(StartupSettings settings, int input_fd, int output_fd, CallPlacer placer) {
    auto shared = std::make_shared<const StartupSettings>(std::move(settings));
    supervisor::EnsureOptions options;
    options.daemon_binary = shared->daemon_binary;
    options.state_dir = shared->state_dir;
    options.log_dir = shared->log_dir;
    options.endpoint = supervisor::endpoint_kind(shared->endpoint);
    options.bind_timeout = std::chrono::seconds(10);
    options.allow_spawn = shared->allow_spawn;

    // While spawning is allowed, a call that finds no daemon answering brings one back.
    Restorer restore;
    if (options.allow_spawn) {
        // The lambda holds its own copy of the options, and each revival clones it. When spawning
        // is off the restorer stays empty.
        restore = [options] { return revive_daemon(options.clone(), say_to_stderr); };
    }
    // The daemon is settled before the session starts, so the client's status exists before the
    // first request is read.
    supervisor::EnsureOutcome outcome = co_await settle_daemon(options.clone(), say_to_stderr);
    say_to_stderr(outcome_line(outcome));

    DaemonCallConfig config;
    config.endpoint = shared->endpoint;
    config.timeout = kCallTimeout;
    // The daemon client starts with the settle outcome as its status.
    config.client.emplace(std::move(outcome), real_pipe_exchange(), std::move(restore));

    auto output = std::make_shared<LineWriter>(output_fd);
    auto context = std::make_shared<tools::ToolContext>(
        tools::ToolContext::from(std::move(config), notify_enabled(std::getenv("CW_MCP_NOTIFY"))));
    // Notifications share the writer used for answers, whose lock keeps each written line whole.
    context->send_notification = [output](json::Value params) {
        output->write_line(jsonrpc::notification_line("notifications/message", params));
        return nothing_to_wait_for();
    };
    // The server sees only a const view, so `send_notification` must be set before this point and
    // the context cannot change while serving.
    std::shared_ptr<const tools::ToolContext> frozen = context;
    AdapterServer server([frozen](std::string name, std::optional<json::Value> arguments) {
        auto call =
            std::make_shared<const tools::ToolCall>(tools::ToolCall{std::move(name), std::move(arguments)});
        return dispatch_tool(frozen, std::move(call));
    });

    auto executor = co_await asio::this_coro::executor;
    // This returns only after the input has ended and every request already started has written
    // its answer or been cancelled.
    SessionEnd end = co_await serve_session(executor, input_fd, output, server.handler(), std::move(placer));
    // Only a failed initialize gives status 2. Any other end, including input that closes before
    // initialize, gives 0.
    if (end.kind == SessionEnd::Kind::InitializeFailed) {
        say_to_stderr("cinderwick-mcp: stdio serve failed: " + end.error);
        co_return 2;
    }
    co_return 0;
}

}  // namespace cw::mcp
